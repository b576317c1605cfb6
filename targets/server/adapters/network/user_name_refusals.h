#pragma once

// The log of logins refused for their user name. Such a name is the client's fault, not the server's: it
// is a Warning, never an Error, and one address sending name after name writes one line per interval,
// the next line counting those it left out. Main thread only.

#include "definitions/types.h"

#include <string_view>

inline constexpr f64 USER_NAME_REFUSAL_LOG_INTERVAL = 10.0;

// Notes one refused name from the address at `now` and writes its line when it is the first of the
// address's interval.
void note_user_name_refused(u32 address, std::string_view address_text, std::string_view name, f64 now);

// Forgets every address (start-up, shutdown).
void reset_user_name_refusals();
