#pragma once

// The task header's filling and the small predicates every task rule asks.

#include "game/object/records/task.h"

struct TaskManager;

// Fills the header of a task being built: the next task id (the counter then grows by one), the owner and
// the parent, no worker, QUEUED, revision 1, no assignment delay. Every other member keeps its value (the
// kind's compiled defaults plus what the caller set). The manager is the one that will store the task;
// the header does not depend on it. Main thread only (checked): the counter is taken without ordering
// against other creators.
void init_task_header(Task* task, TaskManager* manager, player_id owner_id, task_id parent_id);

// QUEUED, ASSIGNED or RUNNING; false for null.
bool task_is_active(const Task* task);

// Whether the id is in the task's `children`; false for null.
bool task_children_contain(const Task* task, task_id id);
