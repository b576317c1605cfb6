/*
 * Hands out bid order, ask order and transaction ids from three separate atomic counters through
 * one checked helper.
 */
#include "game/economy/exchange_ids.h"

#include "definitions/logger.h"

std::atomic<s64> next_bid_order_id{1};
std::atomic<s64> next_ask_order_id{1};
std::atomic<s64> next_transaction_id{1};

namespace {

u64 allocate(std::atomic<s64>& counter, std::string_view what) {
    // fetch_add gives the value from before the addition: a counter at 1 hands out 1 and is left
    // at 2.
    const s64 id = counter.fetch_add(1);
    if (id <= 0) fatal_assertion("% id allocation gave %", what, id);
    return static_cast<u64>(id);
}

}  // namespace

bid_order_id allocate_bid_order_id() { return allocate(next_bid_order_id, "bid order"); }
ask_order_id allocate_ask_order_id() { return allocate(next_ask_order_id, "ask order"); }
transaction_id allocate_transaction_id() { return allocate(next_transaction_id, "transaction"); }

void reset_exchange_ids() {
    next_bid_order_id = 1;
    next_ask_order_id = 1;
    next_transaction_id = 1;
}
