#include "game/object/block_removal.h"

#include "definitions/logger.h"
#include "game/block/block_occupancy.h"
#include "game/chunk/tilemap.h"

bool remove_block_from_world(world_tile tile, block_id id) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) return false;
    bool removed = kind_storage_remove(&chunk->blocks, id, [chunk](const Block& block) {
        // A stored block always holds its tile's cell; a block without one means the grid and the storage
        // have drifted apart, and nothing found through either can be trusted any more.
        if (!release_block_tile(chunk, block.pos, block.id)) fatal_assertion("missing occupancy while removing block");
    });
    if (!removed) return false;
    if (id != 0) unregister_block_chunk(id);
    return true;
}

void destroy_block_from_chunk(world_tile tile, block_id id) { remove_block_from_world(tile, id); }
