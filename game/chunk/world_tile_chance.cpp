/*
 * Hashes in two stages: the world seed and chance index are folded once into a start value per
 * index, and each draw continues from there with the tile. Drawing changes no state, so the order
 * of draws does not matter.
 */
#include "game/chunk/world_tile_chance.h"

#include "definitions/logger.h"
#include "engine/math/fnv1a.h"
#include "game/world_runtime/world_runtime_binding.h"

std::array<u64, WORLD_TILE_CHANCE_COUNT + 1> world_tile_chance_seeds{};

void init_world_tile_chance() {
    const u64 seed = static_cast<u64>(world_seed());
    world_tile_chance_seeds[0] = 0;
    for (s64 k = 1; k <= WORLD_TILE_CHANCE_COUNT; k += 1)
        world_tile_chance_seeds[k] = fnv1a64_word(fnv1a64_word(FNV1A64_OFFSET_BASIS, seed), static_cast<u64>(k));
}

f32 world_tile_chance(world_tile tile, s64 index) {
    if (index < 1 || index > WORLD_TILE_CHANCE_COUNT) fatal_assertion("world tile chance index % out of range", index);
    const u64 hash = fnv1a64_word(fnv1a64_word(world_tile_chance_seeds[index], static_cast<u64>(tile.x)),
                                  static_cast<u64>(tile.y));
    // An f32 holds 24-bit integers exactly, so the largest result is 16777215 / 16777216 and does
    // not round up to 1.
    return static_cast<f32>(hash & 0xFFFFFF) / 16777216.0f;
}
