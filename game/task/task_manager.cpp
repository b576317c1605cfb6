#include "game/task/task_manager.h"

void deinit_task_manager(TaskManager* manager) {
    if (!manager) return;
    std::vector<task_id>().swap(manager->taskqueue);
}

// Workers are not kept in the chunk groups yet, so there is no idle worker to wake.
void notify_idle_fobble_of_new_task(Player*) {}
