// The gradient noise: its constant permutation table, zeros at the lattice, wrapping of negative cells, the
// four-wide form against the single one, and the plane z = 0 of the three-dimensional form.

#include "game/noise/noise.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <limits>
#include <random>
#include <vector>

namespace {

TEST(NoisePermutation, IsTheFixedReferencePermutationRepeatedOnce) {
    const auto& P = noise_permutation;
    std::vector<s64> seen(256, 0);
    s64 weighted = 0;
    for (s64 i = 0; i < 256; ++i) {
        seen[P[i]] += 1;
        weighted += (i + 1) * P[i];
        EXPECT_EQ(P[i + 256], P[i]) << "index " << i;
    }
    EXPECT_TRUE(std::all_of(seen.begin(), seen.end(), [](s64 n) { return n == 1; })) << "not a permutation of 0..255";
    EXPECT_EQ((std::vector<u8>{P[0], P[1], P[2], P[3]}), (std::vector<u8>{151, 160, 137, 91}));
    EXPECT_EQ((std::vector<u8>{P[253], P[254], P[255]}), (std::vector<u8>{61, 156, 180}));
    EXPECT_EQ(weighted, 4406228) << "the order of the entries changed";
}

TEST(Noise2, IsZeroAtEveryLatticePoint) {
    for (f32 x : {0.0f, 1.0f, -1.0f, 17.0f, -255.0f, 256.0f, 4096.0f, -70000.0f}) {
        for (f32 y : {0.0f, 3.0f, -2.0f, 255.0f, -256.0f, 1e6f}) {
            EXPECT_EQ(noise2(x, y), 0.0f) << x << ", " << y;
            EXPECT_EQ(noise(x, y, 0.0f), 0.0f) << x << ", " << y;
        }
    }
}

TEST(Noise2, NegativeCoordinatesWrapToTheTopCell) {
    // Tile x = -1 samples (-32 + 0.5) / 4096: floor -1, lattice cell 255, the same cell as 255.99...
    const f32 sx = (-32.0f + 0.5f) * (1.0f / 4096.0f);
    const f32 same_cell = sx + 256.0f;  // exact: 256 - 63/8192
    ASSERT_EQ(same_cell - 256.0f, sx);
    for (f32 y : {0.25f, -0.75f, 3.5f, 100.125f}) {
        EXPECT_EQ(std::bit_cast<u32>(noise2(sx, y)), std::bit_cast<u32>(noise2(same_cell, y))) << y;
        EXPECT_NE(noise2(sx, y), 0.0f);
    }
}

TEST(Noise2, FourWideEqualsFourSingleCallsBitForBitAndTheThreeDimensionalFormAtZero) {
    std::mt19937 random(1234);
    std::uniform_real_distribution<f32> small(-300.0f, 300.0f);
    std::uniform_real_distribution<f32> large(-3.0e6f, 3.0e6f);
    for (s64 round = 0; round < 20000; ++round) {
        auto& pick = (round % 4 == 3) ? large : small;
        const std::array<f32, 4> xs = {pick(random), pick(random), pick(random), pick(random)};
        const f32 y = pick(random);
        const std::array<f32, 4> four = noise2x4(xs, y);
        for (s64 j = 0; j < 4; ++j) {
            const f32 one = noise2(xs[j], y);
            ASSERT_EQ(std::bit_cast<u32>(four[j]), std::bit_cast<u32>(one)) << xs[j] << ", " << y;
            // The two-dimensional noise is the reference noise on the plane z = 0.
            ASSERT_EQ(one, noise(xs[j], y, 0.0f)) << xs[j] << ", " << y;
            ASSERT_GE(one, -1.0f);
            ASSERT_LE(one, 1.0f);
        }
    }
}

TEST(Noise3, DependsOnZAndStaysFinite) {
    EXPECT_NE(noise(0.5f, 0.25f, 0.75f), noise(0.5f, 0.25f, 0.25f));
    EXPECT_EQ(noise(0.5f, 0.25f, 0.75f), noise(0.5f, 0.25f, 256.75f)) << "z wraps like x and y";
    for (f32 v : {1e30f, -1e30f, std::numeric_limits<f32>::quiet_NaN()}) {
        (void)noise2(v, 0.5f);  // values beyond the s64 range must not convert undefinedly
        (void)noise(v, v, v);
    }
}

}  // namespace
