#pragma once

// Typed block getters: for every block kind, from a chunk (any tile of it and an id), from a tile (the block
// occupying it) and from anywhere (an id through the world's block index), each as a `_raw` getter that
// also returns destroyed blocks and a plain twin that hides them. One rule per scope, the kind named as its
// argument: `get_kind_from_chunk<Bed>(tile, id)`, `get_kind_globally_raw<Wall>(id)`.
//
// The result points into a chunk's block storage and stays valid until that block is removed or the
// chunk's storage is reset: callers keep a block's id, not the pointer, beyond the frame stage. The getters
// only read, so the chunk-group threads call them while they step, under the storage's rule that nothing
// adds or removes blocks meanwhile.

#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"

// The block, or null when its state carries DESTROYED; BUILDING and other bits hide nothing.
template <Block_Kind Kind>
Kind* hide_destroyed_block(Kind* block) {
    if (!block) return nullptr;
    u8 state = static_cast<u8>(family_base<Block>(*block).state);
    return (state & static_cast<u8>(BLOCK_STATE::DESTROYED)) ? nullptr : block;
}

// The block of this kind with that id in the chunk that holds the tile; the block may stand on any tile of
// that chunk.
template <Block_Kind Kind>
Kind* get_kind_from_chunk_raw(world_tile tile, block_id id) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) return nullptr;
    return find_in_storage_by_id<Kind>(&chunk->blocks, id);
}

// The block occupying the tile when it is of this kind; a block of another kind there gives null, and no
// other block is searched for.
template <Block_Kind Kind>
Kind* get_kind_from_pos_raw(world_tile tile) {
    Block* block = get_block_from_pos_raw(tile);
    if (!block || block->block_type != type_of<Kind>()) return nullptr;
    return block_as<Kind>(block);
}

// The block of this kind with that id wherever it stands. Id 0 is never indexed, so it finds nothing.
template <Block_Kind Kind>
Kind* get_kind_globally_raw(block_id id) {
    chunk_key key;
    if (!find_block_chunk_key(id, &key)) return nullptr;
    Chunk* chunk = get_chunk(key);
    if (!chunk) return nullptr;
    return find_in_storage_by_id<Kind>(&chunk->blocks, id);
}

template <Block_Kind Kind>
Kind* get_kind_from_chunk(world_tile tile, block_id id) {
    return hide_destroyed_block(get_kind_from_chunk_raw<Kind>(tile, id));
}

template <Block_Kind Kind>
Kind* get_kind_from_pos(world_tile tile) {
    return hide_destroyed_block(get_kind_from_pos_raw<Kind>(tile));
}

template <Block_Kind Kind>
Kind* get_kind_globally(block_id id) {
    return hide_destroyed_block(get_kind_globally_raw<Kind>(id));
}
