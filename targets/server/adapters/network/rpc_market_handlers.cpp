/*
 * Answers exchange and economy requests for the current caller in one of three ways: it queues a
 * game command under the caller's id, edits an exchange's subscriber list, or sends a reply. The
 * queries share one path. Each builds a key from client, request and, where there is one,
 * exchange, and stops if resend_query_reply handles that key. Otherwise it gathers fresh data,
 * packs it and hands it to send_query_reply under the same key. Order lists are first cut to what
 * one packet and one client list can hold.
 */
#include "targets/server/adapters/network/rpc_market_handlers.h"

#include "definitions/logger.h"
#include "game/economy/economy_days.h"
#include "game/economy/exchange_market.h"
#include "game/chunk/block_lookups.h"
#include "game/simulation/authoritative_submit.h"
#include "targets/server/adapters/network/query_replies.h"
#include "targets/server/adapters/projections/exchange_projection.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/runtime_state.h"

#include <algorithm>
#include <span>
#include <vector>

namespace {

const Client_Context& caller() { return rpc_caller(); }

// How many of the first orders one reply holds: no more than a client reads into a list, no more bytes than
// the room a packet leaves after the rest of the event. Orders differ in nothing but their values, yet each
// is measured, so that the rule holds whatever their wire form becomes.
template <class Kind>
std::size_t orders_that_fit(std::span<const Kind> orders, s64 room) {
    // The element limit bounds the loop even when every order is tiny; an empty list gives 0.
    const std::size_t limit = std::min(orders.size(), EXCHANGE_QUERY_MAX_ELEMENTS);
    Packet measure;
    std::size_t fit = 0;
    for (; fit < limit; ++fit) {
        // Starting again from zero makes `count` the size of this order alone, so `room` is not
        // charged twice for earlier ones.
        measure.count = 0;
        packet_write(measure, orders[fit]);
        // The test comes before the subtraction, so `room` never goes negative. With room 100 and
        // orders of 40 bytes, two fit and leave 20, the third stops the loop, and the result is 2.
        if (measure.count > room) break;
        room -= measure.count;
    }
    return fit;
}

// One body serves both sides of the market: `table` picks the ask or bid map of the exchange and
// `pack` the matching event, so the two must belong to the same side, as must `request` and
// `event`.
template <class Kind>
void answer_orders(RPC_CLIENT_ID request, RPC_SERVER_ID event, world_tile exchange_tile, block_id exchange_id,
                   std::unordered_map<u64, Kind*> Exchange::*table,
                   Packet (*pack)(const world_tile&, const block_id&, const Event_Array<Kind>&)) {
    const Client_Context& client = caller();
    const Query_Reply_Key key{client.id, request, exchange_tile, exchange_id};
    // This comes before the lookup, so a request handled here costs no walk over the table and
    // does not need the exchange to resolve.
    if (resend_query_reply(key, client.peer)) return;
    Exchange* exchange = get_kind_from_chunk<Exchange>(exchange_tile, exchange_id);
    if (!exchange) return;
    // The table holds pointers under ids, while the event takes a contiguous run of values, so the
    // orders are copied.
    std::vector<Kind> orders;
    orders.reserve((exchange->*table).size());
    for (const auto& [id, order] : exchange->*table) {
        // A removed order has left its book for good and only waits to be dropped: it rests nowhere.
        if (order && !order->removed) orders.push_back(*order);
    }
    // Packing an empty list measures what the event costs before its first order; the rest of the
    // packet limit is left for orders.
    const s64 room = SERVER_MAX_PACKET_BYTES - pack(exchange_tile, exchange_id, {}).count;
    const std::size_t kept = orders_that_fit<Kind>(orders, room);
    // The size test must stay first: the call records the event and exchange for this frame, and
    // asking it for an uncut reply would silence the warning of a later cut one.
    if (kept < orders.size() && exchange_snapshot_first_cut_this_frame(event, exchange_id)) {
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "% for exchange % cut to % of % elements.", enum_value_name(event), exchange_id,
            kept, orders.size());
    }
    // `kept` is at most the number of copied orders, so `first` stays in range. An exchange
    // without resting orders still gets a reply, with an empty list.
    const Packet reply = pack(exchange_tile, exchange_id, std::span<const Kind>(orders).first(kept));
    send_query_reply(key, client.peer, reply);
}

}  // namespace

// Only the type of `item` goes into the command, here and in the bid, deposit and withdraw
// requests below.
void rpc_ask_order(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 price, s64 volume) {
    submit_ask_order(caller().id, exchange_tile, exchange_id, item.type, price, volume);
}

void rpc_bid_order(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 price, s64 volume) {
    submit_bid_order(caller().id, exchange_tile, exchange_id, item.type, price, volume);
}

void rpc_exchange_deposit(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 amount) {
    submit_exchange_deposit(caller().id, exchange_tile, exchange_id, item.type, amount);
}

