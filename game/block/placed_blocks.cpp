/*
 * Gives each placeable kind its own spawn and removal over the shared block code. Spawns go
 * straight to spawn_block_in_world, while removals pass through one template that checks the kind
 * first.
 */
#include "game/block/placed_blocks.h"

#include "game/chunk/thread_roles.h"
#include "game/chunk/block_lookups.h"
#include "game/block/block_removal.h"

namespace {

template <Requested_Block_Kind Kind>
bool remove_placed_block(world_tile tile, block_id id) {
    require_off_group_threads("placed block removal");
    // remove_block_from_world receives no kind, so the check must come before it:
    // remove_wall_from_world with a bed's id ends here.
    if (!get_kind_from_chunk_raw<Kind>(tile, id)) return false;
    return remove_block_from_world(tile, id);
}

}  // namespace

BlockSpawnResult spawn_bed(player_id owner, world_tile tile) { return spawn_block_in_world<Bed>(owner, tile); }
BlockSpawnResult spawn_wall(player_id owner, world_tile tile) { return spawn_block_in_world<Wall>(owner, tile); }
BlockSpawnResult spawn_wheat(player_id owner, world_tile tile) { return spawn_block_in_world<Wheat>(owner, tile); }

bool remove_bed_from_world(world_tile tile, block_id id) { return remove_placed_block<Bed>(tile, id); }
bool remove_wall_from_world(world_tile tile, block_id id) { return remove_placed_block<Wall>(tile, id); }
bool remove_wheat_from_world(world_tile tile, block_id id) { return remove_placed_block<Wheat>(tile, id); }
