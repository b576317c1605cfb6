/*
 * Joins goal-first segments into a start-first path and turns paths around, both by reading tiles
 * backwards.
 */
#include "game/navigation/path.h"

Path reverse_forward_path(const Path& path) { return Path(path.rbegin(), path.rend()); }

void append_path_segment_forward(Path* forward, const Path& segment) {
    forward->reserve(forward->size() + segment.size());
    for (auto tile = segment.rbegin(); tile != segment.rend(); ++tile) {
        // Emptiness is tested first, as back() on an empty vector is undefined.
        if (!forward->empty() && forward->back() == *tile) continue;
        forward->push_back(*tile);
    }
}
