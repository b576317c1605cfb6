#include "game/task/player_task_limit.h"

#include "game/object/records/player.h"
#include "game/task/task_manager.h"

s64 player_task_limit = DEFAULT_PLAYER_TASK_LIMIT;

s64 player_task_count(const Player* player) {
    if (!player || !player->task_manager || !player->task_manager->tasks) return 0;
    return static_cast<s64>(player->task_manager->tasks->count);
}

bool player_task_room(const Player* player, s64 needed) {
    if (!player || !player->task_manager || !player->task_manager->tasks) return false;
    return player_task_count(player) + needed <= player_task_limit;
}
