#pragma once

// One of the eight chunk groups: a set of chunks simulated by one thread, the creatures living in them,
// the item stacks that lie in them or are held there, the production events and the committed-change
// journal of what changed inside it during a frame.
//
// Shared state while the groups step. Between the two frame barriers the eight group threads run at the
// same time. Each may freely change its own chunks' blocks, its own creatures, its own journal and events,
// and its own step clock. Everything else that two groups can reach is touched only while the thread holds
// the tile map's `mutex` (through `World_Shared_Hold`, game/chunk/world_shared_hold.h):
//   - every item pool and slot storage (a stack may be handed to a workshop, exchange or stockpile whose
//     chunk belongs to another group, and a creature's carried stacks may sit in another group's pool),
//   - the item locator table and the item id counter's users that place stacks,
//   - stockpile grids and the players' task managers,
//   - creatures of other groups (idle fobbles told to seek work),
//   - the host journal.
// The hold is taken once, by the outermost operation that needs it; operations called inside it see that
// their thread already holds it and do not take it again. Every entry point of the item store, its
// lookups included, takes it (a transfer holds it from its capture to its publication). Journal locks are
// taken after it, never before, so the order is always tile map mutex, then a journal's lock.
// Pointers into pools or slot storages obtained under the hold are used only within that hold; across
// holds, code keeps ids and looks them up again. The main thread runs only while every group waits at a
// barrier, so it needs no hold.

#include "engine/math/vec2l.h"
#include "game/chunk/chunk.h"
#include "game/economy/economic_event.h"
#include "game/item/item_pool.h"
#include "game/object/entity_storage.h"
#include "game/simulation/committed_change_journal.h"

#include <thread>
#include <vector>

inline constexpr s64 CHUNK_GROUP_COUNT = 8;
// A chunk joins a neighbour's group only while that group holds fewer chunks than this.
inline constexpr s64 CHUNK_GROUP_CHUNK_LIMIT = 16;

struct ChunkGroup {
    chunk_group_id id = 0;  // 1 to 8, its place in the tile map's group array plus one
    bool active = false;    // only active groups step, are validated, migrate and are found by id
    std::vector<chunk_key> chunks;  // in the order they joined
    EntityStorage entities;  // every creature whose position lies in the group's chunks
    ItemPool item_pool;
    ItemSlotStorage world_item_slots;  // the ground of the group
    CommittedChangeJournal committed_changes;
    EconomicEventStorage economic_events;
    // The step clock, the group thread's own: the main thread changes it only while the thread waits.
    f64 accumulator = 0;  // simulated seconds owed
    f64 gt = 0;           // simulated seconds since activation
    // Written by the main thread before it passes the frame start barrier, read by the group after it.
    f64 frame_dt = 0;
    bool should_exit = false;
    std::thread thread;
};
