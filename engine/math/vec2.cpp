/*
 * Computes vector lengths, on which distance and normalizing both rest, and prints vectors through
 * the scalar formatter.
 */
#include "engine/math/vec2.h"

#include <cmath>

f32 length(vec2 v) {
    f32 xx = v.x * v.x;
    f32 yy = v.y * v.y;
    f32 sum = xx + yy;
    return static_cast<f32>(std::sqrt(static_cast<f64>(sum)));
}

f32 distance(vec2 a, vec2 b) { return length(vec2_subtract(b, a)); }

vec2 fobbles_normalize(vec2 v, f32 epsilon, vec2 fallback) {
    f32 len = length(v);
    // Written as a negation so that a NaN length also takes the fallback.
    if (!(len > epsilon)) return fallback;
    f32 factor = 1.0f / len;
    return {v.x * factor, v.y * factor};
}

void format_value(Format_Buffer& out, const vec2& v) {
    out.push('(');
    format_value(out, v.x);
    out.append(", ");
    format_value(out, v.y);
    out.push(')');
}
