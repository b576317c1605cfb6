#include "targets/server/adapters/replication/packet_senders.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/wire/wire_rule.h"
#include "game/player/authoritative_players.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/packet_trace.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/runtime_state.h"

#include <vector>

namespace {

// Kept from broadcast to broadcast: a frame broadcasts often. Main thread only, as the sessions are.
std::vector<player_id> broadcast_recipients;

// A message above the bound is a fault of its sender: ENet would refuse it anyway, this says which.
bool too_large(const Packet* packet) {
    if (packet->count <= SERVER_MAX_PACKET_BYTES) return false;
    const u8 type = packet->count > 0 ? packet->data[0] : 0;
    log(LOG_ERROR, LOG_TOPIC_NETWORK, "Not sending a packet of % bytes (type %): a packet may have at most % bytes.", packet->count,
        static_cast<PACKET_TYPE>(type), SERVER_MAX_PACKET_BYTES);
    return true;
}

}  // namespace

bool server_send_packet(ENetPeer* peer, const Packet* packet, u8 channel) {
    if (!peer || !packet) return false;
    if (too_large(packet)) return false;
    log_packet("OUT", peer, channel, packet->data, packet->count);
    ENetPacket* message = enet_packet_create(packet->data, static_cast<std::size_t>(packet->count), ENET_PACKET_FLAG_RELIABLE);
    if (!message) return false;
    if (!client_outbox_send(peer, channel, message)) {
        // A refused packet stays its creator's to free.
        enet_packet_destroy(message);
        return false;
    }
    Context& ctx = context();
    if (ctx.chunk_snapshot_packet_count) *ctx.chunk_snapshot_packet_count += 1;
    if (ctx.chunk_snapshot_byte_count) *ctx.chunk_snapshot_byte_count += packet->count;
    return true;
}

ENetPacket* server_shared_packet(const Packet* packet) {
    if (!packet || too_large(packet)) return nullptr;
    ENetPacket* message = enet_packet_create(packet->data, static_cast<std::size_t>(packet->count), ENET_PACKET_FLAG_RELIABLE);
    if (message) message->referenceCount += 1;
    return message;
}

bool server_send_shared_packet(ENetPeer* peer, ENetPacket* message, u8 channel) {
    if (!peer || !message) return false;
    log_packet("OUT", peer, channel, message->data, static_cast<s64>(message->dataLength));
    // The caller's reference keeps the packet alive whether or not this send took one.
    return client_outbox_send(peer, channel, message);
}

void server_shared_packet_release(ENetPacket* message) {
    if (!message) return;
    message->referenceCount -= 1;
    if (message->referenceCount == 0) enet_packet_destroy(message);
}

void packet_broadcast(const Packet* packet) {
    if (!packet || too_large(packet)) return;
    // One copy of the bytes for every recipient; ENet counts who holds it.
    ENetPacket* message = enet_packet_create(packet->data, static_cast<std::size_t>(packet->count), ENET_PACKET_FLAG_RELIABLE);
    if (!message) return;
    // The broadcast's own reference keeps the packet alive while it goes round: a lagging recipient's queue
    // copies what it needs of a message and lets go of the packet, which frees it when nobody else holds it.
    message->referenceCount += 1;
    // A recipient has a bound peer, so the bound ones are the candidates: a few dozen at most, where the
    // players table holds every account ever made. They go in the table's order, as a walk of it would.
    std::vector<player_id>& recipients = broadcast_recipients;
    recipients.clear();
    for (const auto& [id, peer] : server_player_sessions) recipients.push_back(id);
    order_players_as_table(recipients);
    for (player_id id : recipients) {
        const Player* player = get_player(id);
        if (!player || !player->logged_in) continue;
        ENetPeer* peer = server_player_session_peer(id);
        if (!peer) continue;
        log_packet("BROADCAST", peer, 0, packet->data, packet->count);
        client_outbox_send(peer, 0, message);
    }
    // Whoever took it holds it now; nobody took it (nobody logged in, every send refused or copied): it goes.
    message->referenceCount -= 1;
    if (message->referenceCount == 0) enet_packet_destroy(message);
}

void send_protocol_error(ENetPeer* peer, ERROR_CODE code, PACKET_TYPE offending) {
    Packet packet;
    packet_write(packet, PACKET_TYPE::ERROR);
    packet_write(packet, code);
    packet_write(packet, offending);
    server_send_packet(peer, &packet, 0);
}

bool packet_send_to_player_id(const Packet* packet, player_id id) {
    const Player* player = get_player(id);
    ENetPeer* peer = server_player_session_peer(id);
    if (!player || !player->logged_in || !peer) return false;
    return server_send_packet(peer, packet, 0);
}

s64 packet_send_to_chunk_subscribers(const Packet* packet, chunk_key key) {
    s64 sent = 0;
    for (player_id subscriber : server_runtime_state.chunk_subscriptions.audience(key)) {
        if (packet_send_to_player_id(packet, subscriber)) ++sent;
    }
    return sent;
}
