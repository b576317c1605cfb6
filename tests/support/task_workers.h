#pragma once

// What the tests of task lifecycles on the group threads share: their workers, placed straight into a
// group, the read of a task's state as a group thread must make it, and the check that every active task
// and its worker name each other once.

#include "game/chunk/chunk_group.h"
#include "game/chunk/chunk_geometry.h"
#include "game/object/ids.h"
#include "game/task/task_header.h"

#include <initializer_list>
#include <vector>

// A Fobble of the owner at the tile, with the id given, stored in the group and registered there; false
// (and a test failure) when the group's storage refused it.
bool add_task_worker(ChunkGroup* group, entity_id id, player_id owner, world_tile at);

// The task's state, read under the shared-state hold: another group's worker may be changing it.
TASK_STATE task_state_under_hold(Task* task);

// Every worker that names a task holds it (assigned or running, naming the worker back), a worker without
// a task names none, and every active task of the owners' managers is named by exactly one of the workers.
void expect_each_active_task_held_once(const std::vector<entity_id>& workers, std::initializer_list<player_id> owners);
