#pragma once

// Creatures entering the world. A spawn request (kind, id, owner, position) becomes a copy of the kind's
// default object with the request applied, stored in the entity storage of the chunk group holding the
// position and indexed there. World generation adds its animals, from the kind's compiled defaults, to a
// storage of the generation job instead. Nothing here records a change: the caller records the creature's
// CREATE once its own later steps have succeeded.
//
// Every procedure is one generic rule instantiated per creature kind.
//
// Threads: spawning and attaching run on the main thread while the chunk groups are parked, and take the
// entity id counter there; `add_generated_entity_to_storage` runs on a generation worker and touches only
// the job's storage.

#include "engine/reflect/reflect_enum.h"
#include "game/chunk/chunk_group.h"
#include "game/chunk/tilemap.h"
#include "game/entity/creature_behaviour_slot.h"
#include "game/entity/entity_lookups.h"
#include "game/object/default_objects.h"
#include "game/object/entity_storage.h"
#include "game/object/kind_codes.h"

#include <concepts>

enum class EntitySpawnError : u8 {
    NONE = 0,
    INVALID_ENTITY_TYPE = 1,    // the request names another kind than the procedure that received it
    INVALID_ID = 2,             // the creature's id is 0 when it is attached
    DUPLICATE_ID = 3,           // a live creature already has the id
    MISSING_CHUNK_GROUP = 4,    // the position's chunk is not loaded or in no group, or no group was given
    STORAGE_INSERT_FAILED = 5,  // the group's storage refused the creature
};
REFLECT_ENUM(EntitySpawnError, NONE, INVALID_ENTITY_TYPE, INVALID_ID, DUPLICATE_ID, MISSING_CHUNK_GROUP, STORAGE_INSERT_FAILED);
inline void format_value(Format_Buffer& out, EntitySpawnError value) { out.append(enum_value_name(value)); }

struct EntitySpawnSpec {
    ENTITY_TYPE entity_type = ENTITY_TYPE::NONE;
    entity_id id = 0;  // 0: take the next id from the entity id counter
    player_id owner_id = 0;
    world_pos pos{};
};

struct EntitySpawnResult {
    bool ok = false;
    entity_id id = 0;  // the attached creature's id on success
    EntitySpawnError error = EntitySpawnError::NONE;
};

EntitySpawnResult entity_spawn_succeeded(entity_id id);
EntitySpawnResult entity_spawn_failed(EntitySpawnError error);

// The runtime state's next entity id, which is then raised by one.
entity_id allocate_entity_id();

// Sets id, owner and position, makes the creature live (NONE) at revision 1; nothing else changes.
void init_entity_identity(Entity* entity, entity_id id, player_id owner, world_pos p);

template <class Kind>
concept Generated_Entity_Kind = std::same_as<Kind, Cow> || std::same_as<Kind, Pig>;

// The health an animal starts with.
template <Generated_Entity_Kind Kind>
inline constexpr s32 animal_starting_health = std::same_as<Kind, Cow> ? 100 : 80;

// The animals' `init`: the identity, then the kind's starting health.
template <Generated_Entity_Kind Kind>
void init(Kind* animal, entity_id id, player_id owner, world_pos p) {
    Entity& entity = family_base<Entity>(*animal);
    init_entity_identity(&entity, id, owner, p);
    entity.health = animal_starting_health<Kind>;
}

// What is published of a creature's header: kind, id, owner, position, velocity, acceleration, health and
// lifecycle flags; not its carried slots nor its revision. A copy of these alone, taken before a step and
// compared after it, costs a fraction of a copy of the whole header, slots included.
struct EntityDomainFields {
    const TypeInfo* entity_type = nullptr;
    entity_id id = 0;
    player_id owner_id = 0;
    world_pos p{};
    vec2 v{};
    vec2 a{};
    s32 health = 0;
    ENTITY_STATE lifecycle_state{};
};

inline EntityDomainFields entity_domain_fields(const Entity& e) {
    return {e.entity_type, e.id, e.owner_id, e.p, e.v, e.a, e.health, e.lifecycle_state};
}

// Floats compare exactly.
inline bool entity_domain_fields_differ(const EntityDomainFields& before, const EntityDomainFields& after) {
    return before.entity_type != after.entity_type || before.id != after.id || before.owner_id != after.owner_id ||
           !vec2_equals(before.p, after.p) || !vec2_equals(before.v, after.v) || !vec2_equals(before.a, after.a) ||
           before.health != after.health || before.lifecycle_state != after.lifecycle_state;
}

