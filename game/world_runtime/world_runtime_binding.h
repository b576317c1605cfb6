#pragma once

// What the game code reads of the server's runtime state. The game does not see the server target, so the
// server binds these once at start-up, before the tile map is set up and before any id is taken; tests bind
// values of their own. Every pointer must stay valid until the binding is replaced.
//
// - `fixed_step` and `time_scale`: the chunk groups' step (f32) and its scale (f64); the groups read them on
//   every test of their step loop, while the main thread waits at the frame end barrier.
// - `world_seed`: the seed of world generation.
// - the block, entity and item id counters: taken and raised through `allocate_block_id`,
//   `remember_block_id`, `remember_entity_id`, `allocate_item_id` and `remember_item_id`.
// - the craft-order id counter: raised through `remember_craft_order_id` when stored orders come back.
// - the task id counter: taken through `allocate_task_id` (main thread only) and raised through
//   `remember_task_id` when stored tasks come back.
// - the world clock: read by the timetable services, the game time of a real step and `world_clock_seconds`
//   ("now" for what the groups stamp); the group threads read it while the main thread, its only writer,
//   waits at a frame barrier.

#include "game/object/id_counter.h"

struct WorldClock;

struct WorldRuntimeBinding {
    const f32* fixed_step = nullptr;
    const f64* time_scale = nullptr;
    const s64* world_seed = nullptr;
    Id_Counter* next_block_id = nullptr;
    Id_Counter* next_entity_id = nullptr;
    Id_Counter* next_item_id = nullptr;
    Id_Counter* next_craft_order_id = nullptr;
    Id_Counter* next_task_id = nullptr;
    const WorldClock* world_clock = nullptr;
    // The craft orders that exist in the world; lowered under the shared-state hold when one is removed.
    s64* live_craft_order_count = nullptr;
};

// Replaces the binding; an all-null binding unbinds.
void bind_world_runtime(const WorldRuntimeBinding& binding);

// The bound values. Reading one that was never bound is a broken start-up order and stops the process.
f32 world_fixed_step();
f64 world_time_scale();
s64 world_seed();
Id_Counter* world_block_id_counter();
Id_Counter* world_entity_id_counter();
Id_Counter* world_item_id_counter();
Id_Counter* world_craft_order_id_counter();
Id_Counter* world_task_id_counter();
const WorldClock& world_runtime_clock();
f64 world_clock_seconds();
s64* world_live_craft_order_count();
