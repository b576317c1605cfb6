#pragma once

// Custody in an exchange: the items and Gold players keep there, each an ordinary stack in a custody slot of
// the exchange (holder {EXCHANGE, the exchange's block id}, `owner_id` the player). For one player and kind
// the free part is the stacks without DESTROYED and RESERVED, the reserved part those with RESERVED and
// without DESTROYED. A resting bid holds price × remaining volume of Gold reserved, a resting ask its
// remaining volume of items, a withdraw task its amount.
//
// Custody does not fragment: reserve, release and credit put their amount into the player's first live
// stack of the target state when there is one (a source stack emptied that way is DESTROYED); only without
// one do they turn a whole source stack over, or split a new stack off it. Each stack change bumps the
// stack's revision and is published at once; each operation that changed anything (and release and consume
// of 0) then records EXCHANGE_ASSETS for the player. "First" means lowest slot index.
//
// Threads: the only market code that runs on group threads (a worker completing a deposit or withdrawal,
// a withdraw task released under a group). Each operation takes the item lock of the exchange's pool (the
// custody row of the rule beside `ChunkGroup`) once, as the outermost operation, over its check, its stack
// changes and its records, so two groups' workers at one exchange never interleave. The player's stacks are
// found through the exchange's custody index, never by a walk over everybody's custody.

#include "game/object/ids.h"
#include "game/object/type_info.h"
#include "game/object/records/committed_world_change.h"

#include <vector>

struct Exchange;
struct ItemStack;

// The player's custody stacks of every kind and state (DESTROYED ones still in a slot included), in slot
// order, found through the custody index: what a walk over every custody slot would find for the player,
// at the cost of the player's own stacks. Empty for a null exchange.
std::vector<ItemStack*> player_custody_stacks(Exchange* exchange, player_id player);

// The sum of `count` over the player's reserved (or free) stacks of the kind; 0 for a null exchange.
s64 exchange_asset_amount(Exchange* exchange, player_id player, const TypeInfo* item_type, bool reserved);

// Moves `amount` from free to reserved. False, with nothing changed, for a null exchange, an amount below 1,
// a free amount below `amount`, or a refused new stack.
bool reserve_exchange_asset(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount);
// Moves `amount` from reserved to free. False, with nothing changed, for a null exchange, a negative amount,
// a reserved amount below `amount`, or a refused new stack; 0 succeeds and still records EXCHANGE_ASSETS.
bool release_exchange_asset(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount);
// Takes `amount` out of the reserved part for good: a stack taken whole is DESTROYED (its count kept; the
// destroy path removes it). False, with nothing changed, for a null exchange, a negative amount or a
// reserved amount below `amount`; 0 succeeds and records EXCHANGE_ASSETS.
bool consume_reserved_exchange_asset(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount);
// Adds `amount` to the free part. False for a null exchange, a negative amount or a refused new stack; 0
// succeeds with no change and no record.
bool credit_exchange_asset(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount);

// What a credit did, so that it can be taken back: the stack that received it and whether it was new.
struct ExchangeCredit {
    item_id stack_id = 0;
    bool created = false;
};
// The credit above, telling what it did (nothing for 0).
bool credit_exchange_asset_noting(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount,
                                  ExchangeCredit* done);
// Takes a credit back: a new stack is DESTROYED, else `amount` leaves the stack it went to; then
// EXCHANGE_ASSETS. A credit that cannot be found any more stops the process.
void take_back_exchange_credit(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount,
                               const ExchangeCredit& done);
// Whether a credit of `amount` would join an existing free stack (and so cannot be refused).
bool exchange_credit_joins_a_stack(Exchange* exchange, player_id player, const TypeInfo* item_type, s64 amount);

// Records the stack's change; a null stack ("exchange item publication requires a live stack") or a
// refused record ("exchange item publication failed stack=% operation=%") stops the process.
void publish_exchange_item_change(ItemStack* stack, CommittedWorldOperation operation);
// EXCHANGE_ASSETS UPDATE with the player as id; false for a null exchange or player 0.
bool record_exchange_assets_changed(Exchange* exchange, player_id player);

struct ExchangeWithdrawTask;

// A cancelled withdrawal's reservation goes back to its owner's free custody, in one shared-state hold; an
// amount of 0 or less, a reservation the withdrawal already consumed, frees nothing, and neither does an
// exchange that is gone. Runs where the task's cancellation runs (a group thread or the main thread).
void release_withdrawal_task_custody(const ExchangeWithdrawTask& withdrawal);

// Puts `release_withdrawal_task_custody` into the tasks' claim hooks (game/task/task_claims.h): once at
// start-up, before the groups step.
void install_withdrawal_custody_claim();
