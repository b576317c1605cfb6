#include "game/behaviour/fobble_update.h"

#include "definitions/logger.h"
#include "game/behaviour/behaviour_builders.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/fobble_behaviour.h"
#include "game/block/craft_cycle.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/world_shared_hold.h"
#include "game/behaviour/fobble_needs.h"
#include "game/chunk/block_lookups.h"
#include "game/object/kind_codes.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/task/task_claims.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_lookup.h"
#include "game/task/task_release.h"

namespace {

void publish(Fobble* fobble, bool continuous_only = false) {
    if (!record_entity_committed_change(&fobble->entity, CommittedWorldOperation::UPDATE, continuous_only))
        fatal_assertion("fobble update publication failed fobble=%", fobble->entity.id);
}

// What of a fobble's stored row a step may change besides what drifts with every step (position, motion,
// hunger, walk target): a working fobble is recorded in every step, and one marked as more than a drift is
// compared with its last row write in every frame, thousands of them a frame in a busy world. The name is
// left out: only a command renames a fobble, and a command records its own change.
struct Fobble_Discrete {
    player_id owner_id = 0;
    s32 health = 0;
    ENTITY_STATE lifecycle_state{};
    item_id equipped_tool_id = 0;
    f32 speed = 0;
    bool selected = false;
    Ability abilities{};
};

Fobble_Discrete discrete_of(const Fobble& fobble) {
    return {fobble.entity.owner_id, fobble.entity.health, fobble.entity.lifecycle_state, fobble.equipped_tool_id,
            fobble.speed,           fobble.selected,      fobble.abilities};
}

// Floats compare exactly.
bool only_drifted(const Fobble_Discrete& before, const Fobble& after) {
    const Fobble_Discrete now = discrete_of(after);
    const Ability& a = before.abilities;
    const Ability& b = now.abilities;
    return before.owner_id == now.owner_id && before.health == now.health &&
           before.lifecycle_state == now.lifecycle_state && before.equipped_tool_id == now.equipped_tool_id &&
           !(before.speed < now.speed) && !(before.speed > now.speed) && before.selected == now.selected &&
           a.attack == b.attack && a.defence == b.defence && a.crafting == b.crafting && a.building == b.building &&
           a.woodcutting == b.woodcutting && a.mining == b.mining && a.agility == b.agility;
}

// The task's tree, by its kind; the tool steps lead it when the task holds a claimed tool.
BehaviourNode* build_tree_for(Task* task) {
    const bool with_tool = task->claimed_tool_id != 0;
    BehaviourNode* tree = nullptr;
    visit_task_kind(task, [&]<class Kind>(Kind&) {
        if constexpr (std::is_same_v<Kind, WalkTask>) tree = make_walkbehaviour();
        else if constexpr (std::is_same_v<Kind, BuildTask>) tree = make_buildbehaviour(with_tool);
        else if constexpr (std::is_same_v<Kind, CraftTask>) tree = make_craftbehaviour(with_tool);
        else if constexpr (std::is_same_v<Kind, SowTask>) tree = make_sowbehaviour(with_tool);
        else if constexpr (std::is_same_v<Kind, GatherTask>) tree = make_gatherbehaviour(with_tool);
        else if constexpr (std::is_same_v<Kind, ReapTask>) tree = make_reapbehaviour(with_tool);
        else if constexpr (std::is_same_v<Kind, WoodCutTask>) tree = make_woodcutbehaviour(with_tool);
        else if constexpr (std::is_same_v<Kind, MineOreTask>) tree = make_mineorebehaviour(with_tool);
        else if constexpr (std::is_same_v<Kind, StockpileHaulTask> || std::is_same_v<Kind, BuildsiteHaulTask> ||
                           std::is_same_v<Kind, CraftHaulTask> || std::is_same_v<Kind, ExchangeDepositTask>)
            tree = make_haulbehaviour();
        else if constexpr (std::is_same_v<Kind, ExchangeWithdrawTask>) tree = make_exchange_withdraw_behaviour();
        else if constexpr (std::is_same_v<Kind, HuntTask>) tree = make_huntbehaviour(with_tool);
        else if constexpr (std::is_same_v<Kind, EatTask>) tree = make_eatbehaviour();
        else if constexpr (std::is_same_v<Kind, SleepTask>) tree = make_sleepbehaviour();
    });
    return tree;
}

void log_pick_up(const Fobble* fobble, Task* task) {
    if (task->task_type == type_of<WoodCutTask>()) {
        log(LOG_NONE, LOG_TOPIC_TASKS, "fobble id=% picked up WoodCutTask id=% (treeid=%, location=%) -> WOODCUTTING",
            fobble->entity.id, task->id, task_as<WoodCutTask>(task)->treeid, task->location);
    } else if (task->task_type == type_of<MineOreTask>()) {
        log(LOG_NONE, LOG_TOPIC_TASKS, "fobble id=% picked up MineOreTask id=% (oreid=%, location=%) -> MINING",
            fobble->entity.id, task->id, task_as<MineOreTask>(task)->oreid, task->location);
    }
}

void pick_up(Fobble* fobble) {
    Task* task = get_task(fobble->taskid);
    if (!task) {
        log(LOG_WARNING, LOG_TOPIC_TASKS, "fobble id=% has invalid assigned task id=%; clearing assignment",
            fobble->entity.id, fobble->taskid);
        fobble->assigned = false;
        fobble->taskid = 0;
        free_fobble_behaviour(fobble);
        if (!record_entity_committed_change(&fobble->entity, CommittedWorldOperation::UPDATE))
            fatal_assertion("invalid task assignment cleanup publication failed fobble=%", fobble->entity.id);
        return;
    }
    free_fobble_behaviour(fobble);
    {
        // A cancellation of the task's tree on another thread gives its tool claim back under the hold; the
        // claim is read under it too (a pick-up is rare, the hold cheap beside it).
        World_Shared_Hold hold;
        fobble->behaviour = build_tree_for(task);
    }
    fobble->state = fobble_state_for_task_kind(task->task_type);
    log_pick_up(fobble, task);
    task_start(task);
    publish(fobble);
}

// Whether the task is still the one the fobble was given: a cancellation made on another group's thread
// takes it away, and tells the fobble only after the groups finish.
bool task_still_held_by(const Task* task, entity_id fobble) {
    return task->assigned_fobble_id == fobble &&
           (task->state == TASK_STATE::RUNNING || task->state == TASK_STATE::ASSIGNED);
}

// A failed craft abandons the craft cycle of its workshop, when that workshop still stands in the fobble's
// own group (a cycle belongs to the workshop's thread).
void abandon_craft_cycle(Task* task) {
    if (task->task_type != type_of<CraftTask>()) return;
    const CraftTask* craft = task_as<CraftTask>(task);
    Workshop* workshop = get_kind_from_chunk<Workshop>(task->location, craft->workshopid);
    if (!workshop) return;
    if (on_group_thread()) {
        const ChunkGroup* group = get_chunk_group(workshop->block.pos);
        if (!group || group->id != current_group_thread()) {
            log(LOG_WARNING, LOG_TOPIC_TASKS, "fobble craft failure left workshop=% of group % task=%",
                craft->workshopid, group ? group->id : 0, task->id);
            return;
        }
    }
    fail_craft_order_cycle(workshop, craft->craftorderid);
}

void finish(Fobble* fobble, Task* task, BehaviourReturnType result, std::string_view reason) {
    const entity_id me = fobble->entity.id;
    bool held = false;
    {
        World_Shared_Hold hold;
        held = task_still_held_by(task, me);
        if (held && result == BehaviourReturnType::FAILURE && fobble->state == FOBBLE_STATE::CRAFTING)
            abandon_craft_cycle(task);
    }
    if (!held) {
        release_fobble_from_task(fobble);
    } else if (result == BehaviourReturnType::SUCCESS) {
        task_complete(task, me);
    } else {
        finish_failed_task(task, me, reason);
    }
    free_fobble_behaviour(fobble);
    publish(fobble);
}

// A fobble without a task has nothing that would ever put its load down, and a log it holds is out of every
// haul's reach: a restart brings fobbles back without their tasks but with what they carried. Its own slots
// are its group's, so the count needs no hold; only a fobble holding more than its tool takes one.
// The tasks come back too, queued again: a stack one of them names goes down still reserved for it.
// Unreserved, the stockpile scheduling would give it a second haul, and the first one's tile would stay
// reserved for a stack gone elsewhere. The look at the tasks and the put-down are one hold.
void put_down_stray_cargo(Fobble* fobble) {
    const std::size_t tool = fobble->equipped_tool_id != 0 ? 1 : 0;
    if (fobble->entity.item_slots.slots.size() <= tool) return;
    World_Shared_Hold hold;
    std::vector<item_id> named;
    for (const ItemSlot& slot : fobble->entity.item_slots.slots) {
        if (slot.stack_id == 0 || slot.stack_id == fobble->equipped_tool_id) continue;
        if (task_active_task_names_stack(fobble->entity.owner_id, slot.stack_id)) named.push_back(slot.stack_id);
    }
    put_down_fobble_cargo(fobble);
    for (item_id id : named) task_reserve_named_stack(id);
}

void work(Fobble* fobble, f32 dt, bool hunger_changed, const Fobble_Discrete& before) {
    Task* task = get_task(fobble->taskid);
    if (!task)
        fatal_assertion("fobble id=% works on task id=%, which no longer exists", fobble->entity.id, fobble->taskid);
    const std::string_view reason = fobble_task_failure_reason(fobble->state);
    if (reason.empty()) {
        if (hunger_changed) publish(fobble, only_drifted(before, *fobble));
        return;
    }
    // Nothing ticks a missing tree: the task fails as its state says.
    if (!fobble->behaviour) {
        finish(fobble, task, BehaviourReturnType::FAILURE, reason);
        return;
    }
    const BehaviourReturnType result = tick_behaviour_node(fobble, fobble->behaviour, task, dt);
    if (result == BehaviourReturnType::RUNNING) {
        publish(fobble, only_drifted(before, *fobble));
        return;
    }
    finish(fobble, task, result, reason);
}

}  // namespace

