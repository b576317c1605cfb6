/*
 * Both functions act on the counter and live count of the world binding; nothing is stored here.
 */
#include "game/block/craft_order_ids.h"

#include "game/world_runtime/world_runtime_binding.h"

void remember_craft_order_id(craftorder_id id) { world_craft_order_id_counter()->raise_past(id); }

void reset_craft_order_ids() {
    world_craft_order_id_counter()->set(1);
    *world_live_craft_order_count() = 0;
}
