#pragma once

// The three process-wide id counters of the market: bid orders, ask orders and transactions. Each holds the
// next id to hand out; it starts at 1 and the start-up watermark step primes it to one past the largest
// stored id. Restoring a market from the database does not touch them.
//
// Threads: atomic fetch-and-add, so any thread may take ids.

#include "game/object/ids.h"

#include <atomic>

extern std::atomic<s64> next_bid_order_id;
extern std::atomic<s64> next_ask_order_id;
extern std::atomic<s64> next_transaction_id;

// Takes the counter's value and raises it by one. A value of 0 or less means the counter was never primed
// (or ran out), which stops the process.
bid_order_id allocate_bid_order_id();
ask_order_id allocate_ask_order_id();
transaction_id allocate_transaction_id();

// All three back to 1 (the world storage's reset).
void reset_exchange_ids();
