#include "game/task/task_lookup.h"

#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"

#include <algorithm>

Task* get_task(task_id id) {
    if (id == 0) return nullptr;
    for (auto& [player_id_key, player] : authoritative_players) {
        (void)player_id_key;
        if (!player.task_manager || !player.task_manager->tasks) continue;
        if (Task* task = task_storage_find(player.task_manager->tasks, id)) return task;
    }
    return nullptr;
}

bool task_remove_from_storage(Task* task) {
    if (!task) return false;
    Player* owner = get_player(task->owner_id);
    if (!owner || !owner->task_manager || !owner->task_manager->tasks) return false;
    TaskManager* manager = owner->task_manager;
    task_id id = task->id;
    if (task_storage_find(manager->tasks, id) != task) return false;
    std::erase(manager->taskqueue, id);
    // The storage ends the record only when its slot is reused, so the children go now.
    std::vector<task_id>().swap(task->children);
    return remove_task_from_storage(manager->tasks, id);
}

s64 task_order_index(const Task* task) {
    if (!task) return 0;
    const std::vector<task_id>* siblings = nullptr;
    if (task->parent_id != 0) {
        const Task* parent = get_task(task->parent_id);
        if (parent) siblings = &parent->children;
    } else {
        const Player* owner = get_player(task->owner_id);
        if (owner && owner->task_manager) siblings = &owner->task_manager->taskqueue;
    }
    if (!siblings) return 0;
    auto found = std::find(siblings->begin(), siblings->end(), task->id);
    return found == siblings->end() ? 0 : static_cast<s64>(found - siblings->begin());
}
