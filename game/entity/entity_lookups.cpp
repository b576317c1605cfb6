#include "game/entity/entity_lookups.h"

#include "game/chunk/tilemap.h"
#include "game/object/records/fobble.h"

Entity* get_entity_raw(entity_id id) {
    chunk_group_id group_id = 0;
    if (!find_entity_chunk_group_id(id, &group_id)) return nullptr;
    ChunkGroup* group = find_active_chunk_group(group_id);
    return group ? entity_storage_find(&group->entities, id) : nullptr;
}

namespace {

// A place is the group id (1 to 8) in the top four bits and the handle in the others.
constexpr u32 PLACE_HANDLE_BITS = 28;
constexpr u32 PLACE_HANDLE_MASK = (u32(1) << PLACE_HANDLE_BITS) - 1;

}  // namespace

u32 entity_place(chunk_group_id group, const Entity& entity) {
    if (group == 0 || static_cast<s64>(group) > CHUNK_GROUP_COUNT || entity.storage_handle == 0 || entity.storage_handle > PLACE_HANDLE_MASK)
        return 0;
    return (static_cast<u32>(group) << PLACE_HANDLE_BITS) | entity.storage_handle;
}

chunk_group_id entity_place_group(u32 place) { return static_cast<chunk_group_id>(place >> PLACE_HANDLE_BITS); }

u32 entity_place_handle(u32 place) { return place & PLACE_HANDLE_MASK; }

Entity* find_entity_at_place(entity_id id, u32 place) {
    if (place == 0) return nullptr;
    ChunkGroup* group = find_active_chunk_group(static_cast<chunk_group_id>(place >> PLACE_HANDLE_BITS));
    return group ? entity_storage_find_by_handle(&group->entities, place & PLACE_HANDLE_MASK, id) : nullptr;
}

namespace {

// The slot by the group's position in the tile map, active or not: a prefetch only reads, and a look-up of
// the active groups per place would cost what the prefetch saves.
const Entity_Handle_Slot* handle_slot_at_place(u32 place) {
    const u32 group_id = place >> PLACE_HANDLE_BITS;
    if (group_id == 0 || group_id > CHUNK_GROUP_COUNT) return nullptr;
    const ChunkGroup* group = &world_tilemap.chunk_groups[group_id - 1];
    const u32 handle = place & PLACE_HANDLE_MASK;
    if (handle == 0 || handle > group->entities.handle_slots.size()) return nullptr;
    return &group->entities.handle_slots[handle - 1];
}

}  // namespace

void prefetch_entity_slot_at_place(u32 place) {
    if (const Entity_Handle_Slot* slot = handle_slot_at_place(place)) __builtin_prefetch(slot);
}

void prefetch_entity_at_place(u32 place) {
    if (const Entity_Handle_Slot* slot = handle_slot_at_place(place); slot && slot->first) __builtin_prefetch(slot->first);
}

Entity* get_entity_raw_at(entity_id id, u32 place) {
    if (Entity* known = find_entity_at_place(id, place)) return known;
    return get_entity_raw(id);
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
