#pragma once

// Terrain: every world tile is GRASS or WATER by an octave sum of gradient noise plus a bump that lifts
// the land around the world's centre. `procedural_terrain_type` answers for any tile of the world without
// a loaded chunk; `generate_chunk` fills a chunk's tiles with the same bits, four tiles at a time, then has
// its content placed.
//
// Threads: pure but for `generate_chunk`, which writes only the chunk it is given (in GENERATING_TILES,
// seen by no other thread) and the job's creature storage; any generation worker may run it.

#include "game/chunk/chunk.h"

struct EntityStorage;

inline constexpr f32 TERRAIN_NOISE_SCALE = 1.0f / 4096.0f;  // noise units per world unit
inline constexpr f32 TERRAIN_SAMPLE_OFFSET = 0.5f;          // world units past a tile's low edge
inline constexpr s64 TERRAIN_OCTAVES = 5;
inline constexpr f32 TERRAIN_BUMP_AMPLITUDE = 0.75f;
inline constexpr f32 TERRAIN_BUMP_VARIANCE = 29127.111f;  // (512/3)^2 tiles^2

// 0.75 * exp(-d^2 / (2 * variance)), d the distance in tiles from tile (0, 0); the exponential in f64.
f32 central_mountain_bump(world_tile tile);
// The octave sum of a tile: frequencies 1, 2, 4, 8, 16 at amplitudes 1 to 1/16, summed in that order.
f32 terrain_noise(world_tile tile);
// GRASS when the octave sum plus the bump is at least 0, else WATER (NaN included).
TILE_TYPE terrain_type_from_noise(world_tile tile, f32 n);
// The generated kind of any tile, loaded or not.
TILE_TYPE procedural_terrain_type(world_tile tile);

// Fills the chunk's 1024 tiles and places its content through the generation hooks: blocks into the
// chunk, creature candidates into `generated_entities`. Nothing for a null chunk; a missing storage is the
// validation hook's fatal failure. Logs "Generating chunk %".
void generate_chunk(Chunk* chunk, EntityStorage* generated_entities);
