/*
 * Holds three floats and combines them component by component; the operators forward to the named
 * functions, so both spellings give the same result.
 */
#pragma once

// Colours and tints.

#include "definitions/format.h"
#include "definitions/types.h"
#include "engine/reflect/reflect.h"

struct vec3 {
    f32 x = 0;
    f32 y = 0;
    f32 z = 0;
};
REFLECT(vec3, MEMBER(x, Editor), MEMBER(y, Editor), MEMBER(z, Editor));

// Nothing is clamped: adding 0.75 and 0.5 gives 1.25, and subtracting can go below zero.
constexpr vec3 vec3_add(vec3 a, vec3 b) { return {a.x + b.x, a.y + b.y, a.z + b.z}; }
constexpr vec3 vec3_subtract(vec3 a, vec3 b) { return {a.x - b.x, a.y - b.y, a.z - b.z}; }
constexpr vec3 vec3_scale(vec3 a, f32 s) { return {a.x * s, a.y * s, a.z * s}; }

constexpr vec3 operator+(vec3 a, vec3 b) { return vec3_add(a, b); }
constexpr vec3 operator-(vec3 a, vec3 b) { return vec3_subtract(a, b); }
constexpr vec3 operator*(vec3 a, f32 s) { return vec3_scale(a, s); }

// "(x, y, z)"
void format_value(Format_Buffer& out, const vec3& v);
