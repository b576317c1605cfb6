/*
 * Answers a debug request with a snapshot of the loaded world. The handler reads two corner tiles
 * and an owner, has the builder fill one snapshot by value, and sends it back to the asking peer.
 * Wheat, exchanges and fobbles are chosen by the rectangle between the corners, item stacks by
 * their owner alone, wherever they lie. Each list has its own cap, and matches past it are left
 * out, so a count equal to its cap can mean that more matched.
 */
#include "targets/server/adapters/network/debug_game_state_query.h"

#include "engine/wire/packet_type.h"
#include "engine/wire/wire_rule.h"
#include "game/object/records/block_kinds.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/exchange.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item_stack.h"
#include "game/object/kind_storage.h"
#include "game/object/type_info.h"
#include "engine/platform/clock.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/replication/packet_senders.h"

#include <algorithm>
#include <cstring>

namespace {

// Bounds are inclusive on all four sides, so a rectangle whose corners are the same tile still
// holds that one tile.
struct Tile_Rect {
    s64 min_x, min_y, max_x, max_y;
    bool holds(world_tile tile) const { return tile.x >= min_x && tile.x <= max_x && tile.y >= min_y && tile.y <= max_y; }
};

// The state is tested as a set of bits: a block with other bits set beside DESTROYED still counts
// as destroyed, which a plain comparison would miss.
bool block_destroyed(const Block& block) {
    return (static_cast<u8>(block.state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) != 0;
}

bool stack_destroyed(const ItemStack& stack) {
    return (static_cast<u8>(stack.state) & static_cast<u8>(ITEM_STATE::DESTROYED)) != 0;
}

// Writes no terminator and leaves `out` untouched for a null kind, so the caller must pass a
// zeroed buffer. Longer names are cut to DEBUG_ITEM_NAME_BYTES - 1 bytes.
void copy_item_name(char (&out)[DEBUG_ITEM_NAME_BYTES], const TypeInfo* kind) {
    if (!kind) return;
    // The last byte stays zero: a client reads the name as a terminated text.
    std::size_t length = std::min(kind->name.size(), static_cast<std::size_t>(DEBUG_ITEM_NAME_BYTES - 1));
    std::memcpy(out, kind->name.data(), length);
}

}  // namespace

DebugGameStateSnapshot build_debug_game_state_snapshot(world_tile corner_a, world_tile corner_b, player_id owner) {
    // The corners may come in any order: (5,2) and (3,8) give x 3 to 5 and y 2 to 8, which is 21
    // tiles.
    const Tile_Rect rect{std::min(corner_a.x, corner_b.x), std::min(corner_a.y, corner_b.y),
                         std::max(corner_a.x, corner_b.x), std::max(corner_a.y, corner_b.y)};
    // The zeroing matters: the counts below start from it, and the item names get their
    // terminating zero from it.
    DebugGameStateSnapshot snapshot{};

    for_each_loaded_chunk([&](Chunk& chunk) {
        bucket_array_for_each(&kind_array<Wheat>(&chunk.blocks), [&](const Wheat& wheat) {
            if (block_destroyed(wheat.block) || !rect.holds(wheat.block.pos)) return;
            // Leaves only this call of the callback; the walk goes on, and later matches end here
            // too.
            if (snapshot.wheat_count >= DEBUG_SNAPSHOT_WHEATS) return;
            snapshot.wheats[snapshot.wheat_count++] = {wheat.block.pos.x, wheat.block.pos.y, static_cast<s64>(wheat.wheatstate)};
        });
        bucket_array_for_each(&kind_array<Exchange>(&chunk.blocks), [&](const Exchange& exchange) {
            if (block_destroyed(exchange.block) || !rect.holds(exchange.block.pos)) return;
            if (snapshot.exchange_count >= DEBUG_SNAPSHOT_EXCHANGES) return;
            snapshot.exchanges[snapshot.exchange_count++] = {exchange.block.id, exchange.block.pos.x, exchange.block.pos.y};
        });
    });

    for (ChunkGroup* group : world_tilemap.active_groups) {
        for (const ItemStack& stack : group->item_pool.stacks) {
            if (stack_destroyed(stack) || stack.owner_id != owner) continue;
            // Ends this group's stacks only; in each later group the first matching stack stops
            // the loop again.
            if (snapshot.item_count >= DEBUG_SNAPSHOT_ITEMS) break;
            DebugItemEntry& entry = snapshot.items[snapshot.item_count++];
            entry.owner_id = stack.owner_id;
            entry.count = stack.count;
            copy_item_name(entry.item_name, stack.item_type);
        }
    }

    for (ChunkGroup* group : world_tilemap.active_groups) {
        bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](const Fobble& fobble) {
            if (!rect.holds(world_to_tile(fobble.entity.p))) return;
            if (snapshot.fobble_count >= DEBUG_SNAPSHOT_FOBBLES) return;
            snapshot.fobbles[snapshot.fobble_count++] = {fobble.entity.id, static_cast<s64>(fobble.state)};
        });
    }
    return snapshot;
}

void handle_debug_query_game_state(ENetPeer* peer, Packet& reader) {
    world_tile corner_a;
    world_tile corner_b;
    player_id owner = 0;
    packet_read(reader, corner_a);
    packet_read(reader, corner_b);
    packet_read(reader, owner);
    // One check covers all three reads, and it must come before the corners are used, since they
    // have no initial value of their own.
    if (reader.failed) {
        // Counted like any unreadable packet, so a flood of them closes the connection; the command stage
        // writes the line. No reply: a client learns nothing from an answer to bytes it did not mean.
        note_client_refusal(peer, CLIENT_REFUSAL::MALFORMED_PACKET, clock_seconds());
        return;
    }

    // The packet lives in the frame's storage; the send copies it.
    Packet packet;
    packet_write(packet, PACKET_TYPE::DEBUG_GAME_STATE_SNAPSHOT);
    packet_write(packet, build_debug_game_state_snapshot(corner_a, corner_b, owner));
    server_send_packet(peer, &packet, 0);
}
