#pragma once

// Tasks by id over every player, the manager that holds a task, and the active tasks that already cover a
// target. Tasks are kept per player (in each player's task manager); a lookup by id is one probe of the
// index of every storage's tasks (ids are unique across storages), which names the task's storage, and
// answers the task when a player of the players table owns that storage: the same answer as asking every
// player's storage in table order, at the cost of one probe however many players and tasks there are.
//
// Threads: `get_task`, `task_manager_contains` and `task_manager_for_task` are called from the main thread
// and from the chunk-group threads without the shared-state hold: they read the players table and the
// storages' id index, which change only on the main thread while the groups are parked, so the addresses
// they answer stay valid for the frame. What a group thread may then do with the task is written in the
// task row of the table beside `ChunkGroup`. The lookups of active tasks by target are main-thread only
// (checked).

#include "game/task/task_storage.h"

#include <unordered_set>
#include <vector>

struct Block;
struct TaskManager;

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

// The first task with the id in the storages of the players, in the order of the players table, of any
// kind and state (finished tasks not yet removed included); null for id 0 or when no player holds it.
Task* get_task(task_id id);

// Whether the manager's storage holds a task with the id; false for no manager or no storage.
bool task_manager_contains(const TaskManager* manager, task_id id);

// The manager of the task's owner when the owner is a player with a task manager (whether or not it holds
// the task); otherwise the first manager, in the players table's order, that holds the task's id; null for
// null or when none holds it.
TaskManager* task_manager_for_task(const Task* task);

// The ids of the players whose storage holds at least one task, in the players table's order: the
// players a walk of the table would find tasks with, found from the stores that hold tasks, so that the
// accounts without a task cost nothing. Main thread only (checked).
std::vector<player_id> players_holding_tasks();

// The first active `HuntTask` of the creature, players in table order, each manager's hunts in storage
// order; null for id 0 or none.
HuntTask* find_active_hunt_task_for_target(entity_id target);

// The same for the `GatherTask`s of a bush, the `ReapTask`s of a wheat and the `WoodCutTask`s of a tree.
GatherTask* find_active_gather_task_for_bush(block_id bush);
ReapTask* find_active_reap_task_for_wheat(block_id wheat);
WoodCutTask* find_active_woodcut_task_for_tree(block_id tree);

// The first active `MineOreTask` of the ore in this manager alone, in storage order; null for no manager.
// Another player mining the same ore does not count.
MineOreTask* find_active_mine_ore_task_of_manager(TaskManager* manager, block_id ore);

// The blocks that some player's active `GatherTask`s, or `ReapTask`s, cover: what the lookups above would
// find for each id, gathered by one walk over the tasks of the kind, for a caller that asks about many
// blocks at once (an area command asks about up to 1 024 tiles).
std::unordered_set<block_id> active_gather_task_bushes();
std::unordered_set<block_id> active_reap_task_wheats();

// The first active `BuildTask` of the manager, in storage order, with the block's owner, id and tile;
// every further match is left alone and logged as a duplicate warning. Null when either is missing or
// nothing matches.
BuildTask* find_active_build_task_for_block(TaskManager* manager, const Block* block);

// The first active `SowTask` of the manager, in storage order, with the wheat field's owner, id and tile;
// null when either is missing or nothing matches. Further matches are left alone: sowing a field twice
// only finishes it sooner.
SowTask* find_active_sow_task_for_wheat(TaskManager* manager, const Block* wheat);
