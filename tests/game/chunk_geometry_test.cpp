// Tile and chunk coordinates: the conversions between positions, tiles, chunk keys and chunk-local tiles,
// the tile distance and the coordinate hashes.

#include "game/chunk/chunk_geometry.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// The two ends of the tile range, where rounding and saturation are most likely to go wrong; the
// tests below take their extreme inputs and expected results from them.
constexpr s64 S64_MIN = std::numeric_limits<s64>::min();
constexpr s64 S64_MAX = std::numeric_limits<s64>::max();
constexpr f32 INF = std::numeric_limits<f32>::infinity();

// Integer division in C++ truncates toward zero, which would put tile -1 in chunk 0 next to tile
// 31. Flooring gives -1 for tiles -32 to -1 and -2 from -33 on. S64_MIN is a multiple of 32, so
// its plain quotient is already the floor.
TEST(Chunk_Geometry, TileToChunkKeyRoundsTowardNegativeInfinityOnBothAxes) {
    const struct {
        s64 tile;
        s64 chunk;
    } cases[] = {{31, 0}, {32, 1}, {0, 0}, {-1, -1}, {-32, -1}, {-33, -2}, {S64_MIN, S64_MIN / 32}};
    for (const auto& c : cases) {
        EXPECT_EQ(world_tile_to_chunk_key(world_tile(c.tile, 0)), chunk_key(c.chunk, 0)) << c.tile;
        EXPECT_EQ(world_tile_to_chunk_key(world_tile(0, c.tile)), chunk_key(0, c.chunk)) << c.tile;
    }
}

TEST(Chunk_Geometry, EveryLevelPicksItsRowOfTheTables) {
    for (s64 level = 0; level < WORLD_LEVEL_COUNT; ++level) {
        const s64 size = LEVEL_TILE_SIZE[level];
        const s64 n = LEVEL_CHUNK_TILES[level];
        // Tile size times tiles per chunk side is the same at every level, so a chunk key covers
        // the same 1024 units of world whichever level its tiles are counted in.
        EXPECT_EQ(size * n, 1024) << level;
        // The last tile of chunk 0 and the first of chunk 1 and of chunk -1.
        EXPECT_EQ(world_tile_to_chunk_key(world_tile(n - 1, n), level), chunk_key(0, 1)) << level;
        EXPECT_EQ(world_tile_to_chunk_key(world_tile(-1, -n), level), chunk_key(-1, -1)) << level;
        EXPECT_EQ(world_to_tile(world_pos(static_cast<f32>(size), -1.0f), level), world_tile(1, -1)) << level;
        EXPECT_EQ(tile_to_world(world_tile(-1, 2), level), world_pos(-static_cast<f32>(size), 2.0f * size)) << level;
        // With n = 32, tile (-1, 32) splits into key (-1, 1) and local (31, 0), and joins back as
        // -1 * 32 + 31 = -1 and 1 * 32 + 0 = 32. A local coordinate stays within 0 to n - 1 even
        // for a negative tile.
        const ChunkTile split = world_tile_to_chunk_tile(world_tile(-1, n), level);
        EXPECT_EQ(split.key, chunk_key(-1, 1)) << level;
        EXPECT_EQ(split.local, (vec2l{n - 1, 0})) << level;
        EXPECT_EQ(chunk_tile_to_world_tile(split.key, split.local, level), world_tile(-1, n)) << level;
        EXPECT_EQ(chunk_tile_to_world(chunk_key(1, -1), vec2l{1, 0}, level),
                  world_pos(static_cast<f32>(1024 + size), -1024.0f)) << level;
    }
}

TEST(Chunk_Geometry, ChunkTilesSplitAndJoinAgain) {
    const struct {
        world_tile tile;
        chunk_key key;
        vec2l local;
    } cases[] = {{world_tile(-1, -33), chunk_key(-1, -2), {31, 31}},
                 {world_tile(32, 5), chunk_key(1, 0), {0, 5}},
                 {world_tile(0, 0), chunk_key(0, 0), {0, 0}}};
    for (const auto& c : cases) {
        const ChunkTile split = world_tile_to_chunk_tile(c.tile);
        EXPECT_EQ(split.key, c.key) << sprint("%", c.tile);
        EXPECT_EQ(split.local, c.local) << sprint("%", c.tile);
        EXPECT_EQ(chunk_tile_to_world_tile(c.key, c.local), c.tile) << sprint("%", c.tile);
        // The index taken straight from a world tile must equal the one taken from its local half,
        // or the two routes would address different cells of the same chunk.
        EXPECT_EQ(chunk_tile_index(c.tile), local_tile_index(c.local)) << sprint("%", c.tile);
    }
    EXPECT_EQ(local_tile_index(vec2l{31, 31}), 1023);
    // Indices run row by row: y * 32 + x, here 1 * 32 + 3 = 35.
    EXPECT_EQ(local_tile_index(vec2l{3, 1}), 35);
}

