/*
 * Ticks a fobble's eating and sleeping, and registers them together with the hunt leaf. A meal is
 * over in a single tick, whereas sleep never succeeds by itself: it keeps running and asks for its
 * bed claim again every tick. In both, a failed check returns before the fobble's state is
 * changed.
 */
#include "game/behaviour/need_leaves.h"

#include "definitions/logger.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/hunt_leaf.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/fobble.h"
#include "game/behaviour/fobble_needs.h"
#include "game/object/records/item.h"
#include "game/item/item_store.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/simulation/fobble_sleep.h"
#include "game/object/records/task_kinds.h"
#include "game/task/task_lookup.h"

#include <algorithm>

namespace {

using enum BehaviourReturnType;

}  // namespace

BehaviourReturnType tick_eat(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    if (!fobble || !task || task->task_type != type_of<EatTask>()) return FAILURE;
    const EatTask* eat = task_as<EatTask>(task);
    World_Shared_Hold hold;
    ItemStack* bread = get_item(eat->itemid);
    const player_id owner = fobble->entity.owner_id;
    // All checks come before the first write and under the hold, so a refused meal leaves bread
    // and hunger as they were.
    if (eat->target_fobble_id != fobble->entity.id || !bread || bread->item_type != type_of<Bread>() ||
        bread->owner_id != owner || task->owner_id != owner)
        return FAILURE;
    fobble->state = FOBBLE_STATE::EATING;
    // Lifted even when bread remains, so the rest of the stack does not stay reserved after this
    // meal.
    item_state_clear(&bread->state, ITEM_STATE::RESERVED);
    const bool last = bread->count <= 1;
    if (last) {
        item_state_set(&bread->state, ITEM_STATE::DESTROYED);
    } else {
        bread->count -= 1;
    }
    bump_item_stack_revision(bread);
    if (!record_item_committed_change(bread, last ? CommittedWorldOperation::DESTROY : CommittedWorldOperation::UPDATE))
        fatal_assertion("eat consume publication failed stack=%", bread->id);
    // Hunger counts upwards to sated: 30 becomes 80, while 70 stops at 100.
    fobble->hunger = std::min(FOBBLE_SATED_HUNGER, fobble->hunger + BREAD_HUNGER);
    return SUCCESS;
}

BehaviourReturnType tick_sleep(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    if (!fobble || !task || task->task_type != type_of<SleepTask>()) return FAILURE;
    if (!sleep_task_ensure_bed_claim(task_as<SleepTask>(task), fobble)) return FAILURE;
    fobble->state = FOBBLE_STATE::SLEEPING;
    fobble->entity.v = {};
    fobble->entity.a = {};
    return RUNNING;
}

void install_hunt_and_need_leaves() {
    set_behaviour_tick(BEHAVIOUR_NODE_TYPE::ATTACK, tick_attack);
    set_behaviour_tick(BEHAVIOUR_NODE_TYPE::EAT, tick_eat);
    set_behaviour_tick(BEHAVIOUR_NODE_TYPE::SLEEP, tick_sleep);
}
