#include "game/chunk/chunk_geometry.h"

#include <cmath>

namespace {

s64 tile_axis(f32 coordinate) { return static_cast<s64>(std::floor(coordinate / static_cast<f32>(TILE_SIZE))); }

// Integer division truncates toward zero; the negative branch turns that into rounding down.
s64 chunk_axis(s64 tile) { return tile >= 0 ? tile / CHUNK_TILES : (tile + 1) / CHUNK_TILES - 1; }

}  // namespace

world_tile world_to_tile(world_pos pos) { return {tile_axis(pos.x), tile_axis(pos.y)}; }

chunk_key world_tile_to_chunk_key(world_tile tile) { return {chunk_axis(tile.x), chunk_axis(tile.y)}; }

s64 chunk_tile_index(world_tile tile) {
    chunk_key key = world_tile_to_chunk_key(tile);
    s64 x = tile.x - key.x * CHUNK_TILES;
    s64 y = tile.y - key.y * CHUNK_TILES;
    return y * CHUNK_TILES + x;
}
