/*
 * Gives the item store a carrier's tile from its current position; a missing or DESTROYED creature
 * yields false and leaves `out` unwritten.
 */
#include "game/entity/entity_item_holder.h"

#include "game/chunk/chunk_geometry.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_holders.h"

namespace {

bool tile(entity_id id, world_tile* out) {
    const Entity* carrier = get_entity(id);
    if (!carrier) return false;
    *out = world_to_tile(carrier->p);
    return true;
}

}  // namespace

void install_entity_item_holder(Item_Holder_Table* table) { table->entity = {.tile = tile}; }
