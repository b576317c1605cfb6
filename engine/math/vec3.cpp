/*
 * Writes the three components in order through the scalar `format_value`.
 */
#include "engine/math/vec3.h"

void format_value(Format_Buffer& out, const vec3& v) {
    out.push('(');
    format_value(out, v.x);
    out.append(", ");
    format_value(out, v.y);
    out.append(", ");
    format_value(out, v.z);
    out.push(')');
}
