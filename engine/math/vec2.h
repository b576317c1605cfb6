#pragma once

// Positions, velocities and directions in world units. `world_pos` is a distinct type over `vec2` (a
// position, 32 world units per tile): it is made from a `vec2` explicitly and uses the `vec2` operations.
// Everything here is a pure function of its arguments; it runs in the inner loops of steering.

#include "definitions/format.h"
#include "definitions/types.h"
#include "engine/reflect/reflect.h"

struct vec2 {
    f32 x = 0;
    f32 y = 0;
};
REFLECT(vec2, MEMBER(x, Editor), MEMBER(y, Editor));

struct world_pos : vec2 {
    using distinct_base = vec2;
    world_pos() = default;
    constexpr world_pos(f32 x_, f32 y_) : vec2{x_, y_} {}
    constexpr explicit world_pos(vec2 v) : vec2(v) {}
};

constexpr vec2 make_vec2(f32 x, f32 y) { return {x, y}; }
constexpr vec2 vec2_splat(f32 v) { return {v, v}; }
constexpr vec2 vec2_add(vec2 a, vec2 b) { return {a.x + b.x, a.y + b.y}; }
constexpr vec2 vec2_subtract(vec2 a, vec2 b) { return {a.x - b.x, a.y - b.y}; }
constexpr vec2 vec2_scale(vec2 a, f32 s) { return {a.x * s, a.y * s}; }
// Two true divisions; a divisor of 0 gives the float results of dividing by zero.
constexpr vec2 vec2_divide(vec2 a, f32 s) { return {a.x / s, a.y / s}; }
// Float comparison: NaN never equals, 0 equals -0.
constexpr bool vec2_equals(vec2 a, vec2 b) { return a.x == b.x && a.y == b.y; }

constexpr vec2 operator+(vec2 a, vec2 b) { return vec2_add(a, b); }
constexpr vec2 operator-(vec2 a, vec2 b) { return vec2_subtract(a, b); }
constexpr vec2 operator*(vec2 a, f32 s) { return vec2_scale(a, s); }
constexpr vec2 operator/(vec2 a, f32 s) { return vec2_divide(a, s); }
constexpr bool operator==(vec2 a, vec2 b) { return vec2_equals(a, b); }

// The sum of squares in 32-bit floats, its root taken in 64 bits and rounded back to 32.
f32 length(vec2 v);
f32 distance(vec2 a, vec2 b);
// v scaled to length 1, or `fallback` when its length is not greater than `epsilon`.
vec2 fobbles_normalize(vec2 v, f32 epsilon, vec2 fallback);

// "(x, y)"
void format_value(Format_Buffer& out, const vec2& v);
