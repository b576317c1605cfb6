#pragma once

// Ending a task that cannot or must not go on. A cancellation always ends a whole tree: a child climbs to
// its root, the root cancels its children depth first (each child's DESTROY before its parent's), and at
// the end the one fobble the tree's changes were filed under is released, seeks once and is recorded once.
// A task whose fobble only failed to walk to the work is put back in the queue instead, closed to that
// fobble for 10.0 s. A cancelled `CraftTask` releases its craft order (game/block/craft_order_release.h).
//
// Threads: the main thread and the group threads (a failed tree, starvation). The tree's changes are made in
// one shared-state hold taken by the outermost call; the final seek runs after the hold is let go, and the
// fobble's record in a new hold. Called outside the hold when a seek may follow (checked by the seek).

#include "game/object/records/task.h"

#include <string_view>

inline constexpr f64 TASK_WALK_RETRY_SECONDS = 10.0;

// Cancels the task's tree with the reason, releasing the fobble that worked on it (the id given, or the
// task's worker for 0), which then seeks.
void task_cancel(Task* task, std::string_view reason, entity_id fobble_id);

// The same for a fobble that is dying: no fobble seeks anywhere in the cancellation, so the dying one
// cannot be given work it would never start.
void task_cancel_for_dying_fobble(Task* task, std::string_view reason, entity_id fobble_id);

// The general form: `within_parent` cancels only the task's own subtree (no climb to the root),
// `fallback_fobble_id` files the changes when no fobble is named, `no_seek` leaves out the final seek.
void task_cancel_internal(Task* task, std::string_view reason, entity_id fobble_id, bool within_parent,
                          entity_id fallback_fobble_id, bool no_seek);

// The task's worker, else the first worker named in its subtree, children in order; 0 for none.
entity_id task_tree_assigned_fobble(const Task* task);

// Puts a task whose walk failed back to QUEUED (a root at the back of the queue), with a 10.0 s slot for
// the failing fobble, and releases that fobble, which seeks at once. A haul keeps its stack and starts
// over (`task_requeue_payload`); a haul under a build or craft stays in its tree, which goes on. False for
// null and for the exchange withdrawal, which the caller cancels instead.
bool task_requeue_for_retry(Task* task, entity_id fobble_id);
