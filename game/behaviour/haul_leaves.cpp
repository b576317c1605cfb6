/*
 * Carries out the two ends of a haul as behaviour-tree leaves: taking a stack into the fobble's
 * hands and delivering it. Both take the shared-state hold, find the task's concrete kind and
 * answer SUCCESS or FAILURE within the same tick. A pickup only moves the stack to the fobble; the
 * drop depends on the kind and moves the stack to a new holder, consumes it at a building site,
 * splits it for an exchange, or makes a new stack from custody. The task keeps ids, so stacks,
 * blocks and stockpiles are looked up afresh at each end.
 */
#include "game/behaviour/haul_leaves.h"

#include "definitions/logger.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/block/block_spawn.h"
#include "game/object/records/workshop.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/behaviour/worker_local.h"
#include "game/object/records/exchange.h"
#include "game/economy/exchange_custody.h"
#include "game/object/records/fobble.h"
#include "game/entity/fobble_tools.h"
#include "game/object/records/item.h"
#include "game/item/item_names.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/item/item_transfer.h"
#include "game/chunk/block_lookups.h"
#include "game/object/type_info.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_claims.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"

namespace {

using enum BehaviourReturnType;

template <class Kind>
Kind* task_of_kind(Task* task) {
    // The kind is compared before the cast, so a null task and a task of another kind both give
    // null. Callers can therefore try one kind after another in a chain of ifs.
    return task && task->task_type == type_of<Kind>() ? task_as<Kind>(task) : nullptr;
}

std::string_view kind_name(const ItemStack* stack) {
    return stack ? type_display_name(stack->item_type) : std::string_view("Empty");
}

// The stack a pickup takes: the haul's own; false for a kind these leaves do not carry.
bool hauled_stack(Task* task, item_id* id) {
    // A withdrawal is absent on purpose: its goods sit in custody as an amount and become a stack
    // only at the drop, so there is no stack id to hand out. A pickup ticked for one fails.
    if (auto* haul = task_of_kind<StockpileHaulTask>(task)) *id = haul->itemid;
    else if (auto* haul = task_of_kind<BuildsiteHaulTask>(task)) *id = haul->itemid;
    else if (auto* haul = task_of_kind<CraftHaulTask>(task)) *id = haul->itemid;
    else if (auto* deposit = task_of_kind<ExchangeDepositTask>(task)) *id = deposit->itemid;
    else return false;
    return true;
}

bool carries_only_its_tool(const Fobble* fobble) { return !fobble_has_cargo(fobble); }

BehaviourReturnType drop_into_stockpile(StockpileHaulTask* haul) {
    const item_id id = haul->itemid;
    ItemStack* stack = get_item(id);
    // Stockpile hauls deliver logs only; a stack that has vanished or is of another type fails
    // here, before anything is changed.
    if (!stack || stack->item_type != type_of<Log>()) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "stockpile.drop failed: invalid stack task=% stack=% expected=% got=%",
            haul->task.id, id, type_display_name(type_of<Log>()), kind_name(stack));
        return FAILURE;
    }
    // The reservation is lifted before the stockpile is looked up, so a haul that fails on a
    // missing stockpile leaves its stack unreserved as well.
    item_state_clear(&stack->state, ITEM_STATE::RESERVED);
    const Stockpile* stockpile = get_stockpile(haul->stockpileid);
    if (!stockpile) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "stockpile.drop failed: missing stockpile task=% stockpile=% stack=%",
            haul->task.id, haul->stockpileid, id);
        return FAILURE;
    }
    const ItemOwner target = make_stockpile_item_owner(stockpile->id);
    if (!transfer_item_between_owners(id, target, haul->task.location)) return FAILURE;
    // The slot is read back and its owner compared with the target, so the task is marked as
    // delivered only once the stack is really filed under this stockpile.
    const ItemSlot* slot = get_item_slot(id);
    if (!slot || !same_item_owner(slot->owner, target)) return FAILURE;
    task_mark_delivered_item(&haul->task);
    return SUCCESS;
}

