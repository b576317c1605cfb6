#pragma once

// One craft cycle at a workshop: check the inputs, consume them, find where the outputs go, drop them,
// then close or abandon the order's cycle. Each step that changes items is all or nothing: it undoes what
// it did when a later part of it fails, and publishes only once everything has succeeded.
//
// Threads: the cycle runs on the workshop's group thread (the crafting worker stands in that group) or on
// the main thread while the groups are parked. Consumption and output placement each run within one
// shared-state hold, since the input store and the ground pool are reachable from other groups too.

#include "game/object/records/workshop.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"

#include <vector>

// One output placement and what undoing it needs: for an UPDATE (a ground stack absorbed the items) the
// stack's count and revision before the merge; 0 and 0 for a CREATE.
struct WorkshopOutputChange {
    item_id id = 0;
    ItemSpawnOperation operation = ItemSpawnOperation::NONE;
    s64 count = 0;
    u64 revision = 0;
};

// The input store covers every input row of the active recipe (stacks not destroyed, reserved ones
// counted); true for a recipe without inputs, false for null.
bool is_recipe_satisfied(const Workshop* workshop);

// Takes every input row from the input store and publishes the touched stacks and the workshop; false with
// nothing changed (revisions included) when a row cannot be met.
bool consume_recipe_inputs(Workshop* workshop);

// Writes the noted count, state and revision back, last entry first. Nothing is recorded.
void rollback_consumption(const std::vector<ItemConsumptionChange>& changes);

struct Workshop_Output_Tile {
    world_tile tile{};
    bool found = false;
};

// The first of the right, left, lower and upper neighbour that lies in the workshop's own group and can be
// walked on. Outputs never land in another group's pool.
Workshop_Output_Tile find_workshop_output_tile(const Workshop* workshop);

// Drops every output row of the active recipe at the tile, all or nothing, publishes each stack once and
// records the cycle's production event. False with a Tasks warning (nothing published) when there is no
// recipe with outputs, the tile is in another group, or a row or its placement is refused.
bool create_workshop_outputs(Workshop* workshop, world_tile drop_tile);

// Undoes output placements, last entry first: new stacks are removed, merged stacks get back their count
// and revision. Nothing is recorded.
void rollback_outputs(const std::vector<WorkshopOutputChange>& changes);

// No cycle under way: the recipe, its progress and the order it served are cleared. The state is the
// caller's. Nothing is recorded.
void clear_workshop_active_recipe(Workshop* workshop);

// Closes a successful cycle of the order: the recipe is cleared; NONE orders and MANY orders at their last
// cycle are destroyed, others wait again. Nothing for an order the workshop does not hold.
void finish_craft_order_cycle(Workshop* workshop, craftorder_id id);

// Abandons the order's cycle: the workshop is IDLE without recipe, the order waits again. The consumed
// inputs are not given back. Nothing for an order the workshop does not hold.
void fail_craft_order_cycle(Workshop* workshop, craftorder_id id);
