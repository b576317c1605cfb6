#include "game/chunk/tile_block_lookup.h"

#include "game/chunk/tilemap.h"

Block* get_block_from_pos_raw(world_tile tile) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) return nullptr;
    block_id occupant = chunk->block_occupants[chunk_tile_index(tile)];
    if (occupant == 0) return nullptr;
    if (occupant == BLOCK_OCCUPANT_RESERVED) return find_block_in_storage_by_pos(&chunk->blocks, tile);
    return block_storage_find(&chunk->blocks, occupant);
}
