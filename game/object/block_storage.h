#pragma once

// A chunk's blocks: one bucket array per block kind and a running count, made by the storage rule from the
// block kind list. Scans walk the kinds in BLOCK_TYPE code order, in each array the buckets in creation
// order and the occupied slots in slot order, and return the first match; none looks at a block's state,
// so destroyed and unfinished blocks are found like any other.
//
// Threads: the main thread adds, removes and resets while the chunk groups are parked; a chunk-generation
// worker adds the id-0 blocks of the chunk it generates, which nothing else touches meanwhile. The
// chunk-group threads only scan and change stored blocks in place.

#include "engine/math/vec2l.h"
#include "game/object/records/block_kinds.h"
#include "game/object/records/workshop.h"
#include "game/object/records/exchange.h"
#include "game/object/kind_storage.h"
#include "game/object/kinds.h"

using BlockStorage = Kind_Storage<Block, Block_Kinds>;

template <class Kind>
concept Block_Kind = Kind_Of<Kind, Block_Kinds>;

// Copies the block into its kind's array; always true. The caller finds the stored copy again by id.
template <Block_Kind Kind>
bool block_storage_add(BlockStorage* storage, const Kind& block) {
    return kind_storage_add(storage, block);
}

// Every bucket released, then `count` 0. Neither the occupancy grid nor the block index is touched.
void reset_block_storage(BlockStorage* storage);

// The first block with that id over all kinds, or null. Every id takes part, 0 included.
Block* block_storage_find(const BlockStorage* storage, block_id id);

// The first block of one kind with that id, or null.
template <Block_Kind Kind>
Kind* find_in_storage_by_id(const BlockStorage* storage, block_id id) {
    return kind_storage_find<Kind>(storage, id);
}

// The first block standing on the tile over all kinds, or null.
Block* find_block_in_storage_by_pos(const BlockStorage* storage, world_tile tile);

// From a pointer to a stored block's `Block` back to its record, once its kind is known.
template <Block_Kind Kind>
Kind* block_as(Block* block) {
    static_assert(begins_with_family_base<Kind, Block>(), "a block kind must begin with its Block");
    return reinterpret_cast<Kind*>(block);
}
