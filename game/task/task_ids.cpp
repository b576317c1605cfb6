/*
 * Both operations go through the bound world counter; no state is kept here.
 */
#include "game/task/task_ids.h"

#include "game/world_runtime/world_runtime_binding.h"

task_id allocate_task_id() { return world_task_id_counter()->take(); }

void remember_task_id(task_id id) { world_task_id_counter()->raise_past_any(id); }
