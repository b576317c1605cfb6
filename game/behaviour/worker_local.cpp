/*
 * Compares chunk group ids to tell whether work on a tile stays within one group. The fobble's
 * side comes from the creature index, while a tile's side comes from its loaded chunk.
 */
#include "game/behaviour/worker_local.h"

#include "game/chunk/tilemap.h"
#include "game/object/records/fobble.h"

#include <array>

bool walk_interaction_target_is_worker_local(const Fobble* fobble, world_tile tile) {
    if (!fobble) return false;
    const ChunkGroup* group = get_chunk_group(tile);
    if (!group) return false;
    chunk_group_id registered = 0;
    // The index decides here, not the fobble's position, so a missing entry is a plain false.
    if (!find_entity_chunk_group_id(fobble->entity.id, &registered)) return false;
    return registered == group->id;
}

Worker_Local_Tile find_worker_local_adjacent_traversable_tile(world_tile tile) {
    const ChunkGroup* group = get_chunk_group(tile);
    if (!group) return {};
    constexpr std::array<vec2l, 4> offsets{{{1, 0}, {-1, 0}, {0, 1}, {0, -1}}};
    for (const vec2l& offset : offsets) {
        const world_tile next{tile.x + offset.x, tile.y + offset.y};
        const ChunkGroup* next_group = get_chunk_group(next);
        // An unloaded neighbour has no group and is skipped before its id is read.
        if (next_group && next_group->id == group->id && is_traversable(next)) return {next, true};
    }
    return {};
}
