#include "targets/server/adapters/replication/chunk_snapshots.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/metrics.h"
#include "engine/platform/clock.h"
#include "game/chunk/chunk_group.h"
#include "game/chunk/tilemap.h"
#include "game/item/item_store.h"
#include "game/object/block_storage.h"
#include "game/player/authoritative_players.h"
#include "targets/server/adapters/replication/entity_replication.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/client_send_queue.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/runtime_state.h"

#include <algorithm>

std::vector<PendingChunkSnapshot> pending_chunk_snapshots;
std::vector<PendingInitChunkAck> pending_init_acks;
player_id last_served_snapshot_player = 0;

namespace {

// Points the thread's snapshot counters at a snapshot's own for the life of this value and restores the
// caller's afterwards, so that the snapshot counts exactly its own sends.
class Snapshot_Counting {
public:
    explicit Snapshot_Counting(Chunk_Snapshot_Counts& counts)
        : context_(context()), packets_(context_.chunk_snapshot_packet_count), bytes_(context_.chunk_snapshot_byte_count) {
        context_.chunk_snapshot_packet_count = &counts.packets;
        context_.chunk_snapshot_byte_count = &counts.bytes;
    }
    ~Snapshot_Counting() {
        context_.chunk_snapshot_packet_count = packets_;
        context_.chunk_snapshot_byte_count = bytes_;
    }
    Snapshot_Counting(const Snapshot_Counting&) = delete;
    Snapshot_Counting& operator=(const Snapshot_Counting&) = delete;

private:
    Context& context_;
    s64* packets_;
    s64* bytes_;
};

bool same_key(chunk_key a, chunk_key b) { return a.x == b.x && a.y == b.y; }

// The bound peer of a player that exists; whether it is logged in is not asked.
ENetPeer* player_peer(player_id id) { return get_player(id) ? server_player_session_peer(id) : nullptr; }

// The creature, then each live stack it carries, in slot order.
template <Entity_Kind Kind>
void send_entity_snapshot(const Kind& creature, ENetPeer* peer) {
    send_replication_init_entity(creature, peer);
    for (const ItemSlot& slot : family_base<Entity>(creature).item_slots.slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack && !item_state_has(stack->state, ITEM_STATE::DESTROYED)) send_replication_init_item(stack, peer);
    }
}

// The ground under a block. Nearly every block stands in the chunk being sent, whose tiles are at hand;
// only a block outside it costs the lookup through the chunk table (and its line when that chunk is gone).
TILE_TYPE tile_under(const Chunk* chunk, world_tile pos) {
    ChunkTile place = world_tile_to_chunk_tile(pos);
    if (same_key(place.key, chunk->key)) return get_chunk_tile(chunk, place.local);
    return get_tile(pos);
}

