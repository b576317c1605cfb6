/*
 * Clears each active group of its border crossers, finishing one group before the next.
 */
#include "game/simulation/chunk_group_migration.h"

#include "game/chunk/tilemap.h"
#include "game/entity/entity_migration.h"
#include "game/item/item_transfer.h"

void migrate_group_crossers() {
    for (ChunkGroup* group : world_tilemap.active_groups) {
        migrate_entities_out(group);
        migrate_items_out(group);
    }
}
