#include "targets/server/adapters/projections/exchange_projection.h"

#include "definitions/logger.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/exchange_market.h"
#include "game/economy/exchange_orders.h"
#include "game/item/item_store.h"
#include "game/object/block_lookups.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/adapters/replication/stockpile_order_replication.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_exchange_reads.h"

#include <vector>

namespace {

using enum CommittedWorldObjectKind;

template <class Kind>
Kind* find_order(std::unordered_map<u64, Kind*>& orders, u64 id) {
    auto found = orders.find(id);
    return found == orders.end() ? nullptr : found->second;
}

template <class Visit>
void for_each_subscriber(block_id exchange, Visit&& visit) {
    const std::vector<player_id>* subscribers = server_exchange_subscribers(exchange);
    if (!subscribers) return;
    // A copy: a send never changes the list, but the walk must not depend on it.
    std::vector<player_id> players = *subscribers;
    for (player_id player : players) visit(player);
}

// The state's flags after a committed change of the order: a destroy asks the flush for the row's delete
// when a row exists, and otherwise needs nothing written; any other change leaves the order to be written.
template <class Kind, class State>
bool project_order(Exchange& exchange, State* (*state_of)(u64, block_id, bool), void (*remove_state)(u64),
                   std::unordered_map<u64, Kind*>& orders, const CommittedWorldChange& change) {
    const block_id exchange_id = exchange.block.id;
    const world_tile tile = exchange.block.pos;
    Kind* order = find_order(orders, change.id);
    State* state = state_of(change.id, exchange_id, true);
    if (change.operation == CommittedWorldOperation::DESTROY) {
        if (order) send_replication_destroy_order(*order, tile, exchange_id);
        if (main_db_backend.conn && state && state->saved) {
            exchange_row_mark_delete(*state);
        } else {
            remove_state(change.id);
            // Without a row to delete the flush would never visit the order again: it goes now, and from the
            // row cache too (a create queued and then rolled back must not come back at the next hydration).
            if (order) remove_projected_exchange_order(&exchange, order_type_code(type_of<Kind>()), change.id);
            db_forget_cached_order(main_db_backend, std::is_same_v<Kind, BidOrder>, change.id);
        }
        return order != nullptr;
    }
    if (!order) return false;
    if (state) exchange_row_mark_dirty(*state);
    if (change.operation == CommittedWorldOperation::CREATE) {
        for_each_subscriber(exchange_id, [&](player_id player) {
            send_replication_init_order(order_type_code(type_of<Kind>()), tile, exchange_id, *order, player);
        });
    } else if (change.operation == CommittedWorldOperation::UPDATE) {
        for_each_subscriber(exchange_id, [&](player_id player) { send_replication_update_order(*order, tile, exchange_id, player); });
    }
    return true;
}

bool project_transaction(Exchange& exchange, const CommittedWorldChange& change) {
    // Through the exchange's fill index: a frame's fills are projected without walking the books.
    Transaction* transaction = get_exchange_fill(&exchange, change.id);
    if (!transaction) return false;
    TransactionPersistenceState* state = transaction_persistence_state(change.id, exchange.block.id, true);
    if (state) exchange_row_mark_dirty(*state);
    for_each_subscriber(exchange.block.id, [&](player_id player) {
        send_replication_init_transaction(exchange.block.pos, exchange.block.id, *transaction, player);
    });
    return true;
}

// The player's stacks in the exchange's custody: mirrored into the holdings, the live ones marked for
// writing, and the player's view of them sent again.
bool project_assets(Exchange& exchange, player_id player) {
    std::vector<ItemStack> stacks;
    std::vector<ItemSlot> slots;
    for (const ItemSlot& slot : exchange.item_slots.slots) {
        ItemStack* stack = slot_get_stack(&slot);
        if (!stack || stack->owner_id != player) continue;
        economy_project_holding(stack);
        if (item_state_has(stack->state, ITEM_STATE::DESTROYED)) continue;
        item_mark_persist_dirty(stack);
        stacks.push_back(*stack);
        slots.push_back(slot);
    }
    send_rpc_exchange_items_snapshot(server_player_session_peer(player), exchange.block.pos, exchange.block.id, stacks, slots);
    return true;
}

}  // namespace

bool project_server_exchange_change(const CommittedWorldChange& change) {
    Exchange* exchange = get_exchange_globally_raw(change.scope_id);
    if (!exchange) {
        log(LOG_WARNING, LOG_TOPIC_DATABASE, "exchange change projection skipped missing exchange=% kind=% id=%",
            change.scope_id, change.kind, change.id);
        return false;
    }
    switch (change.kind) {
        case EXCHANGE_ASSETS: return project_assets(*exchange, change.id);
        case EXCHANGE_ASK_ORDER:
            return project_order<AskOrder>(*exchange, ask_order_persistence_state, remove_ask_order_persistence_state,
                                           exchange->ask_orders, change);
        case EXCHANGE_BID_ORDER:
            return project_order<BidOrder>(*exchange, bid_order_persistence_state, remove_bid_order_persistence_state,
                                           exchange->bid_orders, change);
        case EXCHANGE_TRANSACTION: return project_transaction(*exchange, change);
        default: return false;
    }
}
