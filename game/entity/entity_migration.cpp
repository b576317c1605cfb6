#include "game/entity/entity_migration.h"

// Creatures do not walk yet, so none ever stands in another group's chunk; the move arrives with walking.
void migrate_entities_out(ChunkGroup*) {}
