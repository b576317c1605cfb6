/*
 * Decides whether a player may add tasks, testing the player's own store first and the world and
 * address budgets after it, and keeps the store's address in step with the account's.
 */
#include "game/task/player_task_limit.h"

#include "game/object/records/player.h"
#include "game/player/world_budgets.h"
#include "game/task/task_manager.h"

s64 player_task_limit = DEFAULT_PLAYER_TASK_LIMIT;

s64 player_task_count(const Player* player) {
    if (!player || !player->task_manager || !player->task_manager->tasks) return 0;
    return static_cast<s64>(player->task_manager->tasks->count);
}

bool player_task_room(const Player* player, s64 needed) {
    if (!player || !player->task_manager || !player->task_manager->tasks) return false;
    // Reaching the bound exactly is allowed: with a limit of 100 and 98 held, 2 more pass and 3 do
    // not.
    if (player_task_count(player) + needed > player_task_limit) return false;
    const s64 by_address = address_task_count(player->task_manager->tasks->owner_address);
    const BUDGET_ROOM room = world_budget_room(WORLD_BUDGET::TASKS, player->id, world_task_count, by_address, needed);
    if (room == BUDGET_ROOM::FREE) return true;
    note_world_budget_refusal(WORLD_BUDGET::TASKS, player->id, room, room == BUDGET_ROOM::WORLD_FULL ? world_task_count : by_address);
    return false;
}

void tie_account_to_address(Player* player, u32 address) {
    if (!player) return;
    tie_player_to_address(player->id, address);
    // The address is read back by player id, not taken from the argument, so the tie above must
    // come first.
    if (player->task_manager && player->task_manager->tasks)
        set_task_storage_address(player->task_manager->tasks, player_creating_address(player->id));
}
