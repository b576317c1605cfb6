#pragma once

// A path of tiles and the two ways paths are turned around. Every search hands its path over goal first:
// element 0 is the goal and the last element the tile to reach next, so a walker pops from the back. A path
// being stitched from several segments is held the other way, start first (a forward path), and reversed
// once complete.

#include "engine/math/vec2l.h"

#include <vector>

using Path = std::vector<world_tile>;

// A new path with the same tiles in reverse order; the given one is unchanged.
Path reverse_forward_path(const Path& path);

// Appends a goal-first segment to a forward path: its tiles from the last (its start) to element 0 (its
// goal), each unless it equals the path's current last tile. The tile where two segments meet therefore
// appears once: [C, B, A] appended to [X, A] gives [X, A, B, C], and to an empty path [A, B, C].
void append_path_segment_forward(Path* forward, const Path& segment);
