/*
 * Puts an INPROGRESS craft order back to waiting once its task is gone. The direct call and the
 * queued effect both end in apply_craft_order_release, which looks workshop and order up afresh
 * and returns false when the order is no longer INPROGRESS, so a repeated release changes nothing.
 * Craft_Order_Removal shares its two ids with that function through file-level variables, so it
 * must be alive while the task is cancelled.
 */
#include "game/block/craft_order_release.h"

#include "definitions/logger.h"
#include "game/block/craft_cycle.h"
#include "game/block/workshop_orders.h"
#include "game/chunk/creature_effect_queue.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/block_lookups.h"
#include "game/chunk/committed_change_recorders.h"

namespace {

// The order a removal command is taking away, main thread only.
block_id removing_workshop = 0;
craftorder_id removing_order = 0;

}  // namespace

Craft_Order_Removal::Craft_Order_Removal(block_id workshop_id, craftorder_id order_id) {
    require_main_thread("a craft order's removal");
    removing_workshop = workshop_id;
    removing_order = order_id;
}

Craft_Order_Removal::~Craft_Order_Removal() {
    removing_workshop = 0;
    removing_order = 0;
}

bool apply_craft_order_release(world_tile workshop_tile, block_id workshop_id, craftorder_id order_id) {
    require_off_group_threads("a craft order's release");
    // Both ids must match: another order of the same workshop is still released during a removal.
    if (workshop_id == removing_workshop && order_id == removing_order) return false;
    Workshop* workshop = get_kind_from_chunk<Workshop>(workshop_tile, workshop_id);
    CraftOrder* order = find_workshop_craft_order(workshop, order_id);
    if (!order || order->state != CRAFT_ORDER_STATE::INPROGRESS) return false;
    if (workshop->workshopstate == WORKSHOP_STATE::CRAFTING && workshop->active_craftorder_id == order_id) {
        fail_craft_order_cycle(workshop, order_id);
        return true;
    }
    // NONE is the waiting state. The workshop is left as it is, since it may be crafting for
    // another order.
    order->state = CRAFT_ORDER_STATE::NONE;
    if (!record_craft_order_committed_change(&workshop->block, order, CommittedWorldOperation::UPDATE))
        fatal_assertion("craft order release publication failed workshop=% order=%", workshop_id, order_id);
    return true;
}

void release_craft_order_of_cancelled_task(world_tile workshop_tile, block_id workshop_id, craftorder_id order_id) {
    if (!on_group_thread()) {
        apply_craft_order_release(workshop_tile, workshop_id, order_id);
        return;
    }
    // Only the tile and ids travel, no pointers, because the workshop or order may be gone when
    // the effect is applied.
    queue_creature_effect({.target = 0,
                           .kind = CREATURE_EFFECT::RELEASE_CRAFT_ORDER,
                           .workshop_tile = workshop_tile,
                           .workshop_id = workshop_id,
                           .craftorder_id = order_id});
}

bool craft_order_release_effect_rule(Entity*, const CreatureEffect& effect) {
    return apply_craft_order_release(effect.workshop_tile, effect.workshop_id, effect.craftorder_id);
}
