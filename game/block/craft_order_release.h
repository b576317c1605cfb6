#pragma once

// What the cancellation of a craft task tree leaves at its workshop. The scheduler gives trees only to
// waiting orders, so an order whose tree ends before its cycle could close would stay INPROGRESS for good,
// with no task to finish it. When a root `CraftTask` is cancelled its order, if still INPROGRESS, waits again
// (CRAFT_ORDER UPDATE) and is scheduled anew; when its cycle is the one a CRAFTING workshop runs (the crafter
// starved mid-cycle) the cycle is abandoned instead (`fail_craft_order_cycle`). A removal command's own
// cancellation is left out: that order goes for good.
//
// Threads: the order and its workshop may belong to another group than the cancelling thread, so on a group
// thread the release is only queued (a RELEASE_CRAFT_ORDER creature effect without a creature) and the main
// thread applies it after the groups finish, finding workshop and order again by tile and ids; off the
// group threads it applies at once.

#include "game/object/containers/creature_effect.h"
#include "game/object/ids.h"

struct Entity;

// Applies or queues the release of the order of a cancelled `CraftTask`.
void release_craft_order_of_cancelled_task(world_tile workshop_tile, block_id workshop_id, craftorder_id order_id);

// The release itself, main thread (or a thread with the groups parked); true when it changed something.
bool apply_craft_order_release(world_tile workshop_tile, block_id workshop_id, craftorder_id order_id);

// The creature-effect rule of RELEASE_CRAFT_ORDER; the creature is none.
bool craft_order_release_effect_rule(Entity* creature, const CreatureEffect& effect);

// While alive, the release leaves this order of this workshop alone: the removal command cancels the
// order's task and then destroys the order. Main thread only; not nested.
struct Craft_Order_Removal {
    Craft_Order_Removal(block_id workshop_id, craftorder_id order_id);
    ~Craft_Order_Removal();
    Craft_Order_Removal(const Craft_Order_Removal&) = delete;
    Craft_Order_Removal& operator=(const Craft_Order_Removal&) = delete;
};
