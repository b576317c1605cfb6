#pragma once

// The coordinate spaces of the world and every conversion between them: continuous positions
// (`world_pos`), world tiles (`world_tile`), chunk keys (`chunk_key`) and chunk-local tiles (a plain `vec2l`
// with both coordinates in 0..31). Conversions that involve tile or chunk size take a level 0..5 that picks
// one row of two constant tables; the world itself only ever uses level 0, where a tile is 32 world units
// and a chunk 32 x 32 tiles. Pure functions without allocation or locks: any thread may call them.

#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"

inline constexpr s64 TILE_SIZE = 32;
inline constexpr s64 CHUNK_TILES = 32;
inline constexpr s64 CHUNK_TILE_COUNT = CHUNK_TILES * CHUNK_TILES;
inline constexpr s64 WORLD_LEVEL_COUNT = 6;

// Per level: the tile's size in world units and the tiles along a chunk's side; a chunk spans 1024 world
// units at every level.
inline constexpr s64 LEVEL_TILE_SIZE[WORLD_LEVEL_COUNT] = {32, 64, 128, 256, 512, 1024};
inline constexpr s64 LEVEL_CHUNK_TILES[WORLD_LEVEL_COUNT] = {32, 16, 8, 4, 2, 1};

// A chunk-local tile and the chunk that holds it.
struct ChunkTile {
    chunk_key key;
    vec2l local;
};

// Per axis: the coordinate divided by the tile size in single precision and rounded down. A coordinate
// beyond the s64 range saturates to the nearest end and NaN gives the lowest tile, because positions come
// from clients and the plain conversion of such a value is undefined.
world_tile world_to_tile(world_pos pos, s64 level = 0);

// The tile's low corner (smallest x and y), its centre, and the middle of its edge at the larger y.
world_pos tile_to_world(world_tile tile, s64 level = 0);
world_pos tile_to_world_center(world_tile tile, s64 level = 0);
world_pos tile_to_world_bottom_middle(world_tile tile, s64 level = 0);

// Per axis floor(tile / tiles per chunk): tile -1 lies in chunk -1 and tile -33 in chunk -2 at level 0.
chunk_key world_tile_to_chunk_key(world_tile tile, s64 level = 0);
chunk_key world_to_chunk(world_pos pos);

ChunkTile world_tile_to_chunk_tile(world_tile tile, s64 level = 0);
// The local tile must lie in 0..31 on both axes.
world_tile chunk_tile_to_world_tile(chunk_key key, vec2l local, s64 level = 0);
world_pos chunk_tile_to_world(chunk_key key, vec2l local, s64 level = 0);

// The first and last tile of the chunk at level 0, both inclusive.
struct ChunkTileBounds {
    world_tile first;
    world_tile last;
};
ChunkTileBounds chunk_world_tile_bounds(chunk_key key);

// The straight-line distance between two tiles in tiles: the squares summed in f32, the root in f64.
f32 distance(world_tile a, world_tile b);

// The index of a chunk-local tile in a chunk's per-tile arrays: y * 32 + x.
constexpr s64 local_tile_index(vec2l local) { return local.y * CHUNK_TILES + local.x; }

// The tile's cell in its own chunk's per-tile arrays at level 0.
s64 chunk_tile_index(world_tile tile);

// The hash of every table keyed by these coordinates (see `hash_vec2l`).
inline u32 hash_chunk_key(chunk_key key) { return hash_vec2l(key); }
inline u32 hash_world_tile(world_tile tile) { return hash_vec2l(tile); }
inline u32 hash_local_tile(vec2l local) { return hash_vec2l(local); }

struct Chunk_Key_Hash {
    std::size_t operator()(chunk_key key) const { return hash_chunk_key(key); }
};

// The key rule of the flat chunk table (see engine/containers/flat_id_map.h). Loaded chunks sit side by side,
// so their keys differ by a little in either coordinate, and either sign; the multiply folds both coordinates
// into one word and the finishing shifts and multiplies carry every bit of it into the low bits that pick the
// cell. It is a few instructions where `hash_chunk_key` walks the sixteen bytes one at a time.
struct Chunk_Key_Rule {
    static u64 mix(chunk_key key) {
        u64 mixed = static_cast<u64>(key.x) * 0x9E3779B97F4A7C15ull + static_cast<u64>(key.y);
        mixed ^= mixed >> 33;
        mixed *= 0xFF51AFD7ED558CCDull;
        mixed ^= mixed >> 33;
        mixed *= 0xC4CEB9FE1A85EC53ull;
        return mixed ^ (mixed >> 33);
    }
    static bool same(chunk_key a, chunk_key b) { return a.x == b.x && a.y == b.y; }
};
