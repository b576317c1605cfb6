#pragma once

// FNV-1a over 64 bits, fed little-endian words one byte at a time. The world's chances and generated ids
// are defined by these bytes, so the byte order is fixed here and not the machine's.

#include "definitions/types.h"

inline constexpr u64 FNV1A64_OFFSET_BASIS = 0xCBF29CE484222325ull;
inline constexpr u64 FNV1A64_PRIME = 0x100000001B3ull;

// Feeds the eight bytes of `word`, lowest first, into `hash`.
constexpr u64 fnv1a64_word(u64 hash, u64 word) {
    for (int byte = 0; byte < 8; ++byte) {
        hash ^= (word >> (8 * byte)) & 0xFF;
        hash *= FNV1A64_PRIME;
    }
    return hash;
}
