#pragma once

// A finished task leaves in two steps: at completion or cancellation it is unlinked from its parent at
// once (and published as a destroy by its caller); once the destroy was sent and its row deleted it is
// removed from its owner's storage.
//
// Threads: `task_unlink_from_parent` runs on the main thread and on the group threads (a fobble that
// completes or abandons its task); the parent may belong to a tree another group's fobble works on, so on
// a group thread it runs inside the shared-state hold (checked). The removal is main-thread only (checked).

#include "game/object/records/task.h"

// Takes the task out of its parent's `children` (the first entry of its id, the others keeping their
// order) and records the parent's UPDATE in the journal of the task's worker's group, or of the fallback
// fobble's, or the host journal; a refused record stops the process. The task's `parent_id` becomes 0 in
// every case, also when the parent is gone or does not list the task. Nothing for null or a root.
void task_unlink_from_parent(Task* task, entity_id fallback_fobble_id);

// Takes the first queue entry of the task's id out of its manager's queue, keeping the order of the rest,
// and the task out of the manager's storage (its `children` released). The manager is the owner's, or
// the one that holds the id. False, with nothing changed, for null, a task without a manager, or one its
// manager's storage does not hold. The pointer is dead afterwards.
bool task_remove_from_storage(Task* task);
