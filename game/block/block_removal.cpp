#include "game/block/block_removal.h"

#include "definitions/logger.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/chunk_block_changes.h"
#include "game/chunk/tilemap.h"

namespace {

// A stored block always holds its tile's cell; a block without one means the grid and the storage have
// drifted apart, and nothing found through either can be trusted any more.
void release_removed_block_tile(Chunk* chunk, const Block& block) {
    if (!release_block_tile(chunk, block.pos, block.id)) fatal_assertion("missing occupancy while removing block");
}

}  // namespace

bool remove_block_from_world(world_tile tile, block_id id) {
    Chunk* chunk = get_chunk(tile);
    if (!chunk) return false;
    bool removed = kind_storage_remove(&chunk->blocks, id, [chunk](const Block& block) {
        // The place is freed for the next block of the kind, which must not inherit the membership.
        leave_acting_blocks(chunk, const_cast<Block*>(&block));
        release_removed_block_tile(chunk, block);
    });
    if (!removed) return false;
    note_chunk_blocks_changed(chunk);
    if (id != 0) unregister_block_chunk(id);
    return true;
}

void destroy_block_from_chunk(world_tile tile, block_id id) { remove_block_from_world(tile, id); }

bool remove_block_from_world_at(Chunk* chunk, const TypeInfo* kind, u32 bucket, u32 slot) {
    if (!chunk) return false;
    return for_each_type_until(Block_Kinds{}, [&]<class Kind>() {
        if (kind != type_of<Kind>()) return false;
        Bucket_Array<Kind>& array = kind_array<Kind>(&chunk->blocks);
        Kind* record = bucket_array_at(&array, bucket, slot);
        if (!record) return false;
        const Block& block = family_base<Block>(*record);
        const block_id id = block.id;
        leave_acting_blocks(chunk, const_cast<Block*>(&block));
        release_removed_block_tile(chunk, block);
        bucket_array_remove(&array, bucket, slot);
        note_chunk_blocks_changed(chunk);
        if (chunk->blocks.count > 0) chunk->blocks.count -= 1;
        if (id != 0) unregister_block_chunk(id);
        return true;
    });
}
