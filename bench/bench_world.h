#pragma once

// The world the fobble benchmarks stand their fobbles in: groups of square blocks of READY grass chunks side
// by side, and fobbles spread over a group's chunks, n-th fobble in the n-th chunk round the group, at tiles
// that differ between neighbours, so that no two of them share a place and every chunk gets its share.
// A `Test_World` must have been started.

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "tests/support/test_world.h"

#include <cstdlib>
#include <vector>

// `groups` new groups, each `side` × `side` chunks, the g-th beginning at chunk column g × `side`.
inline std::vector<ChunkGroup*> add_grass_groups(s64 groups, s64 side) {
    std::vector<ChunkGroup*> made;
    for (s64 g = 0; g < groups; ++g) {
        ChunkGroup* group = activate_new_group();
        for (s64 c = 0; c < side * side; ++c) {
            Chunk* chunk = init_chunk(chunk_key(g * side + c % side, c / side));
            if (!chunk) std::abort();
            chunk->tiles.fill(TILE_TYPE::GRASS);
            chunk->generation_state = ChunkGenerationState::READY;
            chunk->group = group;
            chunk->chunk_group = group->id;
            group->chunks.push_back(chunk->key);
        }
        made.push_back(group);
    }
    return made;
}

// The n-th fobble of the benchmark (entity id 10 + n), alive, at full health, owned by `owner`, stored in
// `group` and registered there.
inline Fobble* add_bench_fobble(ChunkGroup* group, s64 n, player_id owner) {
    Fobble fobble{};
    fobble.entity.id = static_cast<entity_id>(10 + n);
    fobble.entity.owner_id = owner;
    fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
    fobble.entity.health = 100;
    const chunk_key home = group->chunks[static_cast<std::size_t>(n) % group->chunks.size()];
    fobble.entity.p = tile_to_world_center(world_tile(home.x * 32 + n % 32, home.y * 32 + (n / 32) % 32));
    entity_storage_add(&group->entities, fobble);
    register_entity_in_group(fobble.entity.id, group);
    Fobble* stored = get_fobble(fobble.entity.id);
    if (!stored) std::abort();
    return stored;
}
