#pragma once

// What the fobble update reports of an assigned task, turned into task state: picked up (ASSIGNED to
// RUNNING), its tree succeeded (completed, or a build-site haul queued again while its block needs more),
// its tree failed (re-queued after a failed walk, else the tree cancelled).
//
// Threads: the working fobble's group thread (or the main thread). Each procedure makes its changes in one
// shared-state hold taken here; one that releases its fobble lets go of the hold before the fobble seeks
// and takes a new one for what follows. Called outside the hold (checked by the seek).

#include "game/object/records/task.h"

#include <string_view>

// ASSIGNED to RUNNING, with the task and its fobble recorded; nothing for another state.
void task_start(Task* task);

// The task's tree succeeded, done by the fobble given: the fobble's next task is assigned before the
// completed task's DESTROY is recorded.
void task_complete(Task* task, entity_id fobble_id);

// A build-site haul whose block still needs material goes back to QUEUED under its build task instead of
// completing, and its fobble is released to seek; true when that happened.
bool repeat_buildsite_haul_if_needed(Task* task, entity_id fobble_id);

// Publishes once more the block a completed `BuildTask` built or the field a `SowTask` sowed.
void task_checkpoint_completed_block(Task* task);

// The task's tree failed: a failed walk is retried when the kind allows, anything else cancels the tree
// with the reason.
void finish_failed_task(Task* task, entity_id fobble_id, std::string_view reason);
