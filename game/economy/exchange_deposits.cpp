/*
 * Turns a player's deposit and withdrawal requests into stored worker tasks, each backed by a
 * claim made before the task exists. The request functions check the input and translate the
 * outcome into a verdict; the create functions make the claim, build the tasks, record them and
 * wake idle workers. A deposit claims item stacks by flagging them RESERVED, while a withdrawal
 * claims custody through reserve_exchange_asset. For a deposit nothing is recorded until all its
 * tasks exist, so a failure part way can be undone without a trace.
 */
#include "game/economy/exchange_deposits.h"

#include "definitions/logger.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/exchange.h"
#include "game/economy/exchange_custody.h"
#include "game/economy/exchange_records.h"
#include "game/economy/tradeable_items.h"
#include "game/item/item_store.h"
#include "game/object/kinds.h"
#include "game/object/records/player.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/task/exchange_task_reach.h"
#include "game/task/player_task_limit.h"
#include "game/task/task_header.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "game/task/task_trees.h"

#include <algorithm>
#include <vector>

namespace {

// One stack's share of a deposit. The flag covers the whole stack, but `amount` is what its task
// delivers and may be less than the stack's count.
struct DepositReservation {
    item_id stack = 0;
    s64 amount = 0;
};

// Gold has its own test, so it passes whatever item_type_is_tradeable says of it.
bool kind_is_exchangeable(const TypeInfo* item_type) {
    return item_type && (item_type == type_of<Gold>() || item_type_is_tradeable(item_type));
}

// A request no fobble of the player can carry out is no request: its task would never be assigned, yet hold
// its stacks or custody for ever.
bool request_valid(Exchange* exchange, Player* player, const TypeInfo* item_type, s64 amount) {
    // The order matters: the null tests stand before the reads of player->id and
    // exchange->block.pos.
    return exchange && player && amount >= 1 && kind_is_exchangeable(item_type) &&
           player_fobbles_reach(player->id, exchange->block.pos);
}

// The player's free loose and stockpiled stacks of the kind, in walk order, until `amount` is covered;
// empty when it cannot be.
std::vector<DepositReservation> collect_deposit_reservations(player_id player, const TypeInfo* item_type, s64 amount) {
    // Example: 70 wanted and stacks of 50 and 40 met in that order give entries of 50 and 20, and
    // the walk stops there.
    std::vector<DepositReservation> taken;
    s64 remaining = amount;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        const ItemPool& pool = group->item_pool;
        const std::size_t n = pool.stacks.size();
        for (std::size_t i = 0; i < n; ++i) {
            const ItemStack& stack = pool.stacks[i];
            if (stack.owner_id != player || stack.item_type != item_type) continue;
            // Placements run parallel to stacks, so index i means the same stack in both. Stacks
            // with other holders, such as those already in custody, are passed over.
            const OWNER_KIND holder = pool.placements[i].owner.kind;
            if (holder != OWNER_KIND::CHUNK_GROUP && holder != OWNER_KIND::STOCKPILE) continue;
            if (item_state_has(stack.state, ITEM_STATE::DESTROYED) || item_state_has(stack.state, ITEM_STATE::RESERVED)) continue;
            const s64 take = std::min(stack.count, remaining);
            // An empty stack would otherwise get a task that delivers nothing.
            if (take <= 0) continue;
            taken.push_back({stack.id, take});
            remaining -= take;
            if (remaining < 1) return taken;
        }
    }
    // The walk ended short of the amount. Nothing has been flagged yet, so dropping the partial
    // list is all the undoing needed.
    return {};
}

// Touches only the flag, with no revision and no record, so it can be reversed quietly until the
// caller publishes. Clearing restores the earlier state exactly, because the collection passes
// over stacks that were already RESERVED.
void set_reserved(const std::vector<DepositReservation>& taken, bool reserved) {
    for (const DepositReservation& reservation : taken) {
        ItemStack* stack = get_item(reservation.stack);
        if (!stack) continue;
        if (reserved) item_state_set(&stack->state, ITEM_STATE::RESERVED);
        else item_state_clear(&stack->state, ITEM_STATE::RESERVED);
    }
}

template <class Kind>
Kind exchange_task_base(TaskManager* manager, Exchange* exchange, const TypeInfo* item_type, s64 amount, player_id owner) {
    Kind task{};
    init_task_header(&task.task, manager, owner, 0);
    task.task.location = exchange->block.pos;
    task.exchangeid = exchange->block.id;
    // The kind is kept by name, not by pointer; release_withdrawal_task_custody turns it back into
    // a type with item_type_from_name.
    task.item_type_name = std::string(item_type ? item_type->name : std::string_view{});
    task.amount = amount;
    return task;
}

}  // namespace

