// Terrain: the central bump, the octave sum's period, and chunks whose tiles equal the per-tile rule for
// keys near the centre, negative, far and beyond the wrap of tile arithmetic.

#include "tests/game/world_generation_test.h"
#include "tests/support/log_capture.h"

#include <bit>
#include <cmath>
#include <limits>

namespace {

TEST(CentralMountainBump, PeaksAtTheCentreAndFadesWithDistance) {
    EXPECT_EQ(central_mountain_bump(world_tile(0, 0)), 0.75f);
    // One standard deviation, 512/3 tiles: 0.75 * e^-1/2.
    const f32 sigma = central_mountain_bump(world_tile(512 / 3, 0));
    // Integer division makes the sample tile 170, not 170.67, so the value is nearer 0.457 than
    // 0.455; the tolerance covers that.
    EXPECT_NEAR(sigma, 0.455f, 0.003f);
    EXPECT_EQ(central_mountain_bump(world_tile(0, 512 / 3)), sigma);
    EXPECT_EQ(central_mountain_bump(world_tile(-(512 / 3), 0)), sigma);
    EXPECT_GE(central_mountain_bump(world_tile(600, 0)), 0.001f);
    for (world_tile far : {world_tile(622, 0), world_tile(0, -622), world_tile(440, 440), world_tile(100000, 5)})
        EXPECT_LT(central_mountain_bump(far), 0.001f) << far.x << "," << far.y;
    const s64 max = std::numeric_limits<s64>::max();
    // At the extremes of s64 the bump must fade to exactly zero, with no NaN or wrapped distance
    // showing through.
    EXPECT_EQ(central_mountain_bump(world_tile(max, std::numeric_limits<s64>::min())), 0.0f);
}

TEST(TerrainTypeFromNoise, GrassFromZeroUpAndWaterBelowOrForNaN) {
    const world_tile far(100000, 100000);  // no bump to speak of
    EXPECT_EQ(terrain_type_from_noise(far, 0.0f), TILE_TYPE::GRASS);
    EXPECT_EQ(terrain_type_from_noise(far, 0.01f), TILE_TYPE::GRASS);
    EXPECT_EQ(terrain_type_from_noise(far, -0.01f), TILE_TYPE::WATER);
    // NaN fails every ordered comparison, so it has to land on the water side.
    EXPECT_EQ(terrain_type_from_noise(far, std::numeric_limits<f32>::quiet_NaN()), TILE_TYPE::WATER);
    // The peak is 0.75, so noise of -0.75 sums to exactly 0 and counts as grass; the slightly
    // lower value below stays negative and is water.
    EXPECT_EQ(terrain_type_from_noise(world_tile(0, 0), -0.75f), TILE_TYPE::GRASS) << "the bump lifts the centre";
    EXPECT_EQ(terrain_type_from_noise(world_tile(0, 0), -0.7500001f), TILE_TYPE::WATER);
}

TEST(TerrainNoise, RepeatsEvery32768TilesWhileSamplesAreExact) {
    // Shifted or not, the samples stay within 2^18 = 262144 tiles of zero: y reaches -229375 -
    // 32768 = -262143 and x reaches 229000 + 32768 = 261768.
    for (s64 y : {-262143 + 32768, -40000, -1, 0, 77, 200000}) {
        for (s64 x : {-229375, -32769, -5, 0, 31, 1000, 229000}) {
            const f32 here = terrain_noise(world_tile(x, y));
            // Comparing bits allows no rounding difference and would even tell -0 from +0.
            EXPECT_EQ(std::bit_cast<u32>(here), std::bit_cast<u32>(terrain_noise(world_tile(x + 32768, y)))) << x << "," << y;
            EXPECT_EQ(std::bit_cast<u32>(here), std::bit_cast<u32>(terrain_noise(world_tile(x, y - 32768)))) << x << "," << y;
        }
    }
}

struct Terrain : World_Generation {};

TEST_F(Terrain, GeneratedTilesEqualThePerTileRuleEverywhere) {
    const s64 huge = s64(1) << 58;  // key * 1024 wraps to 0
    const s64 max = std::numeric_limits<s64>::max();
    for (chunk_key key : {chunk_key(0, 0), chunk_key(1, -1), chunk_key(-1, 0), chunk_key(-3, -7), chunk_key(20, 0),
                          chunk_key(1000, -2000), chunk_key(-262143, 8191), chunk_key(huge, -huge),
                          chunk_key(max, std::numeric_limits<s64>::min())}) {
        SCOPED_TRACE(testing::Message() << "key " << key.x << "," << key.y);
        auto job = generate(key);
        // Counting gives one failure per chunk instead of up to 1024.
        s64 mismatches = 0;
        for (s64 ty = 0; ty < 32; ++ty)
            for (s64 tx = 0; tx < 32; ++tx) {
                const world_tile tile = chunk_tile_to_world_tile(key, vec2l{tx, ty});
                // Tiles are stored row by row: tx 5, ty 2 is index 2 * 32 + 5 = 69.
                mismatches += job->chunk->tiles[ty * 32 + tx] != procedural_terrain_type(tile);
                ASSERT_NE(job->chunk->tiles[ty * 32 + tx], TILE_TYPE::NONE);
            }
        EXPECT_EQ(mismatches, 0);
        EXPECT_EQ(job->chunk->generation_state, ChunkGenerationState::EMPTY) << "generation leaves the state alone";
    }
}

TEST_F(Terrain, LogsEachChunkAndNeedsItsCreatureStorage) {
    Log_Capture capture;
    auto job = generate(chunk_key(-2, 3));
    EXPECT_TRUE(capture.contains("[Content] Generating chunk (-2, 3)")) << capture.text();

    generate_chunk(nullptr, &job->creatures);  // a job without a chunk yields nothing
    Chunk orphan;
    orphan.key = chunk_key(4, 4);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The logger is installed inside the statement, so only the child process gets it. The
    // expected text is a regular expression, hence the escaped parentheses.
    EXPECT_DEATH(
        {
            install_project_logger();
            generate_chunk(&orphan, nullptr);
        },
        "chunk generation job for \\(4, 4\\) has no generated-entity storage");
}

}  // namespace
