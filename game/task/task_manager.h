#pragma once

// A player's task manager, owned by the player: the queue of the player's root tasks, in queue order.

#include "game/object/ids.h"

#include <vector>

struct Player;

struct TaskManager {
    std::vector<task_id> taskqueue;
};

// Tears the manager down without publishing or persisting anything; the caller then releases it.
void deinit_task_manager(TaskManager* manager);

// Every idle worker of the player without a task looks for one in the player's queue.
void notify_idle_fobble_of_new_task(Player* player);
