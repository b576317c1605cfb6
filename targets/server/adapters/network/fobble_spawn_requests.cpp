#include "targets/server/adapters/network/fobble_spawn_requests.h"

#include "game/chunk/tilemap.h"
#include "game/simulation/authoritative_submit.h"
#include "targets/server/adapters/world/player_bootstrap.h"

Fobble_Spawn_Submit submit_spawn_fobble(player_id actor, world_tile cursor) {
    Fobble_Spawn_Submit result;
    result.spawn = cursor;
    world_tile tile = cursor;
    // The walk rule holds only on loaded, READY chunks, so this one test covers all three conditions.
    if (!is_traversable(cursor)) {
        const Spawn_Tile_Search search = find_player_spawn_tile(actor);
        if (!search.found) return result;
        tile = search.tile;
    }
    if (!submit_spawn_entity(actor, ENTITY_TYPE::FOBBLE, tile)) return result;
    result.queued = true;
    result.spawn = tile;
    return result;
}
