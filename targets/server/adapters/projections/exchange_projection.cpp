#include "targets/server/adapters/projections/exchange_projection.h"

#include "definitions/logger.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/exchange_custody.h"
#include "game/economy/exchange_market.h"
#include "game/economy/exchange_orders.h"
#include "game/item/item_store.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/adapters/replication/trade_replication.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_exchange_reads.h"
#include "targets/server/runtime_state.h"

#include <algorithm>
#include <span>
#include <type_traits>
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
// An order the exchange does not hold leaves no trace: its state is looked up only once the order is found.
template <class Kind, class State>
bool project_order(Exchange& exchange, State* (*state_of)(u64, block_id, bool), void (*remove_state)(u64),
                   std::unordered_map<u64, Kind*>& orders, const CommittedWorldChange& change) {
    constexpr bool is_bid = std::is_same_v<Kind, BidOrder>;
    const block_id exchange_id = exchange.block.id;
    const world_tile tile = exchange.block.pos;
    Kind* order = find_order(orders, change.id);
    if (!order) return false;
    State* state = state_of(change.id, exchange_id, true);
    if (change.operation == CommittedWorldOperation::DESTROY) {
        economy_remove_quote(exchange_id, change.id, is_bid);
        send_replication_destroy_order(*order, tile, exchange_id);
        if (main_db_backend.conn && state && state->saved) {
            exchange_row_mark_delete(*state);
        } else {
            remove_state(change.id);
            // Without a row to delete the flush would never visit the order again: it goes now, and from the
            // row cache too (a create queued and then rolled back must not come back at the next hydration).
            remove_projected_exchange_order(&exchange, order_type_code(type_of<Kind>()), change.id);
            db_forget_cached_order(main_db_backend, is_bid, change.id);
        }
        return true;
    }
    const Order& part = order->order;
    economy_project_quote({.exchange_id = exchange_id,
                           .order_id = change.id,
                           .owner_id = part.owner_id,
                           .item_type = part.item_type,
                           .price = part.price,
                           .volume = part.volume,
                           .is_bid = is_bid});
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
    economy_project_transaction(exchange.block.id, *transaction);
    TransactionPersistenceState* state = transaction_persistence_state(change.id, exchange.block.id, true);
    if (state) exchange_row_mark_dirty(*state);
    for_each_subscriber(exchange.block.id, [&](player_id player) {
        send_replication_init_transaction(exchange.block.pos, exchange.block.id, *transaction, player);
    });
    return true;
}

// The player's stacks in the exchange's custody: mirrored into the holdings (a destroyed one leaves them),
// the live ones marked for writing, and the player's view of them sent again. Found through the custody
// index, so that a change costs the player's own stacks, however many others the exchange keeps.
bool project_assets(Exchange& exchange, player_id player) {
    for (ItemStack* stack : player_custody_stacks(&exchange, player)) {
        economy_project_holding(stack);
        if (!item_state_has(stack->state, ITEM_STATE::DESTROYED)) item_mark_persist_dirty(stack);
    }
    send_exchange_items_snapshot(&exchange, player);
    return true;
}

// The exchanges whose snapshot of an event was cut in the frame `cut_frame`: the warning goes once per
// exchange and frame, however often the snapshot is sent.
struct Cut_Snapshot {
    RPC_SERVER_ID event = RPC_SERVER_ID::NONE;
    block_id exchange = 0;
    bool operator==(const Cut_Snapshot&) const = default;
};
u64 cut_frame = 0;
std::vector<Cut_Snapshot> cut_snapshots;

// How many of the first stack and slot pairs fit one snapshot: no more than a client reads into one list,
// and no more bytes than the client host takes in one packet. A pair goes whole or not at all, so that slot
// i still holds stack i.
std::size_t snapshot_pairs_that_fit(world_tile tile, block_id exchange, std::span<const ItemStack> stacks,
                                    std::span<const ItemSlot> slots) {
    s64 room = SERVER_MAX_PACKET_BYTES - Exchange_Items_Snapshot_Event::pack(tile, exchange, {}, {}).count;
    const std::size_t limit = std::min<std::size_t>(stacks.size(), EXCHANGE_ITEMS_SNAPSHOT_MAX_STACKS);
    Packet measure;
    std::size_t fit = 0;
    for (; fit < limit; ++fit) {
        measure.count = 0;
        packet_write(measure, stacks[fit]);
        packet_write(measure, slots[fit]);
        if (measure.count > room) break;
        room -= measure.count;
    }
    return fit;
}

}  // namespace

bool exchange_snapshot_first_cut_this_frame(RPC_SERVER_ID event, block_id exchange) {
    const u64 frame = server_runtime_state.frame_counter;
    if (frame != cut_frame) {
        cut_frame = frame;
        cut_snapshots.clear();
    }
    const Cut_Snapshot cut{event, exchange};
    if (std::find(cut_snapshots.begin(), cut_snapshots.end(), cut) != cut_snapshots.end()) return false;
    cut_snapshots.push_back(cut);
    return true;
}

void send_exchange_items_snapshot(Exchange* exchange, player_id player) {
    if (!exchange || !get_player(player)) return;
    ENetPeer* peer = server_player_session_peer(player);
    if (!peer) return;
    Packet packet;
    if (pack_exchange_items_snapshot(exchange, player, packet)) server_send_packet(peer, &packet, 0);
}

bool pack_exchange_items_snapshot(Exchange* exchange, player_id player, Packet& packet) {
    if (!exchange || !get_player(player)) return false;
    std::vector<ItemStack> stacks;
    std::vector<ItemSlot> slots;
    for (const ItemStack* stack : player_custody_stacks(exchange, player)) {
        // A destroyed stack has no slot any more, and the client is shown only what still lies there.
        const ItemSlot* slot = get_item_slot(stack->id);
        if (!slot) continue;
        stacks.push_back(*stack);
        slots.push_back(*slot);
    }
    const world_tile tile = exchange->block.pos;
    const block_id id = exchange->block.id;
    const std::size_t kept = snapshot_pairs_that_fit(tile, id, stacks, slots);
    if (kept < stacks.size() && exchange_snapshot_first_cut_this_frame(RPC_SERVER_ID::EXCHANGE_ITEMS_SNAPSHOT, id)) {
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "% for exchange % cut to % of % elements.",
            enum_value_name(RPC_SERVER_ID::EXCHANGE_ITEMS_SNAPSHOT), id, kept, stacks.size());
    }
    packet = Exchange_Items_Snapshot_Event::pack(tile, id, std::span<const ItemStack>(stacks).first(kept),
                                              std::span<const ItemSlot>(slots).first(kept));
    return true;
}

bool project_server_exchange_change(const CommittedWorldChange& change) {
    Exchange* exchange = get_kind_globally_raw<Exchange>(change.scope_id);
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
