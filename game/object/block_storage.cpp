/*
 * Binds the generic kind storage rules to a chunk's blocks; the tile lookup compares stored
 * positions block by block, without consulting the occupancy grid.
 */
#include "game/object/block_storage.h"

void reset_block_storage(BlockStorage* storage) { kind_storage_reset(storage); }

Block* block_storage_find(const BlockStorage* storage, block_id id) { return kind_storage_find(storage, id); }

Block* find_block_in_storage_by_pos(const BlockStorage* storage, world_tile tile) {
    return kind_storage_find_first(storage, [tile](const Block& block) { return vec2l_equals(block.pos, tile); });
}
