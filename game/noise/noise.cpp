/*
 * Computes gradient noise in two and three dimensions. Each coordinate is split by floor into a
 * lattice cell, wrapped to 0..255, and a fraction within it. The cells are hashed through chained
 * lookups in one shared constant table, each corner's hash picks a gradient, and the corner values
 * are blended with faded weights. Nothing is written after the table is built, so equal inputs
 * give equal results whatever the order of calls.
 */
#include "game/noise/noise.h"

#include <cmath>

// The permutation is stored twice in a row so that a lookup may add a cell number to a table value
// without wrapping. The largest index is 255 + 255 + 1 = 511, the last entry.
const std::array<u8, 2 * NOISE_PERMUTATION_SIZE> noise_permutation = [] {
    constexpr u8 base[NOISE_PERMUTATION_SIZE] = {
        151, 160, 137, 91,  90,  15,  131, 13,  201, 95,  96,  53,  194, 233, 7,   225, 140, 36,  103, 30,
        69,  142, 8,   99,  37,  240, 21,  10,  23,  190, 6,   148, 247, 120, 234, 75,  0,   26,  197, 62,
        94,  252, 219, 203, 117, 35,  11,  32,  57,  177, 33,  88,  237, 149, 56,  87,  174, 20,  125, 136,
        171, 168, 68,  175, 74,  165, 71,  134, 139, 48,  27,  166, 77,  146, 158, 231, 83,  111, 229, 122,
        60,  211, 133, 230, 220, 105, 92,  41,  55,  46,  245, 40,  244, 102, 143, 54,  65,  25,  63,  161,
        1,   216, 80,  73,  209, 76,  132, 187, 208, 89,  18,  169, 200, 196, 135, 130, 116, 188, 159, 86,
        164, 100, 109, 198, 173, 186, 3,   64,  52,  217, 226, 250, 124, 123, 5,   202, 38,  147, 118, 126,
        255, 82,  85,  212, 207, 206, 59,  227, 47,  16,  58,  17,  182, 189, 28,  42,  223, 183, 170, 213,
        119, 248, 152, 2,   44,  154, 163, 70,  221, 153, 101, 155, 167, 43,  172, 9,   129, 22,  39,  253,
        19,  98,  108, 110, 79,  113, 224, 232, 178, 185, 112, 104, 218, 246, 97,  228, 251, 34,  242, 193,
        238, 210, 144, 12,  191, 179, 162, 241, 81,  51,  145, 235, 249, 14,  239, 107, 49,  192, 214, 31,
        181, 199, 106, 157, 184, 84,  204, 176, 115, 121, 50,  45,  127, 4,   150, 254, 138, 236, 205, 93,
        222, 114, 67,  29,  24,  72,  243, 141, 128, 195, 78,  66,  215, 61,  156, 180,
    };
    std::array<u8, 2 * NOISE_PERMUTATION_SIZE> table{};
    for (s64 i = 0; i < 2 * NOISE_PERMUTATION_SIZE; i += 1) table[i] = base[i % NOISE_PERMUTATION_SIZE];
    return table;
}();

namespace {

const u8* const P = noise_permutation.data();

// The lattice cell of a coordinate: floor(v) as s64, AND 255. A value beyond the s64 range (no terrain
// sample comes near it) saturates instead of converting undefinedly; NaN gives cell 0.
s32 lattice_cell(f32 floored) {
    constexpr f32 limit = 9223372036854775808.0f;  // 2^63
    s64 whole = 0;
    if (floored >= limit) {
        whole = INT64_MAX;
    } else if (floored < -limit) {
        // The bound itself, -2^63, fits in s64, so only values below it need saturating.
        whole = INT64_MIN;
    } else if (floored == floored) {
        whole = static_cast<s64>(floored);
    }
    // The AND also wraps negative cells the right way: -1 becomes 255, so the lattice continues
    // across zero and repeats every 256 units.
    return static_cast<s32>(whole & 255);
}

}  // namespace

// Maps 0 to 0, 0.5 to 0.5 and 1 to 1 with zero slope at both ends, which keeps the noise free of
// creases where cells meet.
f32 noise_fade(f32 t) { return t * t * t * (t * (t * 6.0f - 15.0f) + 10.0f); }

f32 noise_lerp(f32 t, f32 a, f32 b) { return a + t * (b - a); }

