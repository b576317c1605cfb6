/*
 * Applies one hunting rule to both live entities and creature view entries, so the two tests
 * cannot drift apart.
 */
#include "game/entity/huntable.h"

#include "game/object/records/animals.h"

namespace {

bool huntable(const TypeInfo* kind, player_id owner, ENTITY_STATE lifecycle, s32 health) {
    // DESTROYED is tested as a bit, so other state bits set beside it do not hide it.
    const bool dead = (static_cast<u8>(lifecycle) & static_cast<u8>(ENTITY_STATE::DESTROYED)) != 0;
    return owner == 0 && !dead && health > 0 && (kind == type_of<Cow>() || kind == type_of<Pig>());
}

}  // namespace

bool is_huntable_entity(const Entity* entity) {
    return entity && huntable(entity->entity_type, entity->owner_id, entity->lifecycle_state, entity->health);
}

bool is_huntable_view_entry(const CreatureViewEntry* entry) {
    return entry && huntable(entry->kind, entry->owner_id, entry->lifecycle_state, entry->health);
}
