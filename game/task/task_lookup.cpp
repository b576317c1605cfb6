#include "game/task/task_lookup.h"

#include "game/object/task_storage.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"

Task* get_task(task_id id) {
    for (auto& [player_id, player] : authoritative_players) {
        TaskManager* manager = player.task_manager;
        if (!manager || !manager->tasks) continue;
        if (Task* task = task_storage_find(manager->tasks, id)) return task;
    }
    return nullptr;
}