EXCHANGE_ACTION_RESULT exchange_request_deposit(Exchange* exchange, Player* player, const TypeInfo* item_type, s64 amount) {
    if (!request_valid(exchange, player, item_type, amount)) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    return create_exchange_deposit_tasks(exchange, player, item_type, amount) ? EXCHANGE_ACTION_RESULT::TASK_CREATED
                                                                               : EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS;
}

EXCHANGE_ACTION_RESULT exchange_request_withdraw(Exchange* exchange, Player* player, const TypeInfo* item_type, s64 amount) {
    if (!request_valid(exchange, player, item_type, amount)) return EXCHANGE_ACTION_RESULT::INVALID_REQUEST;
    if (create_exchange_withdraw_task(exchange, player, item_type, amount)) return EXCHANGE_ACTION_RESULT::TASK_CREATED;
    // The verdict follows the kind alone, not the step that failed: a lack of room for the task is
    // also told as a shortage.
    return item_type == type_of<Gold>() ? EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD : EXCHANGE_ACTION_RESULT::INSUFFICIENT_ITEMS;
}

bool create_exchange_deposit_tasks(Exchange* exchange, Player* player, const TypeInfo* item_type, s64 amount) {
    require_off_group_threads("exchange deposit request");
    if (!exchange || !player || !player->task_manager || amount < 1) return false;
    const std::vector<DepositReservation> taken = collect_deposit_reservations(player->id, item_type, amount);
    if (taken.empty()) return false;
    // One task is needed for each stack, so the room can only be asked for once the stacks are
    // known, and it is asked before any flag is set.
    if (!player_task_room(player, static_cast<s64>(taken.size()))) return false;

    set_reserved(taken, true);
    std::vector<task_id> made;
    made.reserve(taken.size());
    for (const DepositReservation& reservation : taken) {
        ExchangeDepositTask* task = create_exchange_deposit_task_unpublished(player->task_manager, exchange, reservation.stack,
                                                                             item_type, reservation.amount, player->id);
        if (!task) {
            // Removes the tasks made so far and then clears the flags, including those of stacks
            // whose task was never made.
            for (task_id id : made) task_remove_from_storage(get_task(id));
            set_reserved(taken, false);
            return false;
        }
        made.push_back(task->task.id);
    }

    // From here on the changes become known outside, which is why this waits until the last task
    // has been made.
    for (task_id id : made) record_exchange_task_tree_created(exchange, get_task(id));
    for (const DepositReservation& reservation : taken) {
        ItemStack* stack = get_item(reservation.stack);
        // set_reserved left the revision alone, so it is raised here, once for each stack, before
        // the change is recorded.
        bump_item_stack_revision(stack);
        if (!record_item_committed_change(stack, CommittedWorldOperation::UPDATE)) {
            fatal_assertion("exchange deposit reservation publication failed stack=%", reservation.stack);
        }
    }
    notify_idle_fobble_of_new_task(player);
    return true;
}

bool create_exchange_withdraw_task(Exchange* exchange, Player* player, const TypeInfo* item_type, s64 amount) {
    require_off_group_threads("exchange withdraw request");
    if (!exchange || !player || !player->task_manager || amount <= 0) return false;
    // Asked before reserving, because a reservation publishes its stack changes at once, and a
    // refusal here needs no undoing.
    if (!player_task_room(player, 1)) return false;
    if (!reserve_exchange_asset(exchange, player->id, item_type, amount)) return false;
    ExchangeWithdrawTask* task =
        create_exchange_withdraw_task_unpublished(player->task_manager, exchange, item_type, amount, player->id);
    if (!task) {
        // The reservation has already been published, so undoing it is a second move that
        // publishes its own changes.
        release_exchange_asset(exchange, player->id, item_type, amount);
        return false;
    }
    record_exchange_task_tree_created(exchange, &task->task);
    notify_idle_fobble_of_new_task(player);
    return true;
}

ExchangeDepositTask* create_exchange_deposit_task_unpublished(TaskManager* manager, Exchange* exchange, item_id stack,
                                                              const TypeInfo* item_type, s64 amount, player_id owner) {
    if (!manager || !exchange || amount <= 0 || stack == 0) return nullptr;
    ExchangeDepositTask task = exchange_task_base<ExchangeDepositTask>(manager, exchange, item_type, amount, owner);
    task.haul_state = HAUL_STATE::START;
    task.itemid = stack;
    // Stored but not announced: recording the creation is up to the caller, which may still have
    // to remove the task.
    return task_add_root(manager, task);
}

ExchangeWithdrawTask* create_exchange_withdraw_task_unpublished(TaskManager* manager, Exchange* exchange,
                                                                const TypeInfo* item_type, s64 amount, player_id owner) {
    if (!manager || !exchange || amount <= 0) return nullptr;
    return task_add_root(manager, exchange_task_base<ExchangeWithdrawTask>(manager, exchange, item_type, amount, owner));
}
