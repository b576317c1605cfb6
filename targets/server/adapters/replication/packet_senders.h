#pragma once

// The ways a packet reaches game clients: one peer, every logged-in player, the ERROR reply, one player by id and the subscribers of a chunk. Every send is reliable; the bytes
// are copied into an ENet packet, so a `Packet` built in temporary storage may go at once. Every packet
// passes the client outbox, which may hold it until the frame's writes are stored (client_outbox.h).
// Nothing here flushes: the next receive stage does, first thing. Main thread only.

#include "engine/math/vec2l.h"
#include "engine/wire/packet.h"
#include "engine/wire/packet_type.h"
#include "game/object/ids.h"

#include <enet/enet.h>

// The largest packet the client host takes or sends, in bytes. ENet's default (32 MB) let one client park
// megabytes in the frame's storage with a single packet; a client request is a few hundred bytes at most.
// Every message the server sends stays below it: the events cap their arrays to fit (see server_events),
// snapshots go one object or 64 blocks to a packet.
inline constexpr s64 SERVER_MAX_PACKET_BYTES = s64(1) << 20;

// One ENet packet to the peer on the channel. True when the outbox or ENet took it; only then do the per-thread chunk
// snapshot counters, when set, count it. False for a null peer or packet, without a line; false with an
// error line for a packet above SERVER_MAX_PACKET_BYTES, which no peer could take.
bool server_send_packet(ENetPeer* peer, const Packet* packet, u8 channel);

// The bytes in one ENet packet that several sends may share, ENet counting who holds it; the caller holds
// one reference until `server_shared_packet_release`. Null for a null packet, or for one above
// SERVER_MAX_PACKET_BYTES (error line).
ENetPacket* server_shared_packet(const Packet* packet);
// Queues the shared packet for the peer on the channel (through the outbox); the caller's reference stays.
// False for a null peer or packet, or when the outbox or ENet refused it.
bool server_send_shared_packet(ENetPeer* peer, ENetPacket* message, u8 channel);
// Lets go of the caller's reference: the packet is freed once no send holds it either.
void server_shared_packet_release(ENetPacket* message);

// One ENet packet, shared by every player that is logged in and has a bound peer, on channel 0. Refusals
// are ignored and the snapshot counters are not touched; a packet above the bound is not sent (error line).
void packet_broadcast(const Packet* packet);

// The three bytes ERROR, `code`, `offending`.
void send_protocol_error(ENetPeer* peer, ERROR_CODE code, PACKET_TYPE offending);

// To the bound peer of a player that exists and is logged in; false when there is none or ENet refused.
bool packet_send_to_player_id(const Packet* packet, player_id id);
// To every logged-in subscriber of the chunk with a bound peer, an ENet packet each; the number that ENet took.
s64 packet_send_to_chunk_subscribers(const Packet* packet, chunk_key key);