template <Block_Kind Kind>
void append_init_block_to_batch(const Chunk* chunk, Packet& batch, ENetPeer* peer, s64& count, const Kind& block) {
    if (count >= CHUNK_SNAPSHOT_BLOCKS_PER_BATCH) send_init_block_batch(batch, peer, count);
    if (batch.count == 0) packet_begin_replication(batch, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
    packet_write(batch, block_type_code(type_of<Kind>()));
    packet_write(batch, block);
    count += 1;
    // A block on water or in a chunk not loaded is a fault of the world, not of the snapshot: it is named
    // and still sent, so that the client's view matches the server's.
    const Block& base = family_base<Block>(block);
    TILE_TYPE tile = tile_under(chunk, base.pos);
    if (tile == TILE_TYPE::NONE) {
        log(LOG_ERROR, LOG_TOPIC_NETWORK, "append_init_block: missing chunk for block id=% type=% pos=%", base.id,
            type_of<Kind>()->name, base.pos);
    } else if (tile == TILE_TYPE::WATER) {
        log(LOG_ERROR, LOG_TOPIC_NETWORK, "Sending a block on a water tile.");
    }
}

// The stacks lying in the chunk's stockpiles and workshop stores: their live changes go to the chunk's
// subscribers (by the tile of their slot), so a later subscriber is shown them the same way. Exchange
// custody is its owner's alone and carried stacks come with their creature.
bool shown_with_the_chunk(OWNER_KIND kind) { return kind == OWNER_KIND::STOCKPILE || kind == OWNER_KIND::WORKSHOP; }

void send_stored_stack_snapshots(const ChunkGroup& group, chunk_key key, ENetPeer* peer) {
    const ItemPool& pool = group.item_pool;
    for (std::size_t i = 0; i < pool.stacks.size() && i < pool.placements.size(); ++i) {
        if (!shown_with_the_chunk(pool.placements[i].owner.kind)) continue;
        const ItemStack& stack = pool.stacks[i];
        if (item_state_has(stack.state, ITEM_STATE::DESTROYED)) continue;
        world_tile tile;
        if (!get_item_pos_raw(stack.id, &tile) || !same_key(world_tile_to_chunk_key(tile), key)) continue;
        send_replication_init_item(&stack, peer);
    }
}

bool block_is_destroyed(const Block& block) {
    return (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
}

}  // namespace

void queue_chunk_snapshot(const Chunk* chunk, player_id player) {
    if (!chunk) return;
    // One pending snapshot per player and chunk: a second request before the first leaves would send the
    // same content again and hold every other player's chunks back behind it.
    const bool pending = std::any_of(pending_chunk_snapshots.begin(), pending_chunk_snapshots.end(), [&](const PendingChunkSnapshot& entry) {
        return entry.player_id == player && same_key(entry.chunk_key, chunk->key);
    });
    if (pending) return;
    f64 now = clock_seconds();
    pending_chunk_snapshots.push_back({chunk->key, player, now});
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF, "chunk.timeline server_snapshot_queued key=% player=% frame=% queue_depth=%", chunk->key,
        player, server_runtime_state.frame_counter, pending_chunk_snapshots.size());
}

std::size_t next_chunk_snapshot_position() {
    if (pending_chunk_snapshots.empty()) return 0;
    // The players take turns: the next one after the last served, by id, wrapping round; within a player,
    // oldest first. A player with many chunks waiting cannot hold another's home chunk back.
    // A player whose client has not yet taken what it was sent waits: its snapshots would only wait behind
    // that, and the chunk is read afresh when its turn comes.
    const std::size_t none = pending_chunk_snapshots.size();
    std::size_t after = none;
    std::size_t lowest = none;
    for (std::size_t i = 0; i < pending_chunk_snapshots.size(); ++i) {
        const player_id id = pending_chunk_snapshots[i].player_id;
        if (client_send_queue_behind(player_peer(id))) continue;
        if (lowest == none || id < pending_chunk_snapshots[lowest].player_id) lowest = i;
        if (id > last_served_snapshot_player && (after == none || id < pending_chunk_snapshots[after].player_id)) after = i;
    }
    return after < none ? after : lowest;
}

void flush_pending_chunk_snapshots() {
    for (std::size_t sent = 0; sent < CHUNK_SNAPSHOTS_PER_FRAME && !pending_chunk_snapshots.empty(); ++sent) {
        const std::size_t position = next_chunk_snapshot_position();
        if (position == pending_chunk_snapshots.size()) break;
        const PendingChunkSnapshot entry = pending_chunk_snapshots[position];
        pending_chunk_snapshots.erase(pending_chunk_snapshots.begin() + static_cast<std::ptrdiff_t>(position));
        last_served_snapshot_player = entry.player_id;
        ENetPeer* peer = player_peer(entry.player_id);
        const Chunk* chunk = peer ? get_chunk(entry.chunk_key) : nullptr;
        if (chunk) {
            f64 t1 = clock_seconds();
            Chunk_Snapshot_Counts counts = send_chunk_snapshot(chunk, peer);
            f64 t2 = clock_seconds();
            log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF,
                "chunk.timeline server_snapshot_sent key=% player=% frame=% queue_ms=% send_ms=% packets=% bytes=% remaining=%",
                entry.chunk_key, entry.player_id, server_runtime_state.frame_counter,
                perf_format_ms(perf_elapsed_ms_between(entry.queued_at, t1)), perf_format_ms(perf_elapsed_ms_between(t1, t2)),
                counts.packets, counts.bytes, pending_chunk_snapshots.size());
        }
        queue_rpc_init_chunk_ack(entry.chunk_key, entry.player_id, entry.queued_at);
    }
}

