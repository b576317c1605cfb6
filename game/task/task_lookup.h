#pragma once

// Tasks by id over every player, and the removal of one task from its owner. Tasks are kept per player
// (in each player's task manager), so a lookup by id alone asks every player's storage in turn; the
// number of players is small next to the number of tasks each one holds.
//
// Threads: main thread, while the chunk groups are parked.

#include "game/object/task_storage.h"

// From a stored task's `Task` back to its record, once its kind is known.
template <Task_Kind Kind>
Kind* task_as(Task* task) {
    static_assert(begins_with_family_base<Kind, Task>(), "a task kind must begin with its Task");
    return reinterpret_cast<Kind*>(task);
}
template <Task_Kind Kind>
const Kind* task_as(const Task* task) {
    static_assert(begins_with_family_base<Kind, Task>(), "a task kind must begin with its Task");
    return reinterpret_cast<const Kind*>(task);
}

// Calls `visit(Kind&)` with the task's record for the kind its `task_type` names, and answers true; false
// without a call for null or a `task_type` that is none of the task kinds.
template <class Visit>
bool visit_task_kind(Task* task, Visit&& visit) {
    if (!task) return false;
    return for_each_type_until(Task_Kinds{}, [&]<class Kind>() {
        if (task->task_type != type_of<Kind>()) return false;
        visit(*task_as<Kind>(task));
        return true;
    });
}

// The first task with the id in the storages of the players, in the order of the players table; null for
// id 0 or when no player holds it.
Task* get_task(task_id id);

// Takes the task's id out of its owner's queue, keeping the order of the rest, and the task out of its
// owner's storage (its `children` released). False, with nothing changed, for null, a task whose owner
// has no task manager, or one its owner's storage does not hold. The pointer is dead afterwards.
bool task_remove_from_storage(Task* task);

// Where the task stands among its siblings: for a child, the position of its id in its parent's
// `children`; for a root, the position of its id in its owner's queue; 0 when the task, its parent or its
// owner's task manager cannot be found or the id is not listed.
s64 task_order_index(const Task* task);
