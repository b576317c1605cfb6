/*
 * Passes item id requests on to the bound world's counter.
 */
#include "game/item/item_ids.h"

#include "game/world_runtime/world_runtime_binding.h"

item_id allocate_item_id() { return world_item_id_counter()->take(); }

void remember_item_id(item_id id) { world_item_id_counter()->raise_past(id); }
