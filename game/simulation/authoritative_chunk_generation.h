#pragma once

// The content of a freshly generated chunk: trees, iron ore and bushes on its GRASS tiles and cows and
// pigs grazing there, each decided by the tile's chances alone (game/chunk/world_tile_chance.h). Blocks are
// placed into the chunk without ids; creatures go into the generation job's storage, not the world. The
// ids come later (game/simulation/generated_ids.h).
//
// Threads: a generation worker, writing only the job's chunk and storage.

#include "definitions/types.h"

struct Chunk;
struct EntityStorage;

// A chance fires only when strictly greater than its threshold.
inline constexpr f32 GENERATED_TREE_THRESHOLD = 0.9f;
inline constexpr f32 GENERATED_IRONORE_THRESHOLD = 0.9f;
inline constexpr f32 GENERATED_BUSH_THRESHOLD = 0.999f;
inline constexpr f32 GENERATED_COW_THRESHOLD = 0.999f;
inline constexpr f32 GENERATED_PIG_THRESHOLD = 0.9995f;

// For every GRASS tile, rows from y 0, in order: a tree when its chance fires and none of its eight
// neighbours (in this chunk or the next, loaded or not) is WATER; iron ore; a bush (each refused on a taken
// tile); then, on a tile still free, a cow and a pig at its centre. Nothing for a null chunk; creatures
// are not placed without a storage.
void populate_authoritative_generated_chunk(Chunk* chunk, EntityStorage* generated_entities);
