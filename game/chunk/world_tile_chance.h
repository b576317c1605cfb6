#pragma once

// The per-tile chances of generated content: a hash of the world seed, the chance index and the tile, so
// the same tile always draws the same chance. Indexes: 1 Tree, 2 Bush, 3 Cow, 4 Pig, 5 IronOre.
//
// Threads: the seeds are filled once by `init_world_tile_chance` on the main thread at start-up, before any
// generation worker starts, and only read afterwards, from any thread.

#include "engine/math/vec2l.h"

#include <array>

inline constexpr s64 WORLD_TILE_CHANCE_TREE = 1;
inline constexpr s64 WORLD_TILE_CHANCE_BUSH = 2;
inline constexpr s64 WORLD_TILE_CHANCE_COW = 3;
inline constexpr s64 WORLD_TILE_CHANCE_PIG = 4;
inline constexpr s64 WORLD_TILE_CHANCE_IRONORE = 5;
inline constexpr s64 WORLD_TILE_CHANCE_COUNT = 5;

// Index k in 1..5 holds the seed of chance k; index 0 is never used and stays 0.
extern std::array<u64, WORLD_TILE_CHANCE_COUNT + 1> world_tile_chance_seeds;

// seeds[k] = FNV-1a-64 of the world seed then k, each a little-endian u64.
void init_world_tile_chance();

// A multiple of 2^-24 in [0, 1): the low 24 bits of FNV-1a-64 over the tile's x then y (little-endian s64),
// started from the index's seed. An index outside 1..5 stops the process.
f32 world_tile_chance(world_tile tile, s64 index);
