#pragma once

// A player's task manager, owned by the player: the player's tasks of every kind, roots and children, in a
// storage of its own on the heap, and the queue of the player's root tasks in queue order.

#include "game/task/task_storage.h"

#include <atomic>
#include <vector>

struct Player;
struct TypeInfo;

struct TaskManager {
    std::vector<task_id> taskqueue;  // appended to only through `task_queue_append`
    TaskStorage* tasks = nullptr;  // owned; present from init_task_manager to deinit_task_manager
    // Raised by every change that can make a leaf of the player's queue takeable for some fobble (a root
    // queued, re-queued or paused, a task's state or tree changing, a deferral cleared, a retry slot taken
    // from another fobble, a removal). A fobble whose last walk of the queue found nothing keeps the value it
    // saw, and while it is unchanged (and nothing else the walk depended on moved) it need not walk again.
    // Written under the shared-state hold or while the groups are parked; read before the hold is taken.
    std::atomic<u64> work_generation{0};
};

// Gives the manager a new, empty task storage; the queue is left as it is.
void init_task_manager(TaskManager* manager);

// Tears the manager down without publishing or persisting anything: releases every stored task's children,
// then the storage and the queue. The caller then releases the manager.
void deinit_task_manager(TaskManager* manager);

// Tears every player's task manager down and empties the players table (world reset and shutdown).
void deinit_authoritative_players();

// Appends a root's id to the back of the queue and raises the manager's `work_generation`: every append
// goes through here. Nothing for no manager.
void task_queue_append(TaskManager* manager, task_id id);

// Raises `work_generation`; nothing for no manager.
void raise_task_work_generation(TaskManager* manager);
// The same for the manager that holds the task.
void raise_task_work_generation_for(const Task* task);

// Every idle worker of the player without a task looks for one in the player's queue: the groups in the
// order of the active list, each group's fobbles in storage order, each seeing the queue as the earlier
// seeks left it. On a group thread the group's own fobbles seek at once and the player's fobbles of other
// groups that were idle at the frame's start are sent SEEK_WORK (once per frame and sending group). Called
// outside the shared-state hold (checked), since seeks search routes.
void notify_idle_fobble_of_new_task(Player* player);

// A stack of the kind became available: the queued haul leaves that wait for that kind (a build-site haul
// for `Log`, a craft haul for its item kind) without a found stack lose their deferral, and the owners
// whose leaves did are woken as above, players in table order. Outside the shared-state hold (checked).
void notify_idle_fobbles_of_available_item(const TypeInfo* item_type);

// Puts `notify_idle_fobbles_of_available_item` into the resource blocks' hooks (game/block/resource_blocks.h),
// so that a felled tree's logs wake the fobbles waiting for them: once at start-up, before the groups step.
void install_item_announcement_hook();
