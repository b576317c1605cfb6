#pragma once

// One of the eight chunk groups: a set of chunks simulated by one thread, the creatures living in them,
// the item stacks that lie in them or are held there, the production events and the committed-change
// journal of what changed inside it during a frame.
//
// Shared state while the groups step. Between the two frame barriers the eight group threads run at the same
// time as each other and never at the same time as the main thread, which runs every other stage of the
// frame and so needs no lock for anything below. The table says, for each kind of state, who may write it
// while the groups run, who may read it, and by what means; a change that adds a kind of sharing adds its
// row here. The checks are those of game/chunk/thread_roles.h; they stay on in every build.
//
// - a chunk's structure: its tiles, occupancy cells and which blocks its storage holds
//     writes: nobody; the main thread (commands, their undo, the finalised destroy), a generation worker before
//       READY
//     reads: any group: the walk rule, path searches, a walker at a border; structure and immutable facts (kind, id)
//     means: checked: a group thread that would change a cell stops (`require_off_group_threads`)
// - a block's own fields (health, growth, state, progress)
//     writes: the group whose chunk holds the block
//     reads: that group only; what another group needs of it beyond kind and id it asks the main thread for
//     means: ownership
// - creatures (fobbles, cows, pigs) and what they carry in their own fields
//     writes: the group whose storage holds the creature, until migration moves it
//     reads: that group; other groups read `creature_view` (game/entity/creature_view.h) only
//     means: the view is built by the main thread before the start barrier; recording another group's creature stops
// - effects on another group's creature (told to seek work, damage, a task released under it)
//     writes: the sending group, into its own `creature_effects_out`
//     reads: the main thread
//     means: `send_creature_effect`; applied after the end barrier and before the journal merge, in group id order
//       and then send order, recorded in the holding group's journal (game/entity/creature_effects.h)
// - item pools, slot storages (ground, carried, workshop, exchange) and each ground's by-kind index
//     writes: any group
//     reads: any group
//     means: the shared-state hold (the tile map's `mutex` through `World_Shared_Hold`); no pointer leaves the hold
//       that produced it: lookups that hand out pointers require the hold on a group thread
// - the item locator table
//     writes: any group
//     reads: any group
//     means: the shared-state hold
// - stockpile grids and their `current` counts
//     writes: any group
//     reads: any group
//     means: the shared-state hold
// - players' task managers and their tasks
//     writes: any group
//     reads: any group
//     means: the shared-state hold (the task system's row refines this one)
// - `entity_group_index`, `block_chunk_index`, the chunk table and group membership
//     writes: nobody; the main thread while the groups are parked
//     reads: any group
//     means: written only while the groups are parked
// - a group's journal
//     writes: any group (the journal follows the object, not the thread)
//     reads: the main thread (merge)
//     means: the journal's own lock, taken after the hold, never before
// - the host journal
//     writes: any group (objects outside every group)
//     reads: the main thread (merge)
//     means: its lock, taken after the hold
// - a group's economic events, step clock and effect outbox
//     writes: that group
//     reads: that group
//     means: ownership; the main thread changes them only while the groups are parked
// - the persistence dirty and delete queues
//     writes: any group
//     reads: the main thread, once a frame
//     means: the persistence-queue mutex
// - id counters (blocks, items, creatures, craft orders, tasks; players, orders, contracts, events)
//     writes: any group
//     reads: any group
//     means: atomic counters
// - a workshop in its craft cycle (recipe, progress, orders, state)
//     writes: the workshop's group (the crafting worker stands there), or the main thread
//     reads: that group
//     means: ownership, checked (a cycle of another group's workshop stops); consuming the inputs and placing the outputs each
//       run, publication included, in one shared-state hold; the live craft-order count is lowered under it
// - the recipe catalogue
//     writes: nobody; the main thread at start-up, before any group thread exists
//     reads: any group, without a lock
//     means: filled once by `init_recipes`
// - the players table, contracts, exchange orders and transactions
//     writes: nobody; the main thread
//     reads: any group
//     means: written only while the groups are parked
//
// Lock order: the tile map `mutex` (the shared-state hold) first, then a journal's lock; nothing takes the
// hold while it holds a journal's lock. The hold is taken once, by the outermost operation that needs it;
// operations called inside it see that their thread holds it and do not take it again. A placement and its
// publication run in one hold. Path searches never run under the hold. Code keeps ids across frames and
// across holds, never pointers. The main-thread steps of the rule run in the simulate stage: the crossers
// migrate, then `run_chunk_groups` builds the creature view before the start barrier and applies the queued
// creature effects after the end barrier; the journals are merged after that.

#include "engine/math/vec2l.h"
#include "game/chunk/chunk.h"
#include "game/economy/economic_event.h"
#include "game/entity/creature_effect.h"
#include "game/item/ground_stack_index.h"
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
    GroundStackIndex ground_stacks;    // the ground's stacks by kind, kept by the item store
    CommittedChangeJournal committed_changes;
    EconomicEventStorage economic_events;
    // Effects on other groups' creatures sent during the frame; written only by this group's thread while
    // the groups run, applied and emptied by the main thread after they finish.
    CreatureEffectOutbox creature_effects_out;
    // The step clock, the group thread's own: the main thread changes it only while the thread waits.
    f64 accumulator = 0;  // simulated seconds owed
    f64 gt = 0;           // simulated seconds since activation
    // Written by the main thread before it passes the frame start barrier, read by the group after it.
    f64 frame_dt = 0;
    bool should_exit = false;
    std::thread thread;
};
