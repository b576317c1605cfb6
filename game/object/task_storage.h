#pragma once

// One player's tasks of every kind, roots and children alike: one bucket array per task kind and a running
// count, made by the storage rule from the task kind list; every operation visits the kinds in TASK_TYPE
// code order. The storage reads nothing of a task but its id: trees, queues and states are the task code's.
// It never releases a stored task's `children`; whoever removes tasks or resets the storage does.
//
// Threads: adds, removals and the reset run on the main thread while the chunk groups are parked; the
// groups only find tasks and change them in place.

#include "game/object/kind_storage.h"
#include "game/object/kinds.h"
#include "game/task/task_kinds.h"

using TaskStorage = Kind_Storage<Task, Task_Kinds>;

template <class Kind>
concept Task_Kind = Kind_Of<Kind, Task_Kinds>;

// Copies the task into its kind's array; always true. The caller finds the stored copy again by id.
template <Task_Kind Kind>
bool task_storage_add(TaskStorage* storage, const Kind& task) {
    return kind_storage_add(storage, task);
}

// The first task with that id, the lower kind code first, or null.
Task* task_storage_find(const TaskStorage* storage, task_id id);

// Frees the slot of the first task with that id; false, with nothing changed, when none has it. The
// owner's queue and the parent's children are not touched.
bool remove_task_from_storage(TaskStorage* storage, task_id id);

// Every bucket released, then `count` 0.
void reset_task_storage(TaskStorage* storage);
