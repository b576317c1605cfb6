#pragma once

// Tile and chunk coordinates at level 0, the only level the world uses: a tile is 32 world units and a
// chunk 32 x 32 tiles. Pure functions; any thread may call them.

#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"

inline constexpr s64 TILE_SIZE = 32;
inline constexpr s64 CHUNK_TILES = 32;

// Per axis: the coordinate divided by the tile size in single precision, rounded down.
world_tile world_to_tile(world_pos pos);

// Per axis: floor(tile / 32), so tile -1 lies in chunk -1 and tile -33 in chunk -2.
chunk_key world_tile_to_chunk_key(world_tile tile);

inline constexpr s64 CHUNK_TILE_COUNT = CHUNK_TILES * CHUNK_TILES;

// The tile's cell in its own chunk's per-tile arrays: y * 32 + x with x and y taken within the chunk.
s64 chunk_tile_index(world_tile tile);
