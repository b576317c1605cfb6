#pragma once

// Whether a target lies where a worker may act on it. A fobble is stepped by the group in which it is
// registered, and it changes a target (block, item, exchange) only when the target's tile lies in that same
// group, so that the target's own thread is the one that changes it; a fobble that walked up to a target of
// another group waits until migration has moved it there.
//
// Threads: any group thread while the groups step, and the main thread. They read the creature index and
// the chunk store, which change only while the groups are parked.

#include "engine/math/vec2l.h"

struct Fobble;

// True when the fobble is registered in the group of the tile's chunk; false for null, an unloaded chunk or
// a fobble in no group (even one standing in the tile's group).
bool walk_interaction_target_is_worker_local(const Fobble* fobble, world_tile tile);

struct Worker_Local_Tile {
    world_tile tile{};  // (0, 0) when not found
    bool found = false;
};

// The first of the neighbours (+1, 0), (-1, 0), (0, +1), (0, -1) that lies in the same group as the tile
// and can be walked on; not found for a tile of an unloaded chunk or when none qualifies.
Worker_Local_Tile find_worker_local_adjacent_traversable_tile(world_tile tile);
