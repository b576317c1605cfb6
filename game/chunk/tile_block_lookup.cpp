/*
 * Finds blocks by id, by tile or by both, resolving the chunk first and then searching its block
 * storage. Each plain getter runs its raw twin and filters the result, so the two differ only for
 * destroyed blocks.
 */
#include "game/chunk/tile_block_lookup.h"

#include "game/chunk/block_occupancy.h"
#include "game/chunk/tilemap.h"

namespace {

Block* hide_destroyed(Block* block) {
    if (!block) return nullptr;
    // Tested as a bit, so a block carrying DESTROYED beside other state bits is hidden too.
    return (static_cast<u8>(block->state) & static_cast<u8>(BLOCK_STATE::DESTROYED)) ? nullptr : block;
}

}  // namespace

Block* get_block_from_chunk_raw(world_tile tile, block_id id) {
    Chunk* chunk = get_chunk(tile);
    return chunk ? block_storage_find(&chunk->blocks, id) : nullptr;
}

Block* get_block_from_chunk(world_tile tile, block_id id) { return hide_destroyed(get_block_from_chunk_raw(tile, id)); }

Block* get_block_raw(block_id id) {
    chunk_key key;
    if (!find_block_chunk_key(id, &key)) return nullptr;
    Chunk* chunk = get_chunk(key);
    return chunk ? block_storage_find(&chunk->blocks, id) : nullptr;
}

Block* get_block(block_id id) { return hide_destroyed(get_block_raw(id)); }

Block* get_block_from_pos_raw(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) return nullptr;
    const block_id occupant = get_block_occupant_id(chunk, tile);
    if (occupant == 0) return nullptr;
    // The marker is never a stored id, so only a search by position can find this block.
    if (occupant == BLOCK_OCCUPANT_RESERVED) return find_block_in_storage_by_pos(&chunk->blocks, tile);
    return block_storage_find(&chunk->blocks, occupant);
}

Block* get_block_from_pos(world_tile tile) { return hide_destroyed(get_block_from_pos_raw(tile)); }
