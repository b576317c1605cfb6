#pragma once

// Items and Gold reach an exchange's custody, and leave it, only through workers: a deposit request makes
// one task per stack it takes from the player's loose and stockpiled stacks, a withdrawal request sets the
// amount aside in custody and makes one task that puts it down beside the exchange. Until a task is done or
// cancelled it holds its claim: a deposit's stacks carry RESERVED (later requests pass over them), a
// withdrawal's amount is reserved custody. A refused request leaves no flag, task or reservation behind.
//
// Main thread, command stage: the groups are parked, so the walk over every group's pool sees a still
// world.

#include "game/economy/exchange_action_result.h"
#include "game/object/ids.h"
#include "game/object/type_info.h"

struct Exchange;
struct Player;
struct TaskManager;
struct ExchangeDepositTask;
struct ExchangeWithdrawTask;

// INVALID_REQUEST for a null exchange or player, an amount below 1, a kind that is neither Gold nor
// tradeable, or an exchange that no fobble of the player has a route to; else TASK_CREATED, or INSUFFICIENT_ITEMS when the tasks cannot be made
// (also when the player's task store has no room for them, game/task/player_task_limit.h).
EXCHANGE_ACTION_RESULT exchange_request_deposit(Exchange* exchange, Player* player, const TypeInfo* item_type, s64 amount);
// The same checks; a withdrawal that cannot be made answers INSUFFICIENT_GOLD for Gold, else
// INSUFFICIENT_ITEMS.
EXCHANGE_ACTION_RESULT exchange_request_withdraw(Exchange* exchange, Player* player, const TypeInfo* item_type, s64 amount);

// Takes `amount` from the player's stacks of the kind that lie on the ground or in a stockpile and are
// neither DESTROYED nor RESERVED: the active groups in list order, each pool in pool order, with no other
// preference, stopping once satisfied. Every stack taken, also one taken in part, is flagged RESERVED, and
// each gets a task delivering what is taken from it. All or nothing; then every TASK_TREE CREATE, then every
// stack's ITEM UPDATE, and the player's idle workers are told.
bool create_exchange_deposit_tasks(Exchange* exchange, Player* player, const TypeInfo* item_type, s64 amount);
// Reserves the amount in the player's custody here and makes the task (the reservation goes back when the
// task cannot be made), records its TASK_TREE CREATE and tells the idle workers.
bool create_exchange_withdraw_task(Exchange* exchange, Player* player, const TypeInfo* item_type, s64 amount);

// The tasks as stored roots of the manager (a new id, the owner, QUEUED, the exchange's tile as location,
// the kind's record name), recording nothing. Null for a null manager or exchange, an amount below 1, and
// for a deposit a stack id of 0.
ExchangeDepositTask* create_exchange_deposit_task_unpublished(TaskManager* manager, Exchange* exchange, item_id stack,
                                                              const TypeInfo* item_type, s64 amount, player_id owner);
ExchangeWithdrawTask* create_exchange_withdraw_task_unpublished(TaskManager* manager, Exchange* exchange,
                                                                const TypeInfo* item_type, s64 amount, player_id owner);
