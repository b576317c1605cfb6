#pragma once

// The craft-order commands: CRAFT_ORDER adds an order to a workshop the actor owns, REMOVE_CRAFT_ORDER takes
// one away and ends what was under way for it. Adding creates no task and tells no worker: the frame's craft
// scheduling turns waiting orders into task trees (game/simulation/authoritative_craft_scheduling.h).
//
// Threads: main thread, in the command stage, while the chunk groups are parked (checked).

#include "game/object/records/craft_order.h"
#include "game/simulation/authoritative_command_result.h"
#include "game/object/records/task_kinds.h"

#include <cstddef>

struct Player;

// Orders one workshop may hold at once. Each order is kept, stored and sent to the workshop's watchers until
// it is done or removed; a workshop works through them one cycle at a time, so a player queues a few, and a
// client that sends CRAFT_ORDER in a loop would otherwise grow the list without end.
inline constexpr std::size_t WORKSHOP_CRAFT_ORDER_LIMIT = 64;

// A new waiting order with the next craft-order id, revision 1; the world's live craft-order count rises by 1.
CraftOrder make_craft_order(CRAFT_ORDER_TYPE type, const TypeInfo* item_type, s32 amount);

// The first active `CraftTask` (QUEUED, ASSIGNED or RUNNING) in the player's own task storage, in storage
// order, for the workshop and order; null also without player, task manager or storage.
CraftTask* find_active_craft_task_for_order(Player* player, block_id workshop_id, craftorder_id order_id);

// Checked in this order: actor 0, actor unknown, no task manager (INVALID_ACTOR, MISSING_PLAYER,
// MISSING_TASK_MANAGER); the tile's chunk missing or not READY; no workshop of that id in the tile's chunk
// (destroyed ones count as none) or one standing on another tile (BLOCK_LOOKUP_FAILED); another player's
// workshop (WORKSHOP_NOT_OWNED). Then a workshop under construction, an item no recipe of the workshop's
// type makes, MANY with an amount below 1, a kind other than MANY and INFINITE, or a workshop that already holds
// `WORKSHOP_CRAFT_ORDER_LIMIT` orders (INVALID_CRAFT_ORDER). An
// INFINITE order is stored with amount 0. Success: the order's id, count 1, one CRAFT_ORDER CREATE scoped
// by the workshop.
AuthoritativeCommandResult execute_authoritative_add_craft_order(const QueuedPlayerCommand& queued);

// The same first checks, then CRAFT_ORDER_NOT_FOUND for an order the workshop does not hold. An INPROGRESS
// order's active craft task is cancelled ("craft order removed"), and when its cycle is the workshop's
// active one (or the active one's order is unknown) the workshop is reset to IDLE without recipe and
// published; another order's running cycle keeps its recipe and progress. Then the order's CRAFT_ORDER
// DESTROY and its removal. Allowed at a workshop under construction.
AuthoritativeCommandResult execute_authoritative_cancel_craft_order(const QueuedPlayerCommand& queued);
