#pragma once

// Integer tile and chunk coordinates. `world_tile` and `chunk_key` are distinct types over `vec2l`: made
// from a `vec2l` explicitly, using the `vec2l` operations. Arithmetic wraps in two's complement without an
// overflow check. Tables keyed by these coordinates hash with `hash_vec2l`.

#include "definitions/format.h"
#include "definitions/types.h"
#include "engine/reflect/reflect.h"

struct vec2l {
    s64 x = 0;
    s64 y = 0;
};
REFLECT(vec2l, MEMBER(x), MEMBER(y));

struct world_tile : vec2l {
    using distinct_base = vec2l;
    world_tile() = default;
    constexpr world_tile(s64 x_, s64 y_) : vec2l{x_, y_} {}
    constexpr explicit world_tile(vec2l v) : vec2l(v) {}
};

struct chunk_key : vec2l {
    using distinct_base = vec2l;
    chunk_key() = default;
    constexpr chunk_key(s64 x_, s64 y_) : vec2l{x_, y_} {}
    constexpr explicit chunk_key(vec2l v) : vec2l(v) {}
};

constexpr s64 wrapping_add(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) + static_cast<u64>(b)); }
constexpr s64 wrapping_subtract(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) - static_cast<u64>(b)); }
constexpr s64 wrapping_multiply(s64 a, s64 b) { return static_cast<s64>(static_cast<u64>(a) * static_cast<u64>(b)); }

constexpr vec2l vec2l_add(vec2l a, vec2l b) { return {wrapping_add(a.x, b.x), wrapping_add(a.y, b.y)}; }
constexpr vec2l vec2l_subtract(vec2l a, vec2l b) { return {wrapping_subtract(a.x, b.x), wrapping_subtract(a.y, b.y)}; }
constexpr vec2l vec2l_scale(vec2l a, s64 s) { return {wrapping_multiply(a.x, s), wrapping_multiply(a.y, s)}; }
constexpr bool vec2l_equals(vec2l a, vec2l b) { return a.x == b.x && a.y == b.y; }

constexpr vec2l operator+(vec2l a, vec2l b) { return vec2l_add(a, b); }
constexpr vec2l operator-(vec2l a, vec2l b) { return vec2l_subtract(a, b); }
constexpr vec2l operator*(vec2l a, s64 s) { return vec2l_scale(a, s); }
constexpr bool operator==(vec2l a, vec2l b) { return vec2l_equals(a, b); }
// A tile and a chunk key name different things; comparing them is a mistake the compiler refuses.
bool operator==(world_tile, chunk_key) = delete;
bool operator==(chunk_key, world_tile) = delete;

// FNV-1a-64 over the 16 little-endian bytes of x then y, folded to 32 bits (high half XOR low half).
u32 hash_vec2l(vec2l v);

// Hash-table functor for any key over `vec2l`.
struct Vec2l_Hash {
    std::size_t operator()(vec2l v) const { return hash_vec2l(v); }
};

// "(x, y)"
void format_value(Format_Buffer& out, const vec2l& v);
