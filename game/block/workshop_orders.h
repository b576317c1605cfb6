#pragma once

#include "game/block/workshop.h"

// The craft order with that id in the workshop's `orders`, or null (also for a null workshop).
CraftOrder* find_workshop_craft_order(Workshop* workshop, craftorder_id id);