BehaviourReturnType drop_at_building_site(Fobble* fobble, BuildsiteHaulTask* haul) {
    const item_id id = haul->itemid;
    ItemStack* stack = get_item(id);
    ItemOwner owner;
    const bool owned = get_item_owner(id, &owner);
    // The stack must still be in this fobble's own hands, not merely exist: the code below eats
    // into its count directly, without a transfer that would check the owner.
    if (!stack || stack->item_type != type_of<Log>() || stack->count <= 0 || !owned ||
        owner.kind != OWNER_KIND::ENTITY || owner.key != fobble->entity.id) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "buildsite.drop failed: invalid stack task=% stack=% expected=% got=%",
            haul->task.id, id, type_display_name(type_of<Log>()), kind_name(stack));
        return FAILURE;
    }
    Block* block = get_block_from_chunk(haul->task.location, haul->blockid);
    if (!block) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "buildsite.drop failed: missing block task=% block=% location=% stack=%",
            haul->task.id, haul->blockid, haul->task.location, id);
        return FAILURE;
    }
    const ChunkGroup* group = get_chunk_group(block->pos);
    // The block is changed in place below, so the group it stands in must belong to the calling
    // thread; the check comes before any material is consumed.
    require_own_group(group ? group->id : 0, "build-site delivery");
    // The answer is what the site did not need. With 10 logs and a need of 6 the rest is 4: the
    // stack stays alive with a count of 4 and is recorded as an UPDATE. With a need of 10 or more
    // the rest is 0 and the stack is recorded as a DESTROY.
    const s64 rest = consume_block_material(block, type_of<Log>(), stack->count);
    const bool used_up = rest <= 0;
    if (used_up) {
        stack->count = 0;
        item_state_set(&stack->state, ITEM_STATE::DESTROYED);
        item_state_clear(&stack->state, ITEM_STATE::RESERVED);
    } else {
        // The fobble keeps carrying what no row needed; the task's end puts it down.
        stack->count = rest;
    }
    // Count and state have their final values before the revision goes up and the change is
    // recorded. The block gets its own record, because its material rows changed along with the
    // stack.
    bump_item_stack_revision(stack);
    record_item_committed_change(stack, used_up ? CommittedWorldOperation::DESTROY : CommittedWorldOperation::UPDATE);
    record_block_committed_change(block, CommittedWorldOperation::UPDATE);
    return SUCCESS;
}

BehaviourReturnType drop_into_workshop(CraftHaulTask* haul) {
    const item_id id = haul->itemid;
    Workshop* workshop = get_kind_from_chunk<Workshop>(haul->task.location, haul->workshopid);
    ItemStack* stack = get_item(id);
    if (!workshop || !stack) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "craft.drop failed: missing reference task=% workshop=% stack=% location=%",
            haul->task.id, haul->workshopid, id, haul->task.location);
        return FAILURE;
    }
    // Unlike the stockpile and building-site drops, which insist on logs, this one compares with
    // the type stored in the task, since a craft can ask for different materials.
    if (stack->item_type != haul->item_type) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "craft.drop failed: wrong stack type task=% stack=% expected=% got=%",
            haul->task.id, id, type_display_name(haul->item_type), type_display_name(stack->item_type));
        return FAILURE;
    }
    item_state_clear(&stack->state, ITEM_STATE::RESERVED);
    if (!transfer_item_between_owners(id, make_workshop_item_owner(workshop->block.id), workshop->block.pos)) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "craft.drop failed: stack move failed task=% stack=% workshop=%",
            haul->task.id, id, workshop->block.id);
        return FAILURE;
    }
    const ChunkGroup* group = get_chunk_group(workshop->block.pos);
    require_own_group(group ? group->id : 0, "craft delivery");
    // The workshop is recorded in addition to the stack's move, because what it holds has changed.
    record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE);
    task_mark_delivered_item(&haul->task);
    return SUCCESS;
}

