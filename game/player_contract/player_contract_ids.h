#pragma once

// The process-wide counter of contract ids: it holds the next id to hand out, starts at 1, is primed at
// start-up to one past the largest stored id and goes back to 1 with the world reset.
//
// Threads: atomic fetch-and-add, like the other id counters, although only the main thread makes
// contracts.

#include "game/player_contract/player_contract.h"

#include <atomic>

extern std::atomic<s64> next_player_contract_id;

// Takes the counter's value and raises it by one. A value of 0 or less means the counter was never primed
// (or ran out), which stops the process.
player_contract_id allocate_player_contract_id();
