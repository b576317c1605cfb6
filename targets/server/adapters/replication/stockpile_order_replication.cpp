/*
 * Builds each stockpile or craft order message in a fresh packet, head first, then picks who gets
 * it. Both stockpile messages share one body writer and go to a given peer or to everybody. Craft
 * order messages start their body with the workshop's block id and tile, and that same tile,
 * turned into a chunk key, selects the subscribers who receive them.
 */
#include "targets/server/adapters/replication/stockpile_order_replication.h"

#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"
#include "game/chunk/chunk_geometry.h"
#include "targets/server/adapters/replication/packet_senders.h"

namespace {

void write_tile(Packet& packet, world_tile tile) {
    packet_write(packet, tile.x);
    packet_write(packet, tile.y);
}

Packet stockpile_message(REPLICATION_TYPE replication, const Stockpile& stockpile) {
    Packet packet;
    packet_begin_replication(packet, replication, OBJECT_TYPE::STOCKPILE);
    write_stockpile_replication_body(packet, stockpile);
    return packet;
}

// The caller supplies the tile, which does two jobs here: it is written for the client and it
// routes the packet. A tile other than the workshop's would both mislead the client and reach the
// subscribers of another chunk.
void send_craftorder_message(REPLICATION_TYPE replication, block_id workshop, world_tile tile, const CraftOrder& order) {
    Packet packet;
    packet_begin_replication(packet, replication, OBJECT_TYPE::CRAFTORDER);
    packet_write(packet, workshop);
    write_tile(packet, tile);
    packet_write(packet, order);
    packet_send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(tile));
}

}  // namespace

// The fields carry no names or tags, so their order is the format. UPDATE sends the same full body
// as UPSERT, not a difference.
void write_stockpile_replication_body(Packet& packet, const Stockpile& stockpile) {
    packet_write(packet, stockpile.id);
    packet_write(packet, stockpile.owner_id);
    write_tile(packet, stockpile.start);
    write_tile(packet, stockpile.end);
    packet_write(packet, stockpile.current);
    packet_write(packet, stockpile.capacity);
}

// The result says nothing about delivery.
bool send_replication_init_stockpile(const Stockpile& stockpile, ENetPeer* peer) {
    Packet packet = stockpile_message(REPLICATION_TYPE::UPSERT, stockpile);
    if (peer) server_send_packet(peer, &packet, 0);
    else packet_broadcast(&packet);
    return true;
}

void send_replication_update_stockpile(const Stockpile& stockpile) {
    Packet packet = stockpile_message(REPLICATION_TYPE::UPDATE, stockpile);
    packet_broadcast(&packet);
}

void send_replication_update_stockpile(const Stockpile* stockpile) {
    if (stockpile) send_replication_update_stockpile(*stockpile);
}

void send_replication_init_craftorder(block_id workshop, world_tile workshop_tile, const CraftOrder& order) {
    send_craftorder_message(REPLICATION_TYPE::UPSERT, workshop, workshop_tile, order);
}

void send_replication_update_craftorder(block_id workshop, world_tile workshop_tile, const CraftOrder& order) {
    send_craftorder_message(REPLICATION_TYPE::UPDATE, workshop, workshop_tile, order);
}

// The body stops at the order's id where the other two messages write the whole record, so the
// order itself is not needed here.
void send_replication_destroy_craftorder(block_id workshop, world_tile workshop_tile, craftorder_id id) {
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::DESTROY, OBJECT_TYPE::CRAFTORDER);
    packet_write(packet, workshop);
    write_tile(packet, workshop_tile);
    packet_write(packet, id);
    packet_send_to_chunk_subscribers(&packet, world_tile_to_chunk_key(workshop_tile));
}