// The deposit's amount goes into the owner's custody: the whole stack moves in, or a new custody stack of
// the amount is made and the rest is put down at the fobble's feet. Whatever fails leaves the stack, the
// custody and the fobble's hands as they were.
BehaviourReturnType drop_into_exchange(Fobble* fobble, ExchangeDepositTask* deposit) {
    const item_id id = deposit->itemid;
    const player_id owner = deposit->task.owner_id;
    const s64 amount = deposit->amount;
    Exchange* exchange = get_kind_from_chunk<Exchange>(deposit->task.location, deposit->exchangeid);
    ItemStack* stack = get_item(id);
    const TypeInfo* kind = item_type_from_name(deposit->item_type_name);
    // All conditions are tested before the first change, so a refusal here needs no undoing. A
    // stack larger than the amount is fine and gets split; a smaller one fails.
    if (!exchange || !stack || stack->owner_id != owner || stack->item_type != kind || amount <= 0 || stack->count < amount) {
        return FAILURE;
    }
    const ItemOwner custody = make_exchange_item_owner(exchange->block.id);
    // A stack of 10 with a deposit of 10 changes owner as it is and keeps its id. With a deposit
    // of 4 it takes the other branch, where a new stack of 4 enters custody and the old one, now
    // 6, goes to the ground.
    if (stack->count == amount) {
        item_state_clear(&stack->state, ITEM_STATE::RESERVED);
        if (!transfer_item_between_owners(id, custody, exchange->block.pos)) {
            // The reservation was lifted for the move and has to be put back when the move is
            // refused. The stack is looked up again rather than reached through the pointer from
            // before the transfer.
            if (ItemStack* again = get_item(id)) item_state_set(&again->state, ITEM_STATE::RESERVED);
            return FAILURE;
        }
    } else {
        const world_tile feet = world_to_tile(fobble->entity.p);
        const ChunkGroup* group = get_chunk_group(feet);
        // The ground's group is needed to own the remainder, so it is checked before the custody
        // stack exists and would have to be taken back.
        if (!group) return FAILURE;
        ItemStack part = create_item_stack(kind, amount, 0, owner);
        const ItemSpawnResult placed = attach_item_stack_mutation(&part, custody, exchange->block.pos, 0, true);
        if (!placed.ok) return FAILURE;
        // The attach may have grown the pool that holds the carried stack: look it up again.
        stack = get_item(id);
        // Count and state are saved as they were before the split, so a refused put-down can
        // restore both: a stack of 10 cut to 6 goes back to 10 with its old flags, and the new
        // custody stack is rolled back. That rollback is for spawns not yet published, which is
        // why the spawn is recorded only after the put-down has succeeded.
        const s64 count = stack->count;
        const ITEM_STATE state = stack->state;
        stack->count -= amount;
        item_state_clear(&stack->state, ITEM_STATE::RESERVED);
        if (!transfer_item_between_owners(id, make_chunk_group_item_owner(group->id), feet)) {
            stack = get_item_raw(id);
            stack->count = count;
            stack->state = state;
            rollback_unpublished_item_spawn(placed, amount);
            return FAILURE;
        }
        // Every custody stack is published as it is added, so the chunk's subscribers see this one too.
        if (!record_item_spawn_committed_change(placed)) {
            fatal_assertion("Exchange deposit item publication failed exchange=% stack=%", exchange->block.id, placed.id);
        }
    }
    record_exchange_assets_changed(exchange, owner);
    task_mark_delivered_item(&deposit->task);
    return SUCCESS;
}

