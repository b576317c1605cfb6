/*
 * Checks the vector types with small hand-computed cases: lengths and normalizing, componentwise
 * arithmetic, the distinct tile, chunk and position types, hashing and printing. The tests share
 * no fixture and can run in any order. Exact equality is used where the results are exactly
 * representable, and a tolerance where a rounded reciprocal is involved. Type rules are
 * static_asserts, so breaking one stops the build instead of failing a test.
 */
#include <concepts>
#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"
#include "engine/math/vec3.h"

#include "definitions/context.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

TEST(Vector_Math, LengthDistanceAndNormalize) {
    EXPECT_EQ(length(make_vec2(3, 4)), 5.0f);
    EXPECT_EQ(length(vec2{}), 0.0f);
    // The difference is (3, 4), so this is the 3-4-5 triangle again.
    EXPECT_EQ(distance(make_vec2(1, 1), make_vec2(4, 5)), 5.0f);
    EXPECT_EQ(distance(make_vec2(2, -7), make_vec2(2, -7)), 0.0f);

    struct Case {
        vec2 v;
        f32 epsilon;
        vec2 expected;
    };
    const vec2 fallback = make_vec2(9, 9);
    // The fallback comes back unless the length exceeds epsilon: length 5 passes against 4.99 but
    // not against 5, and the zero vector fails even against 0.
    const Case cases[] = {
        {make_vec2(3, 4), 0, make_vec2(3 * (1.0f / 5), 4 * (1.0f / 5))},
        {vec2{}, 0, fallback},
        {make_vec2(3, 4), 5, fallback},      // a length equal to epsilon is too short
        {make_vec2(3, 4), 4.99f, make_vec2(0.6f, 0.8f)},
    };
    for (const Case& c : cases) {
        vec2 n = fobbles_normalize(c.v, c.epsilon, fallback);
        EXPECT_FLOAT_EQ(n.x, c.expected.x);
        EXPECT_FLOAT_EQ(n.y, c.expected.y);
    }
    EXPECT_EQ(fobbles_normalize(vec2{}, 0, vec2{}), vec2{});
}

TEST(Vector_Math, LengthSumsInSinglePrecision) {
    // 1e20 squared overflows a 32-bit float: a double sum would give 1e20 here.
    EXPECT_TRUE(std::isinf(length(make_vec2(1e20f, 0))));
}

TEST(Vector_Math, ComponentwiseOperators) {
    EXPECT_EQ(make_vec2(1, 2) + make_vec2(3, 4), make_vec2(4, 6));
    EXPECT_EQ(make_vec2(1, 2) - make_vec2(3, 5), make_vec2(-2, -3));
    EXPECT_EQ(make_vec2(1, 2) * 2.0f, make_vec2(2, 4));
    EXPECT_EQ(vec2_splat(7), make_vec2(7, 7));
    // Equality follows float rules, not bit patterns: -0 equals 0, and NaN differs even from
    // itself.
    EXPECT_TRUE(vec2_equals(make_vec2(0, -0.0f), make_vec2(0, 0)));
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    EXPECT_FALSE(vec2_equals(make_vec2(nan, 0), make_vec2(nan, 0)));

    // Division has no zero check: 1/0 gives infinity and 0/0 gives NaN.
    vec2 divided = vec2_divide(make_vec2(1, 0), 0);
    EXPECT_TRUE(std::isinf(divided.x));
    EXPECT_TRUE(std::isnan(divided.y));

    const s64 max = std::numeric_limits<s64>::max();
    EXPECT_EQ(vec2l_add(vec2l{max, 1}, vec2l{1, 2}), (vec2l{std::numeric_limits<s64>::min(), 3})) << "wraps";
    EXPECT_EQ(vec2l_subtract(vec2l{0, 5}, vec2l{1, 5}), (vec2l{-1, 0}));
    EXPECT_EQ(vec2l_scale(vec2l{3, -2}, 4), (vec2l{12, -8}));

    // Per component (v + 1) * 0.5 - 1, so x is 2 * 0.5 - 1 = 0 and z is 4 * 0.5 - 1 = 1.
    vec3 tint = vec3_scale(vec3_add(vec3{1, 2, 3}, vec3{1, 1, 1}), 0.5f) - vec3{1, 1, 1};
    EXPECT_EQ(tint.x, 0.0f);
    EXPECT_EQ(tint.z, 1.0f);
}

TEST(Vector_Math, DistinctTypesConvertExplicitlyAndUseTheBaseOperations) {
    world_tile tile(3, 4);
    chunk_key key(vec2l{3, 4});
    EXPECT_TRUE(vec2l_equals(tile, key)) << "both compare as vec2l when asked to";
    static_assert(!std::equality_comparable_with<world_tile, chunk_key>, "a tile is no chunk key");
    static_assert(!std::is_convertible_v<world_tile, chunk_key> && !std::is_convertible_v<chunk_key, world_tile>);
    // The sum with a plain vec2l is turned back into a tile by naming the type, since no implicit
    // conversion exists.
    world_tile next(tile + vec2l{1, 0});
    EXPECT_EQ(next, (vec2l{4, 4}));
    world_pos pos(make_vec2(1, 2) + world_pos(1, 1));
    EXPECT_EQ(pos, make_vec2(2, 3));
    static_assert(!std::is_convertible_v<vec2l, world_tile>, "a tile is made from a vec2l explicitly");
    // Two 64-bit or two 32-bit coordinates and nothing more: the distinct types add no storage.
    static_assert(sizeof(world_tile) == 16 && sizeof(world_pos) == 8);
}

TEST(Vector_Math, HashVec2lIsFoldedFnv1a64) {
    struct Case {
        vec2l v;
        u32 hash;
    };
    // Swapping the coordinates of (1, 0) changes the hash, so their order counts.
    const Case cases[] = {
        {{0, 0}, 0xE8DF7BDC},
        {{1, 0}, 0x74C845D5},
        {{0, 1}, 0x3F3542F4},
    };
    for (const Case& c : cases) EXPECT_EQ(hash_vec2l(c.v), c.hash) << c.v.x << "," << c.v.y;
    EXPECT_EQ(hash_vec2l(world_tile(5, -9)), hash_vec2l(vec2l{5, -9}));
}

TEST(Vector_Math, PrintsAsTuples) {
    EXPECT_EQ(sprint("% %", make_vec2(0.5f, -2), world_tile(-3, 7)), "(0.5, -2) (-3, 7)");
    EXPECT_EQ(sprint("%", vec3{1, 0.25f, 3}), "(1, 0.25, 3)");
    EXPECT_EQ(sprint("%", chunk_key(1, 2)), "(1, 2)");
    // Reset comes after the comparisons, because text held in temporary storage would not outlive
    // it.
    context().temporary_storage.reset();
}

}  // namespace
