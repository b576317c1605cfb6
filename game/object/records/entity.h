#pragma once

// The family base of the creatures: every creature kind embeds an `Entity` as its first member `entity`.

#include "engine/math/vec2.h"
#include "engine/math/vec2l.h"
#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"
#include "game/object/records/item_stack.h"
#include "game/object/ids.h"
#include "game/object/object.h"

// A flag set without a zero value: NONE (1) is a live creature, DESTROYED (2) one waiting to be taken out.
enum class ENTITY_STATE : u8 { NONE = 1, DESTROYED = 2 };
REFLECT_FLAGS(ENTITY_STATE, NONE, DESTROYED);

struct Entity {
    Object object{type_of<Entity>()};
    const TypeInfo* entity_type = nullptr;  // the concrete kind; set only by a kind's initialiser
    entity_id id = 0;
    player_id owner_id = 0;  // 0 for wild animals
    world_pos p{};
    vec2 v{};
    vec2 a{};
    s32 health = 0;
    ENTITY_STATE lifecycle_state{};
    ItemSlotStorage item_slots{};  // what the creature carries
    u64 revision = 1;
    // The handle its storage gave its id (entity_storage.h): a hint checked on use, so neither stored nor
    // sent, and a copy may carry a stale one.
    u32 storage_handle = 0;
    // The position + 1 of its entry in the committed-change journal it was last recorded into: a hint
    // checked on use (see `record_committed_world_change`), so neither stored nor sent, and a copy may
    // carry a stale one.
    u32 journal_entry = 0;
};
REFLECT(Entity,
    BASE(object),
    MEMBER(entity_type, JsonIgnore),
    MEMBER(id),
    MEMBER(owner_id),
    MEMBER(p, Editor),
    MEMBER(v),
    MEMBER(a),
    MEMBER(health, Editor),
    MEMBER(lifecycle_state),
    MEMBER(item_slots, NoNetworking, JsonIgnore),
    MEMBER(revision, NoNetworking, JsonIgnore));

// The tile a walker last found traversable, and the revision of the walk rule then, plus one (0: none yet):
// a hint checked on use (`is_traversable` with a hint, game/chunk/tilemap.h), so neither stored nor sent.
struct Traversable_Hint {
    world_tile tile{};
    u64 at = 0;
};

// Killed or removed and waiting to be taken out of its storage.
inline bool entity_is_destroyed(const Entity& entity) {
    return (static_cast<u8>(entity.lifecycle_state) & static_cast<u8>(ENTITY_STATE::DESTROYED)) != 0;
}
