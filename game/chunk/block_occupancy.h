#pragma once

// Blocks entering and leaving a chunk's tiles. Each tile holds at most one block: its occupancy cell holds
// the block's id, or the reservation marker for a block without an id (every procedure here takes id 0 to
// mean the marker). Insertion keeps the block storage's invariants (one block per tile, non-zero ids unique
// in the world) that the storage itself never checks. Nothing here records a change or takes a lock.
//
// Threads: the main thread, while the chunk groups are parked; a chunk-generation worker inserts id-0
// blocks into the chunk it generates, which touches neither another chunk nor the block index. A group
// thread that would change a cell stops the process (`require_off_group_threads`): walkers and path
// searches of every group read the cells without a lock.

#include "definitions/logger.h"
#include "game/chunk/chunk.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"

#include <type_traits>

// The cell value a block of that id occupies: its id, or the reservation marker for id 0.
block_id block_occupant_value(block_id id);

// The chunk-local index y * 32 + x of the tile; no range or chunk test.
s64 block_occupancy_index(world_tile tile);

// The tile's cell; 0 when the chunk is null or the tile lies in another chunk.
block_id get_block_occupant_id(const Chunk* chunk, world_tile tile);
// The cell is not free (a reservation marker counts as occupied).
bool block_tile_is_occupied(const Chunk* chunk, world_tile tile);

// Marks the tile as the block's; false, with nothing changed, when the chunk is null, the tile lies outside
// it or the cell is not free (not even the same id overwrites a cell).
bool reserve_block_tile(Chunk* chunk, world_tile tile, block_id id);
// Swaps the cell from `old_id` to `new_id`; false, with nothing changed, when it holds anything else.
bool replace_block_tile_reservation(Chunk* chunk, world_tile tile, block_id old_id, block_id new_id);
// Frees the tile when its cell holds the block; false, with nothing changed, otherwise.
bool release_block_tile(Chunk* chunk, world_tile tile, block_id id);

// The chunk exists, holds the tile, and the cell is free; terrain and generation state are not looked at.
bool can_place_block(const Chunk* chunk, world_tile tile);
// Also: the chunk is READY and the tile is GRASS. The tile form looks at the loaded chunk holding it.
bool can_place_block_at(const Chunk* chunk, world_tile tile);
bool can_place_block_at(world_tile tile);

// Refuses a missing chunk, a block outside the chunk, the id with all bits set, a non-zero id already in
// the block index and a taken tile; otherwise reserves the tile, stores the block and enters a non-zero id
// in the block index. A storage that refuses the block has its reservation rolled back; a rollback that
// fails stops the process.
template <Block_Kind Kind>
bool insert_block_into_world_storage(Chunk* chunk, const Kind& block) {
    if (!chunk) return false;
    const Block& header = family_base<Block>(block);
    if (!vec2l_equals(world_tile_to_chunk_key(header.pos), chunk->key)) return false;
    if (header.id == BLOCK_OCCUPANT_RESERVED) return false;
    chunk_key indexed;
    if (header.id != 0 && find_block_chunk_key(header.id, &indexed)) return false;
    if (!reserve_block_tile(chunk, header.pos, header.id)) return false;
    if (!block_storage_add(&chunk->blocks, block)) {
        if (!release_block_tile(chunk, header.pos, header.id))
            fatal_assertion("failed to roll back occupancy for block id=% pos=%", header.id, header.pos);
        return false;
    }
    if (header.id != 0) register_block_chunk(header.id, chunk->key);
    if constexpr (std::is_same_v<Kind, Workshop>) note_workshop_chunk(chunk);
    // A generation worker fills a chunk that is not READY yet; the chunk is looked at whole when it becomes
    // READY, so only a block added to a READY chunk is news to the indexes over the world's blocks.
    if (chunk->generation_state == ChunkGenerationState::READY) note_chunk_blocks_changed(chunk);
    return true;
}

// Drops every stored block's id (destroyed or not), kinds in BLOCK_TYPE order, from the block index.
// Storage and occupancy are left to the chunk's teardown. Nothing for null.
void clear_chunk_block_world_indices(Chunk* chunk);