// Whether a step changed what is published of a creature (`EntityDomainFields`). Two nulls are no change; a
// null and a creature are one.
bool entity_domain_state_changed(const Entity* before, const Entity* after);

template <Entity_Kind Kind>
EntitySpawnSpec make_entity_spawn_spec(player_id owner, world_pos pos, entity_id id) {
    return {entity_type_code(type_of<Kind>()), id, owner, pos};
}

// The request's kind is not looked at: the record's kind is the procedure's.
template <Entity_Kind Kind>
void apply_entity_spawn_spec(Kind* creature, const EntitySpawnSpec& spec) {
    Entity& entity = family_base<Entity>(*creature);
    init_entity_identity(&entity, spec.id, spec.owner_id, spec.pos);
    entity.entity_type = type_of<Kind>();
}

// A copy of the kind's default object (loaded afresh when none is registered) with the request applied. The
// copy owns its strings and lists, so changing it changes neither the default object nor another creature;
// a behaviour tree is never copied along (each tree has one owner).
template <Entity_Kind Kind>
Kind create_entity_from_spawn_spec(const EntitySpawnSpec& spec) {
    const Entity* cdo = entity_cdo(type_of<Kind>());
    Kind creature = cdo ? *reinterpret_cast<const Kind*>(cdo) : load_cdo<Kind>();
    forget_copied_behaviour(&family_base<Entity>(creature));
    apply_entity_spawn_spec(&creature, spec);
    return creature;
}

// Logs the duplicate warning; the stored creature is kept as it is.
void warn_duplicate_entity_attach(const Entity& incoming, const Entity& existing, const ChunkGroup* group);

// Stores the creature in the group and indexes its id there. Refusals, first failing first: no group, id 0,
// a live creature with the id (warned), a storage refusal.
template <Entity_Kind Kind>
EntitySpawnResult attach_entity_to_group(ChunkGroup* group, const Kind& creature) {
    if (!group) return entity_spawn_failed(EntitySpawnError::MISSING_CHUNK_GROUP);
    const Entity& incoming = family_base<Entity>(creature);
    if (incoming.id == 0) return entity_spawn_failed(EntitySpawnError::INVALID_ID);
    if (const Entity* existing = get_entity(incoming.id)) {
        warn_duplicate_entity_attach(incoming, *existing, group);
        return entity_spawn_failed(EntitySpawnError::DUPLICATE_ID);
    }
    if (!entity_storage_add(&group->entities, creature))
        return entity_spawn_failed(EntitySpawnError::STORAGE_INSERT_FAILED);
    register_entity_in_group(incoming.id, group);
    return entity_spawn_succeeded(incoming.id);
}

// Finds the group of the position's chunk, takes the request's id (remembered) or the next counter id (taken
// even when a later step fails), builds the creature and attaches it.
template <Entity_Kind Kind>
EntitySpawnResult spawn_entity_from_spec(const EntitySpawnSpec& spec) {
    if (spec.entity_type != entity_type_code(type_of<Kind>()))
        return entity_spawn_failed(EntitySpawnError::INVALID_ENTITY_TYPE);
    ChunkGroup* group = get_chunk_group(spec.pos);
    if (!group) return entity_spawn_failed(EntitySpawnError::MISSING_CHUNK_GROUP);
    EntitySpawnSpec request = spec;
    if (request.id != 0) {
        remember_entity_id(request.id);
    } else {
        request.id = allocate_entity_id();
    }
    const Kind creature = create_entity_from_spawn_spec<Kind>(request);
    return attach_entity_to_group(group, creature);
}

template <Entity_Kind Kind>
EntitySpawnResult spawn_entity(player_id owner, world_pos pos) {
    return spawn_entity_from_spec<Kind>(make_entity_spawn_spec<Kind>(owner, pos, 0));
}

// The kind's `spawn_entity` for COW, FOBBLE and PIG; INVALID_ENTITY_TYPE at once for any other code.
EntitySpawnResult spawn_entity_by_type(ENTITY_TYPE type, player_id owner, world_pos pos);

// A generated animal at the position: the kind's compiled defaults, its `init` with id 0 and owner 0, added
// to the storage. False without a storage.
template <Generated_Entity_Kind Kind>
bool add_generated_entity_to_storage(EntityStorage* storage, world_pos pos) {
    if (!storage) return false;
    Kind creature{};
    init(&creature, 0, 0, pos);
    return entity_storage_add(storage, creature);
}
