#include "game/entity/entity_lookups.h"

#include "game/chunk/tilemap.h"
#include "game/entity/fobble.h"

Entity* get_entity_raw(entity_id id) {
    chunk_group_id group_id = 0;
    if (!find_entity_chunk_group_id(id, &group_id)) return nullptr;
    ChunkGroup* group = find_active_chunk_group(group_id);
    return group ? entity_storage_find(&group->entities, id) : nullptr;
}

Entity* get_entity(entity_id id) {
    Entity* entity = get_entity_raw(id);
    if (!entity || entity_is_destroyed(*entity)) return nullptr;
    return entity;
}

Fobble* get_fobble_raw(entity_id id) {
    Entity* entity = get_entity_raw(id);
    if (!entity || entity->entity_type != type_of<Fobble>()) return nullptr;
    // A fobble's record begins with its entity header.
    return reinterpret_cast<Fobble*>(entity);
}

Fobble* get_fobble(entity_id id) {
    Fobble* fobble = get_fobble_raw(id);
    if (!fobble || entity_is_destroyed(fobble->entity)) return nullptr;
    return fobble;
}
