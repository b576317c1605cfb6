#include "game/object/entity_storage.h"

Entity* entity_storage_find(const EntityStorage* storage, entity_id id) { return kind_storage_find(storage, id); }

bool remove_entity_from_storage(EntityStorage* storage, entity_id id) { return kind_storage_remove(storage, id); }

void reset_entity_storage(EntityStorage* storage) { kind_storage_reset(storage); }