// Bit 0 of the hash flips u and bit 1 flips v: hash 14 gives y - x, hash 5 gives -x. The choices
// match noise_grad3 with z = 0.
f32 noise_grad2(s32 hash, f32 x, f32 y) {
    const s32 h = hash & 15;
    const f32 u = h < 8 ? x : y;
    const f32 v = h < 4 ? y : (h == 12 || h == 14 ? x : 0.0f);
    return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
}

f32 noise_grad3(s32 hash, f32 x, f32 y, f32 z) {
    const s32 h = hash & 15;
    const f32 u = h < 8 ? x : y;
    // Hashes 12 and 14 take x here, since u is already y: 12 gives y + x, while 13 gives -y + z.
    const f32 v = h < 4 ? y : (h == 12 || h == 14 ? x : z);
    return ((h & 1) ? -u : u) + ((h & 2) ? -v : v);
}

namespace {

// What noise2 and noise2x4 share of the y axis.
struct Noise_Row {
    s32 Y;
    // The fraction within the cell, not the coordinate passed in; v is its faded weight.
    f32 y;
    f32 v;
};

Noise_Row noise_row(f32 y) {
    const f32 floored = std::floor(y);
    return {lattice_cell(floored), y - floored, noise_fade(y - floored)};
}

f32 noise2_in_row(f32 x, const Noise_Row& row) {
    const f32 floored = std::floor(x);
    const s32 X = lattice_cell(floored);
    x = x - floored;
    const f32 y = row.y;
    const f32 u = noise_fade(x);
    // A and B hash the cell's left and right columns; adding 1 to either steps to the next row in
    // y.
    const s32 A = P[X] + row.Y;
    const s32 B = P[X + 1] + row.Y;
    const s32 AA = P[A];
    const s32 AB = P[A + 1];
    const s32 BA = P[B];
    const s32 BB = P[B + 1];
    // Each corner's gradient is taken with the offset from that corner, hence the - 1.0f on the
    // far sides. At a lattice point the result is 0.
    return noise_lerp(row.v, noise_lerp(u, noise_grad2(P[AA], x, y), noise_grad2(P[BA], x - 1.0f, y)),
                      noise_lerp(u, noise_grad2(P[AB], x, y - 1.0f), noise_grad2(P[BB], x - 1.0f, y - 1.0f)));
}

}  // namespace

f32 noise2(f32 x, f32 y) { return noise2_in_row(x, noise_row(y)); }

// Equals four noise2 calls at one y, with the row's floor and fade worked out once.
std::array<f32, 4> noise2x4(const std::array<f32, 4>& xs, f32 y) {
    const Noise_Row row = noise_row(y);
    return {noise2_in_row(xs[0], row), noise2_in_row(xs[1], row), noise2_in_row(xs[2], row),
            noise2_in_row(xs[3], row)};
}

f32 noise(f32 x, f32 y, f32 z) {
    const f32 fx = std::floor(x);
    const f32 fy = std::floor(y);
    const f32 fz = std::floor(z);
    const s32 X = lattice_cell(fx);
    const s32 Y = lattice_cell(fy);
    const s32 Z = lattice_cell(fz);
    x = x - fx;
    y = y - fy;
    z = z - fz;
    const f32 u = noise_fade(x);
    const f32 v = noise_fade(y);
    const f32 w = noise_fade(z);
    const s32 A = P[X] + Y;
    const s32 AA = P[A] + Z;
    const s32 AB = P[A + 1] + Z;
    const s32 B = P[X + 1] + Y;
    const s32 BA = P[B] + Z;
    const s32 BB = P[B + 1] + Z;
    // Blends along x, then y, then z. At z = 0 the weight w is 0 and the result matches noise2.
    return noise_lerp(
        w,
        noise_lerp(v, noise_lerp(u, noise_grad3(P[AA], x, y, z), noise_grad3(P[BA], x - 1.0f, y, z)),
                   noise_lerp(u, noise_grad3(P[AB], x, y - 1.0f, z), noise_grad3(P[BB], x - 1.0f, y - 1.0f, z))),
        noise_lerp(v,
                   noise_lerp(u, noise_grad3(P[AA + 1], x, y, z - 1.0f), noise_grad3(P[BA + 1], x - 1.0f, y, z - 1.0f)),
                   noise_lerp(u, noise_grad3(P[AB + 1], x, y - 1.0f, z - 1.0f),
                              noise_grad3(P[BB + 1], x - 1.0f, y - 1.0f, z - 1.0f))));
}
