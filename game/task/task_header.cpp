/*
 * Gives a new task its identity and starting state, and answers questions about a task's state and
 * children by reading the task alone.
 */
#include "game/task/task_header.h"

#include "game/chunk/thread_roles.h"
#include "game/task/task_ids.h"

#include <algorithm>

void init_task_header(Task* task, TaskManager*, player_id owner_id, task_id parent_id) {
    // Checked before the id is taken, so that the counter is not touched from a group thread.
    require_off_group_threads("task creation");
    task->id = allocate_task_id();
    task->owner_id = owner_id;
    task->parent_id = parent_id;
    task->assigned_fobble_id = 0;
    task->state = TASK_STATE::QUEUED;
    task->revision = 1;
    task->next_assignment_attempt_time = 0;
}

bool task_is_active(const Task* task) {
    if (!task) return false;
    return task->state == TASK_STATE::QUEUED || task->state == TASK_STATE::ASSIGNED ||
           task->state == TASK_STATE::RUNNING;
}

// A linear search, so its cost grows with the number of children.
bool task_children_contain(const Task* task, task_id id) {
    if (!task) return false;
    return std::find(task->children.begin(), task->children.end(), id) != task->children.end();
}
