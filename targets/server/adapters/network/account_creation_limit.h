#pragma once

// How many accounts the connections of one address may create: a client that reconnects for every new
// name would otherwise add an account (and a database barrier, and a player every later login is sent) per
// connection. Counted per IPv4 address over a window; a refusal is logged once per window and address.
// Main thread only.

#include "definitions/types.h"

#include <string_view>

// New accounts one address may create per window: a household or a classroom behind one address starts a
// few players at once; a script that makes hundreds is refused.
inline constexpr s64 ACCOUNT_CREATIONS_PER_ADDRESS = 10;
inline constexpr f64 ACCOUNT_CREATION_WINDOW_SECONDS = 60.0;

// Counts one creation for the address and answers whether it may go ahead. A refusal writes its Warning
// line (naming `name` and `address_text`) for the first refusal of the window only.
bool account_creation_allowed(u32 address, std::string_view address_text, std::string_view name, f64 now);

// Forgets every address (start-up, shutdown).
void reset_account_creation_limit();
