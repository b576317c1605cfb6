/*
 * Turns changes to an exchange's orders and trades into packets. Ask and bid orders pass through
 * shared templates, and the ORDER_TYPE code written ahead of the record tells the two apart on the
 * wire. Upserts, updates and transactions go to one player, whose session peer is looked up at the
 * moment of sending; a removal carries only the order's id and is broadcast.
 */
#include "targets/server/adapters/replication/trade_replication.h"

#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/replication/player_sessions.h"

namespace {

void write_tile(Packet& packet, world_tile tile) {
    packet_write(packet, tile.x);
    packet_write(packet, tile.y);
}

// To the recipient's session peer, when it has one.
void send_to_session(const Packet& packet, player_id recipient) {
    // The peer is looked up afresh for each message, so no pointer is kept here that could outlive
    // a session. The packet is already built by then, even for a recipient who turns out to have
    // no peer.
    ENetPeer* peer = server_player_session_peer(recipient);
    if (peer) server_send_packet(peer, &packet, 0);
}

// The code is a parameter because its source differs: an UPSERT passes on what its caller gave, an
// UPDATE reads it from the order. It must match Kind, since it is written before a record whose
// layout depends on Kind.
template <class Kind>
Packet order_message(REPLICATION_TYPE replication, ORDER_TYPE code, world_tile tile, block_id exchange, const Kind& order) {
    Packet packet;
    packet_begin_replication(packet, replication, OBJECT_TYPE::ORDER);
    packet_write(packet, code);
    write_tile(packet, tile);
    packet_write(packet, exchange);
    packet_write(packet, order);
    return packet;
}

template <class Kind>
void send_update_order(const Kind& order, world_tile tile, block_id exchange, player_id recipient) {
    send_to_session(order_message(REPLICATION_TYPE::UPDATE, order_type_code(order.order.order_type), tile, exchange, order),
                    recipient);
}

// The type and id are read from the order, so it must still be alive during this call; send the
// removal before erasing the order.
template <class Kind>
void send_destroy_order(const Kind& order, world_tile tile, block_id exchange) {
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ORDER);
    packet_write(packet, order_type_code(order.order.order_type));
    write_tile(packet, tile);
    packet_write(packet, exchange);
    packet_write(packet, order.id);
    packet_broadcast(&packet);
}

}  // namespace

template <class Kind>
void send_replication_init_order(ORDER_TYPE code, world_tile exchange_tile, block_id exchange, const Kind& order,
                                 player_id recipient) {
    send_to_session(order_message(REPLICATION_TYPE::UPSERT, code, exchange_tile, exchange, order), recipient);
}
// The header only declares this template, so other source files link against these two
// instantiations. A further order kind needs its own line here, or its callers fail to link.
template void send_replication_init_order<AskOrder>(ORDER_TYPE, world_tile, block_id, const AskOrder&, player_id);
template void send_replication_init_order<BidOrder>(ORDER_TYPE, world_tile, block_id, const BidOrder&, player_id);

// The fixed code pairs with the AskOrder parameter, so callers of this form cannot mismatch code
// and record.
void send_replication_init_ask_order(world_tile exchange_tile, block_id exchange, const AskOrder& order, player_id recipient) {
    send_replication_init_order(ORDER_TYPE::ASKORDER, exchange_tile, exchange, order, recipient);
}

void send_replication_init_bid_order(world_tile exchange_tile, block_id exchange, const BidOrder& order, player_id recipient) {
    send_replication_init_order(ORDER_TYPE::BIDORDER, exchange_tile, exchange, order, recipient);
}

void send_replication_update_order(const AskOrder& order, world_tile exchange_tile, block_id exchange, player_id recipient) {
    send_update_order(order, exchange_tile, exchange, recipient);
}
void send_replication_update_order(const BidOrder& order, world_tile exchange_tile, block_id exchange, player_id recipient) {
    send_update_order(order, exchange_tile, exchange, recipient);
}

void send_replication_destroy_order(const AskOrder& order, world_tile exchange_tile, block_id exchange) {
    send_destroy_order(order, exchange_tile, exchange);
}
void send_replication_destroy_order(const BidOrder& order, world_tile exchange_tile, block_id exchange) {
    send_destroy_order(order, exchange_tile, exchange);
}

// A transaction has a single record type, so no kind code follows the head as it does for orders.
void send_replication_init_transaction(world_tile exchange_tile, block_id exchange, const Transaction& transaction,
                                       player_id recipient) {
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::TRANSACTION);
    packet_write(packet, exchange);
    write_tile(packet, exchange_tile);
    packet_write(packet, transaction);
    send_to_session(packet, recipient);
}
