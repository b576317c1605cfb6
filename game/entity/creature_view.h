#pragma once

// What a chunk group may read of another group's creatures: a copy of every creature's public facts, built
// by the main thread before the groups run each frame (after the crossers have migrated, before the frame
// start barrier) and read-only while they run. It is stale by at most one frame: a hunter chasing a cow of
// another group, the carrier of a stack, the closest fobble to a task all read it here, and never the other
// group's storage, whose thread changes the creature meanwhile. A group reads its own creatures directly.
//
// Threads: `build_creature_view` and `reset_creature_view` on the main thread (checked); the lookups on any
// thread while the groups run, and on the main thread.

#include "engine/math/vec2.h"
#include "game/object/records/entity.h"

#include <cstddef>
#include <vector>


struct CreatureViewEntry {
    entity_id id = 0;
    const TypeInfo* kind = nullptr;  // the concrete kind (`Cow`, `Fobble`, `Pig`)
    player_id owner_id = 0;
    world_pos p{};
    vec2 v{};
    ENTITY_STATE lifecycle_state{};
    u8 state = 0;  // the kind's own state: COW_STATE, FOBBLE_STATE or PIG_STATE as its code
    s32 health = 0;
    task_id task = 0;  // a fobble's task; 0 for animals
    chunk_group_id group_id = 0;  // the group whose storage held it when the view was built
};

struct CreatureView {
    u64 builds = 0;  // how many times the view was built; tells a reader which frame it sees
    // Active groups in activation order, each group's creatures in storage order (cows, fobbles, pigs).
    std::vector<CreatureViewEntry> entries;
    // The first entry of each id: an open-addressed table of entry positions (position + 1, 0 for a free
    // cell), a power of two in size and at most half full. The build runs every frame on the main thread
    // while every group waits for it, over every creature of the world: a table of nodes allocated and freed
    // per creature made it cost eight groups' worth of waiting; this one keeps its storage from frame to frame.
    std::vector<u32> cells;
};

extern CreatureView creature_view;

// Copies every creature of every active group, DESTROYED ones included (readers see that they died).
void build_creature_view();
// Empties the view and releases its storage (world reset).
void reset_creature_view();

// The creature's entry as of the frame's start; null when no group held it then.
const CreatureViewEntry* find_creature_in_view(entity_id id);
