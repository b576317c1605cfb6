#pragma once

#include "game/object/ids.h"

// Keeps a craft-order id that came back from storage from being handed out again: an id at or above the
// bound counter raises it to id + 1.
void remember_craft_order_id(craftorder_id id);

// The next craft-order id back to 1 and the count of live craft orders to 0 (the world storage's reset).
void reset_craft_order_ids();
