#include "game/item/item_migration.h"

// Stacks do not move between tiles yet, so none ever lies in another group's chunk; the move arrives with
// item transfers.
void migrate_items_out(ChunkGroup*) {}
