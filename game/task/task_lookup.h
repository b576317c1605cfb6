#pragma once

// Tasks by id across every player's task storage. Main thread, or a chunk-group thread under the
// shared-state hold (task managers are shared between the groups).

#include "game/task/task.h"

// The first task with that id, searching each player's storage in players-table order; null when none.
Task* get_task(task_id id);
