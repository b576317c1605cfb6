#pragma once

// How many accounts the connections of one address may create: a client that reconnects for every new
// name would otherwise add an account (and a database barrier, and a player every later login is sent) per
// connection. Counted per IPv4 address over a window; a refusal is logged once per window and address.
// Main thread only.

#include "definitions/types.h"

#include <cstddef>
#include <string_view>

// New accounts one address may create per window: a household or a classroom behind one address starts a
// few players at once; a script that makes hundreds is refused.
inline constexpr s64 ACCOUNT_CREATIONS_PER_ADDRESS = 10;
inline constexpr f64 ACCOUNT_CREATION_WINDOW_SECONDS = 60.0;
// Addresses come and go for the whole run: past this many windows, those that have ended are dropped on
// the way (an address that comes back after its window starts a new one, as it would anyway).
inline constexpr std::size_t ACCOUNT_CREATION_ADDRESSES_KEPT = 1024;

// Counts one creation for the address and answers whether it may go ahead. A refusal writes its Warning
// line (naming `name` and `address_text`) for the first refusal of the window only.
bool account_creation_allowed(u32 address, std::string_view address_text, std::string_view name, f64 now);

// The addresses whose window is kept: every one whose window has not ended, and ended ones only while
// there are fewer than ACCOUNT_CREATION_ADDRESSES_KEPT windows in all.
std::size_t account_creation_addresses_kept();

// Forgets every address (start-up, shutdown).
void reset_account_creation_limit();
