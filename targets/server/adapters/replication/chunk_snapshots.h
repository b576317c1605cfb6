#pragma once

// Chunk snapshots: the whole current content of one chunk for one player who starts to watch it (each
// live creature of the chunk with the live stacks it carries, then the stacks on the chunk's ground, then
// the live blocks in batches of up to 64), followed by the CHUNK_READY event. Snapshots are queued when
// asked for; the integrate stage sends at most two a frame, oldest first, and every snapshot sent or
// skipped queues an acknowledgement that leaves as CHUNK_READY in the same stage. A player has at most one
// snapshot of a chunk pending (asking again before it left changes nothing; asking after it left queues a
// fresh one), and the players are served in turn, so one player's backlog cannot hold back another's
// chunks. Main thread only, while the chunk groups wait, so the chunk, its group's creatures and ground
// slots are read without locks.

#include "engine/wire/packet.h"
#include "game/chunk/chunk.h"
#include "game/object/ids.h"

#include <enet/enet.h>

#include <vector>

inline constexpr std::size_t CHUNK_SNAPSHOTS_PER_FRAME = 2;
inline constexpr s64 CHUNK_SNAPSHOT_BLOCKS_PER_BATCH = 64;
// Seconds from an acknowledgement's queueing to when its CHUNK_READY may leave.
inline constexpr f64 CHUNK_READY_DELAY = 0.0;

struct PendingChunkSnapshot {
    ::chunk_key chunk_key;
    ::player_id player_id = 0;
    f64 queued_at = 0;  // monotonic clock, seconds
};

struct PendingInitChunkAck {
    ::chunk_key chunk_key;
    ::player_id player_id = 0;
    f64 ready_at = 0;  // may leave from this clock time on
    f64 snapshot_queued_at = 0;
    f64 queued_at = 0;
};

// In queueing order; the flush takes the players in turn and each player's entries oldest first.
extern std::vector<PendingChunkSnapshot> pending_chunk_snapshots;
// The player whose snapshot left last: the next turn goes to the next player id after it, wrapping round.
extern player_id last_served_snapshot_player;
// A handled entry is removed by moving the last one into its place.
extern std::vector<PendingInitChunkAck> pending_init_acks;

// Queues the chunk's snapshot for the player and logs the timeline line; nothing for a null chunk or when
// that player's snapshot of the chunk is still pending.
void queue_chunk_snapshot(const Chunk* chunk, player_id player);

// The position of the snapshot whose turn it is: the oldest entry of the next player (by id) after the last
// served one, wrapping round to the lowest id. Players whose messages wait for their client to take them
// (client_send_queue.h) are passed over; the queue's length when every entry is passed over, 0 for an
// empty queue.
std::size_t next_chunk_snapshot_position();

// Integrate stage: two snapshots, players in turn (none for a player whose client lags), to their players' bound peers (skipped, without a
// line, for a player without one, and for a chunk no longer loaded), each followed by its acknowledgement.
void flush_pending_chunk_snapshots();

// The ENet packets and bytes that ENet accepted for the peer during one snapshot.
struct Chunk_Snapshot_Counts {
    s64 packets = 0;
    s64 bytes = 0;
};

// Sends the chunk's snapshot to the peer and flushes the client host; nothing for a null chunk or peer. Only
// this snapshot's own sends to the peer are counted, through the per-thread context's snapshot counters,
// which are pointed at the snapshot's own for its length and restored afterwards.
Chunk_Snapshot_Counts send_chunk_snapshot(const Chunk* chunk, ENetPeer* peer);

// The chunk's live blocks, kinds in code order and each kind in storage order, in UPSERT BLOCK messages of
// up to 64 entries. Logs an error and sends nothing for a chunk that is not loaded.
void send_init_blocks(chunk_key key, ENetPeer* peer);
// Sends what the batch holds (if anything) and begins an empty one.
void send_init_block_batch(Packet& batch, ENetPeer* peer, s64& count);

// Queues the CHUNK_READY acknowledgement of a snapshot that was sent or skipped.
void queue_rpc_init_chunk_ack(chunk_key key, player_id player, f64 snapshot_queued_at);
// Integrate stage, after the snapshots: every due acknowledgement leaves as CHUNK_READY to its player's
// bound peer, or is dropped for a player without one.
void flush_pending_init_acks();
// CHUNK_READY for the chunk to the peer: the chunk's group and owner, both 0 for a chunk not loaded.
void send_server_event_chunk_ready(chunk_key key, ENetPeer* peer);

// Empties both queues (start-up, the world's reset).
void reset_pending_chunk_snapshots();