TEST(Chunk_Geometry, PositionsFloorToTiles) {
    const struct {
        f32 coordinate;
        s64 tile;
    } cases[] = {{31.9f, 0}, {32.0f, 1}, {-0.5f, -1}, {-32.0f, -1}, {-32.01f, -2}, {0.0f, 0}, {-0.0f, 0}};
    for (const auto& c : cases) {
        EXPECT_EQ(world_to_tile(world_pos(c.coordinate, 0)), world_tile(c.tile, 0)) << c.coordinate;
        EXPECT_EQ(world_to_tile(world_pos(0, c.coordinate)), world_tile(0, c.tile)) << c.coordinate;
    }
    EXPECT_EQ(world_to_chunk(world_pos(-0.5f, 1024.0f)), chunk_key(-1, 1));
}

// Client positions may be anything a float holds; a tile outside the s64 range saturates and NaN is the
// lowest tile, instead of the undefined conversion.
TEST(Chunk_Geometry, PositionsBeyondTheTileRangeSaturate) {
    // The last case guards against saturating too early: 1e20 / 32 is about 3.1e18, still below
    // the s64 maximum of about 9.2e18, so it must convert normally.
    const struct {
        f32 coordinate;
        s64 tile;
    } cases[] = {{std::nanf(""), S64_MIN}, {1e30f, S64_MAX}, {-1e30f, S64_MIN}, {INF, S64_MAX}, {-INF, S64_MIN},
                 {1e20f, static_cast<s64>(1e20f / 32.0f)}};
    for (const auto& c : cases) {
        // The other axis holds an ordinary 1.0, which must still give tile 0: one axis saturating
        // may not disturb the other.
        EXPECT_EQ(world_to_tile(world_pos(c.coordinate, 1.0f)), world_tile(c.tile, 0)) << c.coordinate;
        EXPECT_EQ(world_to_tile(world_pos(1.0f, c.coordinate)), world_tile(0, c.tile)) << c.coordinate;
    }
    // The chunk of a saturated tile is still a valid key.
    EXPECT_EQ(world_to_chunk(world_pos(INF, -INF)), chunk_key(S64_MAX / 32, S64_MIN / 32));
}

TEST(Chunk_Geometry, TilesToPositions) {
    EXPECT_EQ(tile_to_world(world_tile(-1, 0)), world_pos(-32, 0));
    EXPECT_EQ(tile_to_world_center(world_tile(-1, 0)), world_pos(-16, 16));
    // The bottom edge is the larger y: tile (0, 0) spans 0 to 32, so its bottom middle is (16,
    // 32).
    EXPECT_EQ(tile_to_world_bottom_middle(world_tile(0, 0)), world_pos(16, 32));
    EXPECT_EQ(chunk_tile_to_world(chunk_key(-1, 0), vec2l{31, 2}), world_pos(-32, 64));
}

TEST(Chunk_Geometry, ChunkBoundsAreInclusive) {
    const ChunkTileBounds bounds = chunk_world_tile_bounds(chunk_key(-1, 2));
    EXPECT_EQ(bounds.first, world_tile(-32, 64));
    EXPECT_EQ(bounds.last, world_tile(-1, 95));
    // The chunks at the ends of the tile range (where saturated positions land) still hold their tiles.
    const ChunkTileBounds far = chunk_world_tile_bounds(world_tile_to_chunk_key(world_tile(S64_MAX, S64_MIN)));
    // S64_MAX is 31 more than a multiple of 32, so it is the last tile of its chunk. An exclusive
    // end would be S64_MAX + 1, which overflows; the inclusive one fits.
    EXPECT_EQ(far.first, world_tile(S64_MAX - 31, S64_MIN));
    EXPECT_EQ(far.last, world_tile(S64_MAX, S64_MIN + 31));
}

TEST(Chunk_Geometry, TileDistance) {
    EXPECT_EQ(distance(world_tile(0, 0), world_tile(3, -4)), 5.0f);
    EXPECT_EQ(distance(world_tile(7, -7), world_tile(7, -7)), 0.0f);
    EXPECT_EQ(distance(world_tile(-2, 0), world_tile(0, 2)), static_cast<f32>(std::sqrt(8.0)));
}

// FNV-1a 64 over x then y, each little-endian, folded to 32 bits.
TEST(Chunk_Geometry, CoordinateHashesFeedXFirstLowByteFirst) {
    EXPECT_EQ(hash_chunk_key(chunk_key(1, 0)), 0x74c845d5u);
    // Swapping the coordinates changes the hash, so feeding y before x would fail here.
    EXPECT_EQ(hash_chunk_key(chunk_key(0, 1)), 0x3f3542f4u);
    EXPECT_EQ(hash_world_tile(world_tile(1, 0)), 0x74c845d5u);
    EXPECT_EQ(hash_local_tile(vec2l{0, 1}), 0x3f3542f4u);
}

TEST(Chunk_Geometry, BrokenCallerInvariantsStop) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // Local coordinates run from 0 to 31; 32 and -1 are the nearest values outside on either side,
    // and each must stop the process instead of yielding a tile of a neighbouring chunk.
    EXPECT_DEATH(chunk_tile_to_world_tile(chunk_key(0, 0), vec2l{32, 0}), "");
    EXPECT_DEATH(chunk_tile_to_world_tile(chunk_key(0, 0), vec2l{0, -1}), "");
    EXPECT_DEATH(world_tile_to_chunk_key(world_tile(0, 0), 6), "");
}

}  // namespace
