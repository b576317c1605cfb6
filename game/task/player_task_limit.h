#pragma once

// How many tasks one player's store may hold before the player's commands may add no more. Every stored
// task costs memory and a row, and is sent to every client online as it is made and to each one that logs
// in; a client sending area command after area command must not grow the store without end. The bound is a
// setting; its default leaves room for any colony in play.
//
// What counts is the player's task store as it stands: roots and children, whatever their state. That
// count is kept by the store itself on every add and removal, its reset and the loading of stored rows, so
// it needs no upkeep of its own and cannot drift from what is held. A finished task leaves the store in the
// frame its destroy goes out, so the count is the player's live work. The commands that make tasks (area,
// target and construction commands, the exchange's deposits and withdrawals) ask for room first; the tasks
// the world makes on its own (hauls to stockpiles, meals and sleep by the timetable, a workshop's one craft
// cycle at a time) are not refused: they are bounded by the player's stacks, creatures and workshops, and
// refusing them would leave workers unfed.
//
// Threads: main thread, command stage (the stores change only while the groups are parked).

#include "definitions/types.h"
#include "game/server_config/server_config.h"

struct Player;

// The bound in force: the default, or the configuration's value set at start-up.
extern s64 player_task_limit;

// The tasks the player's store holds; 0 without player or task manager.
s64 player_task_count(const Player* player);

// Whether `needed` more tasks keep the player's store within the bound, the world within its task budget
// and the accounts of the player's address within their share of it (game/player/world_budgets.h). False
// without player or task manager. A refusal by a budget writes its line (one per player and 10 s).
bool player_task_room(const Player* player, s64 needed);

// Ties the account to the address it was created from (game/player/world_budgets.h), its task store's
// tasks included.
void tie_account_to_address(Player* player, u32 address);
