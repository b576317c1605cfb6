#pragma once

// The step of a fobble, once per fixed step of its group: hunger and starvation; then, when the task system
// assigned it a task, the pick-up (the task's tree built, the working state set, the task started, no tick
// yet); or, while it works, one tick of its tree: RUNNING leaves the task running, SUCCESS completes it and
// FAILURE fails it with the reason its state had before the tick (a failed craft first abandons the
// workshop's craft cycle), and the finished tree is freed. Every change of the fobble is recorded as an
// UPDATE in its group's journal; a fobble whose tree runs is recorded in every step, one without a task only
// when its hunger changed. A step's record says whether the step changed only what drifts (position,
// motion, hunger, walk target), which the row writes pace.
//
// A tree left behind by a cancellation made elsewhere is freed here, by the fobble's own step: at the next
// pick-up, or at its first step without a task. A working fobble found without a tree fails its task with
// its state's reason, and one whose task no longer exists is a broken invariant (fatal).
//
// Threads: the thread of the fobble's group. A hunger-only step and a RUNNING tick take no hold: the fobble
// and its group's journal are the group's own, and the task is found by id and read as the own fobble's
// running task (the rule beside `ChunkGroup`). The pick-up, the finish and a death take the shared-state hold
// inside their task and item calls, never around a seek.

#include "game/object/records/fobble.h"

#include <string_view>

// The reason a task fails with, by the state its fobble worked in; empty for NONE, IDLE and FREE_TIME, in
// which a fobble is not ticked.
std::string_view fobble_task_failure_reason(FOBBLE_STATE state);

// The working state a task kind puts its fobble in at pick-up.
FOBBLE_STATE fobble_state_for_task_kind(const TypeInfo* task_kind);

// One step of the fobble, dt in real seconds.
void update(Fobble* fobble, f32 dt);

// The update-table form: the group step hands over the stored record's header.
void update_fobble_entity(Entity* fobble, f32 dt);

// Fills the fobble entry of the group step's update table (start-up, before any group steps).
struct ChunkGroupUpdateTable;
void install_fobble_update(ChunkGroupUpdateTable* table);
