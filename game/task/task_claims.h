#pragma once

// What a task holds while it waits or runs (a claimed tool, a stack found for a haul, food, exchange
// custody for a withdrawal, a bed) and the procedures that give it back: one claim at a time, and the two
// bundles the task lifecycle uses at cancellation, re-queueing or pause and at success.
//
// Threads: these run on the thread of the lifecycle operation that calls them, a chunk-group thread or the
// main thread. The stacks, custody and beds they release may belong to any group, so every change of one
// happens inside the shared-state hold together with its publication (taken here when the caller does not
// hold it already). The task members they reset are the calling fobble's own task's work members.

#include "game/object/records/item_stack.h"
#include "game/object/records/task.h"

struct ExchangeWithdrawTask;
struct StockpileHaulTask;

// The claims a task gives back that belong to the floors above the tasks: a stockpile haul's reserved target
// tile with the wait of its stack (the stockpile's hauling fills it: `install_stockpile_haul_claim` in
// game/stockpile/stockpile_hauling.h) and a withdrawal's reserved custody (the market fills it:
// `install_withdrawal_custody_claim` in game/economy/exchange_custody.h), both called by the game's installer
// (`install_game_rules`, game/behaviour/game_rules.h). Filled once at start-up, before the
// groups step, and read without a lock by the group threads afterwards. A claim given back with its hook
// empty stops the process: the reservation would otherwise stay for good.
struct TaskClaimHooks {
    // While the haul still names its stack, as `task_cancel_payload` calls it.
    void (*release_stockpile_haul_reservation)(StockpileHaulTask* haul) = nullptr;
    void (*release_withdrawal_custody)(const ExchangeWithdrawTask& withdrawal) = nullptr;
};
extern TaskClaimHooks task_claim_hooks;

// Takes RESERVED off the claimed tool when it is still a live stack, and publishes it; `claimed_tool_id`
// becomes 0 in every case. Nothing for null.
void task_release_tool_claim(Task* task);

// Puts a stack a creature carries down where the carrier stands (at the tile when the carrier is gone),
// or takes RESERVED off a stack lying elsewhere and publishes it; a stack without the flag, a destroyed
// stack or an unknown id is left alone. On a group thread only a fobble of that thread's group may be the
// carrier (checked): a stack another group's creature carries is that group's to put down.
void task_release_carried_or_reserved_item(item_id id, world_tile tile);

// Raises the stack's revision (1 after a wrap) and records its ITEM UPDATE; a refused record stops the
// process. Nothing for null.
void publish_item_state_update(ItemStack* stack);

// Forgets the hauled stack once it was delivered (it now belongs to its new holder): a stockpile haul, a
// craft haul or an exchange deposit goes back to START without an item. Any other kind stops the process.
// Nothing is recorded here; the delivering node records the task. Nothing for null.
void task_mark_delivered_item(Task* task);

// Gives back everything the task holds: its tool, then by kind its haul stack (a stockpile haul also its
// target tile's reservation), withdrawal custody, food or bed, resetting the members that named them.
// Nothing for null.
void task_cancel_payload(Task* task);

// What a task gives back when it is queued again because its worker could not walk to the work. A haul
// keeps its stack (and a stockpile haul its target tile) and starts over from START: the same task carries
// the same stack once a route opens, where a cancellation would make another haul for it and fail again.
// A carried stack is put down where its carrier stands and stays reserved for the haul. Every other claim
// goes back as in `task_cancel_payload`. Nothing for null.
void task_requeue_payload(Task* task);

// Whether an active task of the player (a haul, a deposit or a meal) names the stack: a task read back
// after a restart whose fobble still carries its stack. Under the shared-state hold on a group thread
// (checked). False for an unknown player or id 0.
bool task_active_task_names_stack(player_id owner, item_id id);

// Sets RESERVED on a live stack that lacks it, and publishes it; nothing for an unknown or destroyed stack.
void task_reserve_named_stack(item_id id);

// What is left to give back at success: the tool, a build-site haul's stack and a sleeper's bed.
// Nothing for null.
void task_finalize_success_payload(Task* task);
