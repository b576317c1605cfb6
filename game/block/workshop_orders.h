#pragma once

#include "game/object/records/workshop.h"

// The craft order with that id in the workshop's `orders`, or null (also for a null workshop).
CraftOrder* find_workshop_craft_order(Workshop* workshop, craftorder_id id);

// Removes the first order with that id by moving the last order into its place, and lowers the world's
// live craft-order count; false when absent or the workshop is null. The caller records the DESTROY first.
bool remove_workshop_craft_order(Workshop* workshop, craftorder_id id);
