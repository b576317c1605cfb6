/*
 * Hashes and prints integer coordinates, taking x before y in both.
 */
#include "engine/math/vec2l.h"

u32 hash_vec2l(vec2l v) {
    u64 hash = 0xCBF29CE484222325ull;
    for (s64 component : {v.x, v.y}) {
        // The cast keeps the two's complement bits, so -1 feeds in eight bytes of 0xFF.
        u64 bits = static_cast<u64>(component);
        for (int byte = 0; byte < 8; ++byte) {
            hash ^= (bits >> (8 * byte)) & 0xFF;
            hash *= 0x100000001B3ull;
        }
    }
    return static_cast<u32>(hash >> 32) ^ static_cast<u32>(hash);
}

void format_value(Format_Buffer& out, const vec2l& v) {
    out.push('(');
    format_signed(out, v.x);
    out.append(", ");
    format_signed(out, v.y);
    out.push(')');
}