void rpc_exchange_withdraw(world_tile exchange_tile, block_id exchange_id, Rpc_Item_Kind item, s64 amount) {
    submit_exchange_withdraw(caller().id, exchange_tile, exchange_id, item.type, amount);
}

void rpc_cancel_order(world_tile exchange_tile, block_id exchange_id, ORDER_TYPE order_type, u64 order_id) {
    submit_cancel_order(caller().id, exchange_tile, exchange_id, order_type, order_id);
}

void rpc_subscribe_to_exchange(world_tile exchange_tile, block_id exchange_id) {
    const Exchange* exchange = get_kind_from_chunk<Exchange>(exchange_tile, exchange_id);
    if (!exchange) return;
    const Client_Context& client = caller();
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Player % subscribed to the exchange at %", client.player->username, exchange->block.pos);
    // The subscription is filed under the id of the block that was found, the same id by which
    // projection looks up subscribers.
    server_subscribe_to_exchange(exchange->block.id, client.id);
}

void rpc_desubscribe_from_exchange(world_tile exchange_tile, block_id exchange_id) {
    const Exchange* exchange = get_kind_from_chunk<Exchange>(exchange_tile, exchange_id);
    if (!exchange) return;
    const Client_Context& client = caller();
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Player % desubscribed from the exchange at %", client.player->username,
        exchange->block.pos);
    server_unsubscribe_from_exchange(exchange->block.id, client.id);
}

void rpc_get_ask_orders(world_tile exchange_tile, block_id exchange_id) {
    answer_orders<AskOrder>(RPC_CLIENT_ID::GET_ASK_ORDERS, RPC_SERVER_ID::ASK_ORDERS_SNAPSHOT, exchange_tile, exchange_id,
                            &Exchange::ask_orders, Ask_Orders_Snapshot_Event::pack);
}

void rpc_get_bid_orders(world_tile exchange_tile, block_id exchange_id) {
    answer_orders<BidOrder>(RPC_CLIENT_ID::GET_BID_ORDERS, RPC_SERVER_ID::BID_ORDERS_SNAPSHOT, exchange_tile, exchange_id,
                            &Exchange::bid_orders, Bid_Orders_Snapshot_Event::pack);
}

void rpc_get_exchange_items(world_tile exchange_tile, block_id exchange_id) {
    const Client_Context& client = caller();
    const Query_Reply_Key key{client.id, RPC_CLIENT_ID::GET_EXCHANGE_ITEMS, exchange_tile, exchange_id};
    if (resend_query_reply(key, client.peer)) return;
    Exchange* exchange = get_kind_from_chunk<Exchange>(exchange_tile, exchange_id);
    if (!exchange) return;
    // The custody view every custody change sends, so the answer and the updates never disagree.
    Packet reply;
    // Packing fails when the caller's player cannot be found, and then nothing is sent; a caller
    // without stacks in custody still gets an empty view.
    if (pack_exchange_items_snapshot(exchange, client.id, reply)) send_query_reply(key, client.peer, reply);
}

void rpc_get_transactions(world_tile exchange_tile, block_id exchange_id) {
    const Client_Context& client = caller();
    const Query_Reply_Key key{client.id, RPC_CLIENT_ID::GET_TRANSACTIONS, exchange_tile, exchange_id};
    if (resend_query_reply(key, client.peer)) return;
    Exchange* exchange = get_kind_from_chunk<Exchange>(exchange_tile, exchange_id);
    if (!exchange) return;
    std::vector<Transaction> fills;
    // Room for eight books at their full share, 8 * 16 = 128 fills, so the vector need not grow
    // while they are gathered.
    fills.reserve(8 * TRANSACTIONS_SNAPSHOT_FILLS_PER_KIND);
    for_each_order_book(*exchange, [&](const OrderBook& book) {
        const std::vector<Transaction>& all = book.fillbook;
        // Without the minimum, a book shorter than the share would make the iterator below start
        // before its beginning. A book of 5 fills gives all 5; one of 40 gives indices 24 to 39.
        const std::size_t latest = std::min(all.size(), TRANSACTIONS_SNAPSHOT_FILLS_PER_KIND);
        fills.insert(fills.end(), all.end() - static_cast<std::ptrdiff_t>(latest), all.end());
    });
    send_query_reply(key, client.peer, Transactions_Snapshot_Event::pack(exchange_tile, exchange_id, fills));
}

void rpc_get_economy_snapshot() {
    const Client_Context& client = caller();
    // This request names no exchange, so the tile and id stay zero and the request code alone
    // tells it from the caller's other queries.
    const Query_Reply_Key key{client.id, RPC_CLIENT_ID::GET_ECONOMY_SNAPSHOT, {}, 0};
    if (resend_query_reply(key, client.peer)) return;
    const EconomySnapshot snapshot = economy_build_snapshot(client.id, server_world_clock_seconds());
    send_query_reply(key, client.peer, Economy_Snapshot_Event::pack(snapshot));
}
