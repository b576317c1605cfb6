#pragma once

// The process-wide task-id counter: the runtime state's `next_task_id`, reached through the world runtime
// binding (game/world_runtime/world_runtime_binding.h), like the block and item counters. Tasks are created
// on the main thread only; the counter is atomic all the same, since it is the one the binding hands out.

#include "game/object/ids.h"

// The counter's value, which is then raised by one. Taking an id before a counter is bound is a broken
// start-up order and stops the process.
task_id allocate_task_id();

// Keeps a known id from being handed out again: an id at or above the counter raises it to id + 1. Tasks
// never carry generated ids, so unlike blocks and creatures no id is passed over.
void remember_task_id(task_id id);
