/*
 * Turns a kind code known only at run time into a call of the header's spawn templates, which
 * build, store and index the creature. The templates share the result, identity and
 * duplicate-warning helpers here.
 */
#include "game/entity/entity_spawn.h"

#include "definitions/logger.h"
#include "game/world_runtime/world_runtime_binding.h"

EntitySpawnResult entity_spawn_succeeded(entity_id id) { return {true, id, EntitySpawnError::NONE}; }

EntitySpawnResult entity_spawn_failed(EntitySpawnError error) { return {false, 0, error}; }

entity_id allocate_entity_id() { return world_entity_id_counter()->take(); }

// Leaves `entity_type` and health alone; callers set what they need of these afterwards.
void init_entity_identity(Entity* entity, entity_id id, player_id owner, world_pos p) {
    entity->id = id;
    entity->owner_id = owner;
    entity->p = p;
    entity->lifecycle_state = ENTITY_STATE::NONE;
    // Recording CREATE keeps this 1, and the first UPDATE makes it 2.
    entity->revision = 1;
}

bool entity_domain_state_changed(const Entity* before, const Entity* after) {
    if (!before) return after != nullptr;
    if (!after) return true;
    return entity_domain_fields_differ(entity_domain_fields(*before), entity_domain_fields(*after));
}

void warn_duplicate_entity_attach(const Entity& incoming, const Entity& existing, const ChunkGroup* group) {
    log(LOG_WARNING, LOG_TOPIC_CONTENT,
        "entity.attach duplicate id=% incoming_type=% existing_type=% incoming_p=% existing_p=% target_group=%; "
        "keeping existing",
        incoming.id, type_display_name(incoming.entity_type), type_display_name(existing.entity_type), incoming.p,
        existing.p, group->id);
}

EntitySpawnResult spawn_entity_by_type(ENTITY_TYPE type, player_id owner, world_pos pos) {
    // Stands only when no kind matches the code.
    EntitySpawnResult result = entity_spawn_failed(EntitySpawnError::INVALID_ENTITY_TYPE);
    for_each_type_until(Entity_Kinds{}, [&]<class Kind>() {
        if (entity_type_code(type_of<Kind>()) != type) return false;
        result = spawn_entity<Kind>(owner, pos);
        // Ends the search even when the spawn failed, so `result` keeps that spawn's own error,
        // such as MISSING_CHUNK_GROUP.
        return true;
    });
    return result;
}
