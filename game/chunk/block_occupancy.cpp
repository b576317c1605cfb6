#include "game/chunk/block_occupancy.h"

#include "game/chunk/navigation_epoch.h"
#include "game/chunk/thread_roles.h"

namespace {

// A chunk's structure (which blocks it holds, on which tiles) is read across group borders by walkers and
// path searches without any lock, so it changes only while the groups are parked: on the main thread, or on
// a generation worker before the chunk is READY. Every change of a block's tile passes through here.
void require_structure_change_off_group_threads(const Chunk* chunk) {
    if (on_group_thread()) require_off_group_threads(tprint("changing the structure of chunk %", chunk->key));
}

bool chunk_holds_tile(const Chunk* chunk, world_tile tile) {
    return chunk && vec2l_equals(world_tile_to_chunk_key(tile), chunk->key);
}

block_id& cell_of(Chunk* chunk, world_tile tile) {
    return chunk->block_occupants[static_cast<std::size_t>(block_occupancy_index(tile))];
}

}  // namespace

block_id block_occupant_value(block_id id) { return id == 0 ? BLOCK_OCCUPANT_RESERVED : id; }

s64 block_occupancy_index(world_tile tile) { return chunk_tile_index(tile); }

block_id get_block_occupant_id(const Chunk* chunk, world_tile tile) {
    if (!chunk_holds_tile(chunk, tile)) return 0;
    return chunk->block_occupants[static_cast<std::size_t>(block_occupancy_index(tile))];
}

bool block_tile_is_occupied(const Chunk* chunk, world_tile tile) { return get_block_occupant_id(chunk, tile) != 0; }

bool reserve_block_tile(Chunk* chunk, world_tile tile, block_id id) {
    if (!chunk_holds_tile(chunk, tile)) return false;
    require_structure_change_off_group_threads(chunk);
    block_id& cell = cell_of(chunk, tile);
    if (cell != 0) return false;
    cell = block_occupant_value(id);
    advance_chunk_navigation_epoch(chunk);
    return true;
}

bool replace_block_tile_reservation(Chunk* chunk, world_tile tile, block_id old_id, block_id new_id) {
    if (!chunk_holds_tile(chunk, tile)) return false;
    require_structure_change_off_group_threads(chunk);
    block_id& cell = cell_of(chunk, tile);
    if (cell != block_occupant_value(old_id)) return false;
    cell = block_occupant_value(new_id);
    // A reservation that becomes a wheat field's id opens the tile to walkers.
    advance_chunk_navigation_epoch(chunk);
    return true;
}

bool release_block_tile(Chunk* chunk, world_tile tile, block_id id) {
    if (!chunk_holds_tile(chunk, tile)) return false;
    require_structure_change_off_group_threads(chunk);
    block_id& cell = cell_of(chunk, tile);
    if (cell != block_occupant_value(id)) return false;
    cell = 0;
    advance_chunk_navigation_epoch(chunk);
    return true;
}

bool can_place_block(const Chunk* chunk, world_tile tile) {
    return chunk_holds_tile(chunk, tile) && !block_tile_is_occupied(chunk, tile);
}

bool can_place_block_at(const Chunk* chunk, world_tile tile) {
    if (!is_chunk_ready(chunk) || !chunk_holds_tile(chunk, tile)) return false;
    if (!is_grass_tile(get_chunk_tile(chunk, world_tile_to_chunk_tile(tile).local))) return false;
    return !block_tile_is_occupied(chunk, tile);
}

bool can_place_block_at(world_tile tile) { return can_place_block_at(get_chunk(tile), tile); }

void clear_chunk_block_world_indices(Chunk* chunk) {
    if (!chunk) return;
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [](const Kind& block) {
            const block_id id = family_base<Block>(block).id;
            if (id != 0) unregister_block_chunk(id);
        });
    });
}
