#include "game/behaviour/haul_leaves.h"

#include "definitions/logger.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/block/block_spawn.h"
#include "game/block/workshop.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/fobble.h"
#include "game/entity/fobble_tools.h"
#include "game/item/item.h"
#include "game/item/item_store.h"
#include "game/item/item_transfer.h"
#include "game/object/block_lookups.h"
#include "game/object/type_info.h"
#include "game/simulation/committed_change_recorders.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/task_claims.h"
#include "game/task/task_kinds.h"
#include "game/task/task_lookup.h"

namespace {

using enum BehaviourReturnType;

template <class Kind>
Kind* task_of_kind(Task* task) {
    return task && task->task_type == type_of<Kind>() ? task_as<Kind>(task) : nullptr;
}

std::string_view kind_name(const ItemStack* stack) {
    return stack ? type_display_name(stack->item_type) : std::string_view("Empty");
}

// The stack a pickup takes: the haul's own; false for a kind these leaves do not carry.
bool hauled_stack(Task* task, item_id* id) {
    if (auto* haul = task_of_kind<StockpileHaulTask>(task)) *id = haul->itemid;
    else if (auto* haul = task_of_kind<BuildsiteHaulTask>(task)) *id = haul->itemid;
    else if (auto* haul = task_of_kind<CraftHaulTask>(task)) *id = haul->itemid;
    else return false;
    return true;
}

bool carries_only_its_tool(const Fobble* fobble) { return !fobble_has_cargo(fobble); }

BehaviourReturnType drop_into_stockpile(StockpileHaulTask* haul) {
    const item_id id = haul->itemid;
    ItemStack* stack = get_item(id);
    if (!stack || stack->item_type != type_of<Log>()) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "stockpile.drop failed: invalid stack task=% stack=% expected=% got=%",
            haul->task.id, id, type_display_name(type_of<Log>()), kind_name(stack));
        return FAILURE;
    }
    item_state_clear(&stack->state, ITEM_STATE::RESERVED);
    const Stockpile* stockpile = get_stockpile(haul->stockpileid);
    if (!stockpile) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "stockpile.drop failed: missing stockpile task=% stockpile=% stack=%",
            haul->task.id, haul->stockpileid, id);
        return FAILURE;
    }
    const ItemOwner target = make_stockpile_item_owner(stockpile->id);
    if (!transfer_item_between_owners(id, target, haul->task.location)) return FAILURE;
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
    require_own_group(group ? group->id : 0, "build-site delivery");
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
    bump_item_stack_revision(stack);
    record_item_committed_change(stack, used_up ? CommittedWorldOperation::DESTROY : CommittedWorldOperation::UPDATE);
    record_block_committed_change(block, CommittedWorldOperation::UPDATE);
    return SUCCESS;
}

BehaviourReturnType drop_into_workshop(CraftHaulTask* haul) {
    const item_id id = haul->itemid;
    Workshop* workshop = get_workshop_from_chunk(haul->task.location, haul->workshopid);
    ItemStack* stack = get_item(id);
    if (!workshop || !stack) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "craft.drop failed: missing reference task=% workshop=% stack=% location=%",
            haul->task.id, haul->workshopid, id, haul->task.location);
        return FAILURE;
    }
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
    record_block_committed_change(&workshop->block, CommittedWorldOperation::UPDATE);
    task_mark_delivered_item(&haul->task);
    return SUCCESS;
}

}  // namespace

BehaviourReturnType tick_item_pickup(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    if (!fobble) return FAILURE;
    fobble->state = FOBBLE_STATE::HAULING;
    // The exchange deposit's pickup is not among the kinds carried here yet: it fails like any other kind.
    item_id id = 0;
    if (!hauled_stack(task, &id)) return FAILURE;
    World_Shared_Hold hold;
    if (!get_item(id)) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "haul.pickup failed: missing stack task=% stack=% type=%", task->id, id,
            type_display_name(task->task_type));
        return FAILURE;
    }
    if (!carries_only_its_tool(fobble)) return FAILURE;
    const bool moved =
        transfer_item_between_owners(id, make_entity_item_owner(fobble->entity.id), world_to_tile(fobble->entity.p));
    return moved ? SUCCESS : FAILURE;
}

BehaviourReturnType tick_item_drop(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    if (!fobble) return FAILURE;
    fobble->state = FOBBLE_STATE::HAULING;
    // The exchange deposit and withdrawal have no drop here yet: they fail like any other kind.
    World_Shared_Hold hold;
    if (auto* haul = task_of_kind<StockpileHaulTask>(task)) return drop_into_stockpile(haul);
    if (auto* haul = task_of_kind<BuildsiteHaulTask>(task)) return drop_at_building_site(fobble, haul);
    if (auto* haul = task_of_kind<CraftHaulTask>(task)) return drop_into_workshop(haul);
    return FAILURE;
}

void install_haul_leaves() {
    set_behaviour_tick(BEHAVIOUR_NODE_TYPE::ITEM_PICKUP, tick_item_pickup);
    set_behaviour_tick(BEHAVIOUR_NODE_TYPE::ITEM_DROP, tick_item_drop);
}
