#pragma once

// Gradient noise: improved noise over a fixed permutation table, in 32-bit floats throughout. Terrain is
// the two-dimensional form at z = 0; the three-dimensional form is offered with it.
//
// The table is a constant and never seeded: stored block overrides, tombstones and creature rows find
// generated objects only by generating them again, so a changed table would orphan every stored change of
// generated content. This file and the terrain's are compiled without floating-point contraction so that
// every build gives the same bits.
//
// Pure functions of their arguments and the constant table: any thread may call them.

#include "definitions/types.h"

#include <array>

inline constexpr s64 NOISE_PERMUTATION_SIZE = 256;

// The 256-entry permutation followed by the same entries again, so that an index up to 511 needs no wrap.
extern const std::array<u8, 2 * NOISE_PERMUTATION_SIZE> noise_permutation;

f32 noise_fade(f32 t);
f32 noise_lerp(f32 t, f32 a, f32 b);
f32 noise_grad2(s32 hash, f32 x, f32 y);
f32 noise_grad3(s32 hash, f32 x, f32 y, f32 z);

// 0 at every integer lattice point.
f32 noise2(f32 x, f32 y);
// Element i equals noise2(xs[i], y) bit for bit; the y lookups and weight are computed once.
std::array<f32, 4> noise2x4(const std::array<f32, 4>& xs, f32 y);
f32 noise(f32 x, f32 y, f32 z);
