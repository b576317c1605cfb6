#pragma once

// Blocks entering and leaving a chunk's tiles. Each tile holds at most one block: its occupancy cell holds
// the block's id, or the reservation marker for a block without an id. Insertion keeps the block storage's
// invariants (one block per tile, non-zero ids unique in the world) that the storage itself never checks.
//
// Threads: the main thread, while the chunk groups are parked; a chunk-generation worker inserts id-0
// blocks into the chunk it generates, which touches neither another chunk nor the block index.

#include "game/chunk/chunk.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"

// The cell value a block of that id occupies: its id, or the reservation marker for id 0.
block_id block_occupant_value(block_id id);

// Marks the tile as the block's; false, with nothing changed, when the tile lies outside the chunk or is
// taken.
bool reserve_block_tile(Chunk* chunk, world_tile tile, block_id id);

// Frees the tile when its cell holds the block; false, with nothing changed, when the tile lies outside the
// chunk or its cell holds anything else.
bool release_block_tile(Chunk* chunk, world_tile tile, block_id id);

// Refuses a missing chunk, a block outside the chunk, the id with all bits set, a non-zero id already in
// the block index and a taken tile; otherwise reserves the tile, stores the block and enters a non-zero id
// in the block index.
template <Block_Kind Kind>
bool insert_block_into_world_storage(Chunk* chunk, const Kind& block) {
    if (!chunk) return false;
    const Block& header = family_base<Block>(block);
    if (!vec2l_equals(world_tile_to_chunk_key(header.pos), chunk->key)) return false;
    if (header.id == BLOCK_OCCUPANT_RESERVED) return false;
    chunk_key indexed;
    if (header.id != 0 && find_block_chunk_key(header.id, &indexed)) return false;
    if (!reserve_block_tile(chunk, header.pos, header.id)) return false;
    block_storage_add(&chunk->blocks, block);
    if (header.id != 0) register_block_chunk(header.id, chunk->key);
    return true;
}