Chunk_Snapshot_Counts send_chunk_snapshot(const Chunk* chunk, ENetPeer* peer) {
    Chunk_Snapshot_Counts counts;
    if (!chunk || !peer) return counts;
    {
        Snapshot_Counting counting(counts);
        if (const ChunkGroup* group = chunk->group) {
            for_each_type(Entity_Kinds{}, [&]<class Kind>() {
                bucket_array_for_each(&kind_array<Kind>(&group->entities), [&](const Kind& creature) {
                    const Entity& entity = family_base<Entity>(creature);
                    if (!entity_is_destroyed(entity) && is_entity_in_chunk(&entity, chunk->key)) send_entity_snapshot(creature, peer);
                });
            });
            for (const ItemSlot& slot : group->world_item_slots.slots) {
                if (!same_key(world_tile_to_chunk_key(slot.pos), chunk->key)) continue;
                if (const ItemStack* stack = slot_get_stack(&slot)) send_replication_init_item(stack, peer);
            }
            send_stored_stack_snapshots(*group, chunk->key, peer);
        }
        if (chunk->blocks.count > 0) send_init_blocks(chunk->key, peer);
    }
    // Handed to the network now rather than at the end of the frame: a snapshot is large, and the next one
    // of this stage should not wait behind it.
    flush_client_host();
    return counts;
}

void send_init_blocks(chunk_key key, ENetPeer* peer) {
    const Chunk* chunk = get_chunk(key);
    if (!chunk) {
        log(LOG_ERROR, LOG_TOPIC_NETWORK, "Tried to replicate blocks of a non-existing chunk.");
        return;
    }
    if (chunk->blocks.count <= 0) fatal_assertion("send_init_blocks: chunk % has no blocks", key);
    Packet batch;
    s64 count = 0;
    // Code order, not the storage's own order of kinds.
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [&](const Kind& block) {
            if (!block_is_destroyed(family_base<Block>(block))) append_init_block_to_batch(chunk, batch, peer, count, block);
        });
    });
    send_init_block_batch(batch, peer, count);
}

void send_init_block_batch(Packet& batch, ENetPeer* peer, s64& count) {
    if (batch.count == 0) return;
    server_send_packet(peer, &batch, 0);
    batch = Packet{};
    count = 0;
}

void queue_rpc_init_chunk_ack(chunk_key key, player_id player, f64 snapshot_queued_at) {
    f64 now = clock_seconds();
    pending_init_acks.push_back({key, player, now + CHUNK_READY_DELAY, snapshot_queued_at, now});
}

void flush_pending_init_acks() {
    f64 now = clock_seconds();
    std::size_t position = 0;
    while (position < pending_init_acks.size()) {
        const PendingInitChunkAck entry = pending_init_acks[position];
        if (entry.ready_at > now) {
            ++position;
            continue;
        }
        if (ENetPeer* peer = player_peer(entry.player_id)) {
            send_server_event_chunk_ready(entry.chunk_key, peer);
            log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF,
                "chunk.timeline server_ready_sent key=% player=% frame=% ack_queue_ms=% snapshot_to_ack_ms=%", entry.chunk_key,
                entry.player_id, server_runtime_state.frame_counter, perf_format_ms(perf_elapsed_ms_between(entry.queued_at, now)),
                perf_format_ms(perf_elapsed_ms_between(entry.snapshot_queued_at, now)));
        }
        pending_init_acks[position] = pending_init_acks.back();
        pending_init_acks.pop_back();
    }
}

void send_server_event_chunk_ready(chunk_key key, ENetPeer* peer) {
    const Chunk* chunk = get_chunk(key);
    chunk_group_id group_id = chunk ? chunk->chunk_group : 0;
    player_id owner_id = chunk ? chunk->owner_id : 0;
    if (owner_id != 0) {
        const Player* owner = get_player(owner_id);
        log(LOG_NONE, LOG_TOPIC_NETWORK, "Sending chunk ready owner key=% owner_id=% owner_colour=% group_id=%", key, owner_id,
            owner ? owner->colour : vec3{0, 0, 0}, group_id);
    }
    Chunk_Ready_Event::send(peer, key, group_id, owner_id);
}

void reset_pending_chunk_snapshots() {
    std::vector<PendingChunkSnapshot>().swap(pending_chunk_snapshots);
    std::vector<PendingInitChunkAck>().swap(pending_init_acks);
    last_served_snapshot_player = 0;
}
