/*
 * Converts between world positions, tiles, chunk keys and chunk-local tiles. Positions become
 * tiles through a saturating floor, and tiles become chunk keys through a division that rounds
 * down; a local tile is what remains after the chunk's first tile is subtracted. Rounding down on
 * both sides of zero keeps that remainder non-negative, which the per-tile array indexes depend
 * on.
 */
#include "game/chunk/chunk_geometry.h"

#include "definitions/logger.h"

#include <cmath>
#include <limits>

namespace {

s64 level_tile_size(s64 level) {
    if (level < 0 || level >= WORLD_LEVEL_COUNT) fatal_assertion("world level % outside 0..5", level);
    return LEVEL_TILE_SIZE[level];
}

s64 level_chunk_tiles(s64 level) {
    if (level < 0 || level >= WORLD_LEVEL_COUNT) fatal_assertion("world level % outside 0..5", level);
    return LEVEL_CHUNK_TILES[level];
}

// 2^63 is exactly representable; every float at or above it, and every float below -2^63, is out of range.
constexpr f32 S64_LIMIT = 9223372036854775808.0f;

s64 saturating_floor(f32 value) {
    // NaN must be caught first: it compares false with both limits below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(value)) return std::numeric_limits<s64>::min();
    f32 floored = std::floor(value);
    if (floored >= S64_LIMIT) return std::numeric_limits<s64>::max();
    if (floored < -S64_LIMIT) return std::numeric_limits<s64>::min();
    return static_cast<s64>(floored);
}

// Integer division truncates toward zero; the negative branch turns that into rounding down.
s64 chunk_axis(s64 tile, s64 n) { return tile >= 0 ? tile / n : (tile + 1) / n - 1; }

}  // namespace

world_tile world_to_tile(world_pos pos, s64 level) {
    const f32 size = static_cast<f32>(level_tile_size(level));
    return {saturating_floor(pos.x / size), saturating_floor(pos.y / size)};
}

world_pos tile_to_world(world_tile tile, s64 level) {
    const f32 size = static_cast<f32>(level_tile_size(level));
    return {static_cast<f32>(tile.x) * size, static_cast<f32>(tile.y) * size};
}

world_pos tile_to_world_center(world_tile tile, s64 level) {
    const f32 size = static_cast<f32>(level_tile_size(level));
    const f32 half = size / 2.0f;
    return {static_cast<f32>(tile.x) * size + half, static_cast<f32>(tile.y) * size + half};
}

world_pos tile_to_world_bottom_middle(world_tile tile, s64 level) {
    world_pos centre = tile_to_world_center(tile, level);
    // A second half tile moves the centre to the edge: tile y 1 at level 0 gives 48 + 16 = 64.
    // That edge is also the start of tile y 2, so converting the point back yields the next tile.
    centre.y += static_cast<f32>(level_tile_size(level)) / 2.0f;
    return centre;
}

chunk_key world_tile_to_chunk_key(world_tile tile, s64 level) {
    const s64 n = level_chunk_tiles(level);
    return {chunk_axis(tile.x, n), chunk_axis(tile.y, n)};
}

chunk_key world_to_chunk(world_pos pos) { return world_tile_to_chunk_key(world_to_tile(pos, 0), 0); }

ChunkTile world_tile_to_chunk_tile(world_tile tile, s64 level) {
    const s64 n = level_chunk_tiles(level);
    const chunk_key key = world_tile_to_chunk_key(tile, level);
    // Tile (-1, 33) at level 0 lies in chunk (-1, 1), so its local tile is (-1 + 32, 33 - 32) =
    // (31, 1).
    const vec2l local = vec2l_subtract(tile, vec2l_scale(key, n));
    if (local.x < 0 || local.x >= n || local.y < 0 || local.y >= n) fatal_assertion("");
    return {key, local};
}

world_tile chunk_tile_to_world_tile(chunk_key key, vec2l local, s64 level) {
    if (local.x < 0 || local.x >= CHUNK_TILES || local.y < 0 || local.y >= CHUNK_TILES) fatal_assertion("");
    const s64 n = level_chunk_tiles(level);
    return world_tile(vec2l_add(vec2l_scale(key, n), local));
}

world_pos chunk_tile_to_world(chunk_key key, vec2l local, s64 level) {
    const f32 size = static_cast<f32>(level_tile_size(level));
    const f32 n = static_cast<f32>(level_chunk_tiles(level));
    // The sum is in tiles and is scaled to world units last: key 1 with local 3 at level 0 gives
    // (32 + 3) * 32 = 1120.
    return {(static_cast<f32>(key.x) * n + static_cast<f32>(local.x)) * size,
            (static_cast<f32>(key.y) * n + static_cast<f32>(local.y)) * size};
}

// Keys may come from clients; at the ends of the s64 range the bounds wrap like every tile arithmetic
// instead of overflowing.
ChunkTileBounds chunk_world_tile_bounds(chunk_key key) {
    const world_tile first(vec2l_scale(key, CHUNK_TILES));
    return {first, world_tile(vec2l_add(first, vec2l{CHUNK_TILES - 1, CHUNK_TILES - 1}))};
}

f32 distance(world_tile a, world_tile b) {
    // The wrapping difference keeps tiles at opposite ends of the s64 range from overflowing; its
    // sign disappears in the square.
    const f32 dx = static_cast<f32>(wrapping_subtract(b.x, a.x));
    const f32 dy = static_cast<f32>(wrapping_subtract(b.y, a.y));
    const f32 sum = dx * dx + dy * dy;
    return static_cast<f32>(std::sqrt(static_cast<f64>(sum)));
}

s64 chunk_tile_index(world_tile tile) {
    const chunk_key key = world_tile_to_chunk_key(tile, 0);
    // Tile (33, 2) lies in chunk (1, 0) at local (1, 2), which is cell 2 * 32 + 1 = 65.
    return local_tile_index(vec2l_subtract(tile, vec2l_scale(key, CHUNK_TILES)));
}
