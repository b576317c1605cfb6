#pragma once

// The rule a user name must meet before an account is made for it. Every logged-in client is sent every
// player's name and the log writes them, so a name must be something a person can read: 1 to 20 bytes of
// valid UTF-8 (no NUL), no control character (C0, DEL, C1), no line or paragraph separator, no mark that
// reorders the text around it, and not only blanks. Blanks inside a name and letters of any script are
// fine. Accounts made before the rule keep their names: the rule is asked only of a name that has none.

#include "definitions/types.h"

#include <string>
#include <string_view>

inline constexpr std::size_t USER_NAME_MAX_BYTES = 20;

bool user_name_usable(std::string_view name);

// The name as a log line may show it whatever it holds: printable ASCII as it is, every other byte as
// \xNN, and at most the first 32 bytes followed by "... (N bytes)".
std::string user_name_for_log(std::string_view name);
