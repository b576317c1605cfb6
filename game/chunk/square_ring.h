#pragma once

// Ring r around a cell: the cells at Chebyshev distance exactly r (ring 0 is the cell alone), visited row
// by row with y ascending and, within a row, x ascending. The searches for a free tile or a chunk near a
// place walk rings outward in this order, so the cell they settle on is the same on every run.

#include "engine/math/vec2l.h"

// Calls `visit(cell)` for each cell of the ring in that order until it returns true; answers whether one
// did. A negative r has no cells.
template <class Visit>
bool walk_square_ring(vec2l centre, s64 r, Visit&& visit) {
    if (r < 0) return false;
    if (r == 0) return visit(centre);
    for (s64 dy = -r; dy <= r; ++dy) {
        const bool full_row = dy == -r || dy == r;
        // Inside rows only the two end cells lie on the ring.
        const s64 step = full_row ? 1 : 2 * r;
        for (s64 dx = -r; dx <= r; dx += step) {
            if (visit(vec2l{centre.x + dx, centre.y + dy})) return true;
        }
    }
    return false;
}
