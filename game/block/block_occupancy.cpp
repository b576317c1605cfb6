/*
 * Sets and clears the occupancy cells of a chunk, where 0 means a free tile. Reserving and
 * releasing translate the id in the same way, so a block with id 0 finds its own marker again.
 */
#include "game/block/block_occupancy.h"

namespace {

bool chunk_holds_tile(const Chunk* chunk, world_tile tile) {
    return vec2l_equals(world_tile_to_chunk_key(tile), chunk->key);
}

}  // namespace

block_id block_occupant_value(block_id id) { return id == 0 ? BLOCK_OCCUPANT_RESERVED : id; }

bool reserve_block_tile(Chunk* chunk, world_tile tile, block_id id) {
    // The cell index comes from the tile alone, so a tile of another chunk has to be refused
    // first.
    if (!chunk_holds_tile(chunk, tile)) return false;
    block_id& cell = chunk->block_occupants[chunk_tile_index(tile)];
    if (cell != 0) return false;
    cell = block_occupant_value(id);
    return true;
}

bool release_block_tile(Chunk* chunk, world_tile tile, block_id id) {
    if (!chunk_holds_tile(chunk, tile)) return false;
    block_id& cell = chunk->block_occupants[chunk_tile_index(tile)];
    if (cell != block_occupant_value(id)) return false;
    cell = 0;
    return true;
}