std::string_view fobble_task_failure_reason(FOBBLE_STATE state) {
    switch (state) {
        case FOBBLE_STATE::WALKING: return "walk failed";
        case FOBBLE_STATE::BUILDING: return "build failed";
        case FOBBLE_STATE::CRAFTING: return "craft failed";
        case FOBBLE_STATE::SOWING: return "sow failed";
        case FOBBLE_STATE::REAPING: return "reap failed";
        case FOBBLE_STATE::GATHERING: return "gather failed";
        case FOBBLE_STATE::WOODCUTTING: return "woodcut failed";
        case FOBBLE_STATE::MINING: return "mine failed";
        case FOBBLE_STATE::HAULING: return "haul failed";
        case FOBBLE_STATE::HUNTING: return "hunt failed";
        case FOBBLE_STATE::EATING: return "eat failed";
        case FOBBLE_STATE::SLEEPING: return "sleep failed";
        default: return {};
    }
}

FOBBLE_STATE fobble_state_for_task_kind(const TypeInfo* kind) {
    if (kind == type_of<WalkTask>()) return FOBBLE_STATE::WALKING;
    if (kind == type_of<BuildTask>()) return FOBBLE_STATE::BUILDING;
    if (kind == type_of<CraftTask>()) return FOBBLE_STATE::CRAFTING;
    if (kind == type_of<SowTask>()) return FOBBLE_STATE::SOWING;
    if (kind == type_of<GatherTask>()) return FOBBLE_STATE::GATHERING;
    if (kind == type_of<ReapTask>()) return FOBBLE_STATE::REAPING;
    if (kind == type_of<WoodCutTask>()) return FOBBLE_STATE::WOODCUTTING;
    if (kind == type_of<MineOreTask>()) return FOBBLE_STATE::MINING;
    if (kind == type_of<StockpileHaulTask>() || kind == type_of<BuildsiteHaulTask>() ||
        kind == type_of<CraftHaulTask>() || kind == type_of<ExchangeDepositTask>() ||
        kind == type_of<ExchangeWithdrawTask>())
        return FOBBLE_STATE::HAULING;
    if (kind == type_of<HuntTask>()) return FOBBLE_STATE::HUNTING;
    if (kind == type_of<EatTask>()) return FOBBLE_STATE::EATING;
    if (kind == type_of<SleepTask>()) return FOBBLE_STATE::SLEEPING;
    return FOBBLE_STATE::NONE;
}

void update(Fobble* fobble, f32 dt) {
    if (!fobble) return;
    const Fobble_Discrete before = discrete_of(*fobble);
    const bool hunger_changed = update_fobble_hunger(fobble, dt);
    if (entity_is_destroyed(fobble->entity)) return;
    if (fobble->taskid == 0) {
        // A tree left by a cancellation made on another thread is this thread's to free.
        free_fobble_behaviour(fobble);
        put_down_stray_cargo(fobble);
        if (hunger_changed) publish(fobble, only_drifted(before, *fobble));
        return;
    }
    if (fobble->assigned && fobble->state == FOBBLE_STATE::IDLE) {
        pick_up(fobble);
        return;
    }
    work(fobble, dt, hunger_changed, before);
}

// The group step hands out only records it found in the fobbles' own array, so the header is a whole record.
void update_fobble_entity(Entity* fobble, f32 dt) { update(reinterpret_cast<Fobble*>(fobble), dt); }

void install_fobble_update(ChunkGroupUpdateTable* table) {
    table->entities[static_cast<std::size_t>(entity_type_code(type_of<Fobble>())) - 1] = update_fobble_entity;
}