// The reserved amount leaves custody and is put down beside the exchange as a new stack of the owner.
BehaviourReturnType drop_exchange_withdrawal(ExchangeWithdrawTask* withdrawal) {
    Exchange* exchange = get_kind_from_chunk<Exchange>(withdrawal->task.location, withdrawal->exchangeid);
    if (!exchange) return FAILURE;
    const player_id owner = withdrawal->task.owner_id;
    const s64 amount = withdrawal->amount;
    const TypeInfo* kind = item_type_from_name(withdrawal->item_type_name);
    // An amount of 0 is a claim already consumed: there is nothing left to put down.
    if (amount <= 0 || exchange_asset_amount(exchange, owner, kind, true) < amount) return FAILURE;
    // The tile and its group are found while custody is still untouched, so a walled-in exchange
    // fails without anything to give back.
    const Worker_Local_Tile beside = find_worker_local_adjacent_traversable_tile(exchange->block.pos);
    if (!beside.found) return FAILURE;
    ChunkGroup* group = get_chunk_group(beside.tile);
    if (!group) return FAILURE;
    if (!consume_reserved_exchange_asset(exchange, owner, kind, amount)) return FAILURE;
    // The task holds no claim from here on: were it cancelled after a failed put-down, releasing the amount
    // again would free custody that the owner's resting orders hold.
    withdrawal->amount = 0;
    ItemStack put_down = create_item_stack(kind, amount, 0, owner);
    const ItemSpawnResult placed = attach_item_to_world(group, &put_down, beside.tile);
    if (!placed.ok) {
        // Custody gets the amount back, but the task's own amount stays 0. Another drop of the
        // same task then stops at the amount check above instead of consuming custody a second
        // time.
        credit_exchange_asset(exchange, owner, kind, amount);
        return FAILURE;
    }
    // By now custody is reduced and the stack lies in the world, so a failed record ends in a
    // fatal assertion rather than in FAILURE.
    if (!record_item_spawn_committed_change(placed)) {
        fatal_assertion("Exchange withdrawal item publication failed exchange=% stack=%", exchange->block.id, placed.id);
    }
    record_exchange_assets_changed(exchange, owner);
    return SUCCESS;
}

}  // namespace

// Takes the haul's stack from wherever it lies into the fobble's hands. The state becomes HAULING
// before the checks, so it is set even when the pickup fails. RESERVED is not touched here; the
// drops that deliver a carried stack clear it.
BehaviourReturnType tick_item_pickup(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    if (!fobble) return FAILURE;
    fobble->state = FOBBLE_STATE::HAULING;
    item_id id = 0;
    if (!hauled_stack(task, &id)) return FAILURE;
    // The hold covers both the lookup and the transfer, so the stack that was checked is the one
    // that is moved.
    World_Shared_Hold hold;
    const ItemStack* stack = get_item(id);
    if (!stack) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "haul.pickup failed: missing stack task=% stack=% type=%", task->id, id,
            type_display_name(task->task_type));
        return FAILURE;
    }
    // A deposit carries only its owner's stack into that owner's custody.
    if (task_of_kind<ExchangeDepositTask>(task) && stack->owner_id != task->owner_id) return FAILURE;
    // A fobble still carrying cargo is refused, which keeps one load per haul; its tool does not
    // count as cargo.
    if (!carries_only_its_tool(fobble)) return FAILURE;
    const bool moved =
        transfer_item_between_owners(id, make_entity_item_owner(fobble->entity.id), world_to_tile(fobble->entity.p));
    return moved ? SUCCESS : FAILURE;
}

// Picks the delivery by the task's kind under one hold that lasts until the delivery returns, so
// the helpers above take none themselves. A task has one kind, so the order of the tests does not
// matter; a null task or a kind not listed falls through to FAILURE.
BehaviourReturnType tick_item_drop(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    if (!fobble) return FAILURE;
    fobble->state = FOBBLE_STATE::HAULING;
    World_Shared_Hold hold;
    if (auto* haul = task_of_kind<StockpileHaulTask>(task)) return drop_into_stockpile(haul);
    if (auto* haul = task_of_kind<BuildsiteHaulTask>(task)) return drop_at_building_site(fobble, haul);
    if (auto* haul = task_of_kind<CraftHaulTask>(task)) return drop_into_workshop(haul);
    if (auto* deposit = task_of_kind<ExchangeDepositTask>(task)) return drop_into_exchange(fobble, deposit);
    if (auto* withdrawal = task_of_kind<ExchangeWithdrawTask>(task)) return drop_exchange_withdrawal(withdrawal);
    return FAILURE;
}

void install_haul_leaves() {
    // Resetting the tick table drops both leaves, so this has to run again before trees with haul
    // steps are ticked.
    set_behaviour_tick(BEHAVIOUR_NODE_TYPE::ITEM_PICKUP, tick_item_pickup);
    set_behaviour_tick(BEHAVIOUR_NODE_TYPE::ITEM_DROP, tick_item_drop);
}
