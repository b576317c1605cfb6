#include "game/entity/entity_migration.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_group_walk.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/item/item_store.h"
#include "game/object/entity_storage.h"
#include "game/object/type_info.h"

namespace {

// The index names only the first creature of an id, which may be a DESTROYED one ahead of a live one.
const Entity* live_creature_with_id(const EntityStorage* storage, entity_id id) {
    auto found = storage->by_id.find(id);
    if (found == storage->by_id.end()) return nullptr;
    if (found->second.count == 1 && found->second.first->id == id)
        return entity_is_destroyed(*found->second.first) ? nullptr : found->second.first;
    return kind_storage_find_first(storage, [id](const Entity& e) { return e.id == id && !entity_is_destroyed(e); });
}

// Everything moving a carried stack needs: a stack named, its locator, the pool the locator names with that
// stack at the index, and the slot the stack's holder leads back to being this very slot of this creature
// (not one of another record of the same id). A creature that fails stays home without a word.
bool carried_stacks_can_move(const Entity& creature) {
    for (const ItemSlot& slot : creature.item_slots.slots) {
        if (slot.stack_id == 0) return false;
        ItemLocator locator;
        if (!get_item_locator(slot.stack_id, &locator)) return false;
        const ItemPool* pool = get_item_pool(locator.pool_id);
        if (!pool || locator.stack_index < 0 || static_cast<std::size_t>(locator.stack_index) >= pool->stacks.size() ||
            pool->stacks[static_cast<std::size_t>(locator.stack_index)].id != slot.stack_id)
            return false;
        if (get_item_slot_raw(slot.stack_id) != &slot) return false;
    }
    return true;
}

// Room for the creature's stacks in both of the pool's parallel arrays before any of them moves.
void reserve_pool_room(ItemPool* pool, std::size_t more) {
    pool->stacks.reserve(pool->stacks.size() + more);
    pool->placements.reserve(pool->placements.size() + more);
}

bool move_carried_stacks(const Entity& creature, chunk_group_id target) {
    // Ids first: a move rewrites the slots' backlinks, never the list of slots.
    for (std::size_t i = 0; i < creature.item_slots.slots.size(); ++i)
        if (!migrate_item_stack_to_pool(creature.item_slots.slots[i].stack_id, target)) return false;
    return true;
}

void warn_duplicate_migration(const Entity& creature, const Entity& existing, const ChunkGroup* source,
                              const ChunkGroup* target) {
    log(LOG_WARNING, LOG_TOPIC_CONTENT,
        "entity.migrate duplicate id=% type=% source_group=% target_group=% source_p=% target_p=%; keeping source",
        creature.id, type_display_name(creature.entity_type), source->id, target->id, creature.p, existing.p);
}

template <Entity_Kind Kind>
void migrate_kind_out(ChunkGroup* group, Chunk_Group_Walk& groups) {
    Bucket_Array<Kind>& array = kind_array<Kind>(&group->entities);
    // By place, not through a visitor: the removal must free the walked slot itself.
    for (u32 b = 0; b < array.buckets.size(); ++b) {
        for (u32 s = 0; s < BUCKET_SLOT_COUNT; ++s) {
            Kind* creature = bucket_array_at(&array, b, s);
            if (!creature) continue;
            const Entity& entity = family_base<Entity>(*creature);
            if (entity_is_destroyed(entity)) continue;
            ChunkGroup* target = groups.at(entity.p);
            if (!target || target == group || !target->active) continue;
            ItemPool* target_pool = get_item_pool(target->id);
            if (!target_pool || !carried_stacks_can_move(entity)) continue;
            const Entity* existing = live_creature_with_id(&target->entities, entity.id);
            // A carried stack finds its holder by id, and an id leads to the first record of it in a storage:
            // with only a destroyed record of the id in the target, the stacks would lead to that one once the
            // carrier arrived, so a carrier waits until it has been taken out.
            if (!existing && !entity.item_slots.slots.empty() && entity_storage_find(&target->entities, entity.id))
                continue;
            reserve_pool_room(target_pool, entity.item_slots.slots.size());
            if (!move_carried_stacks(entity, target->id)) continue;
            if (existing) {
                warn_duplicate_migration(entity, *existing, group, target);
                continue;
            }
            const entity_id id = entity.id;
            // The freed slot keeps the record's bytes until a later add here; it is moved out first.
            entity_storage_remove_at<Kind>(&group->entities, b, s);
            entity_storage_add_moved(&target->entities, creature);
            register_entity_in_group(id, target);
        }
    }
}

}  // namespace

void migrate_entities_out(ChunkGroup* group) {
    require_main_thread("migrating creatures between groups");
    if (!group) return;
    Chunk_Group_Walk& groups = chunk_group_walk_on_this_thread();
    for_each_type(Entity_Kinds{}, [&]<class Kind>() { migrate_kind_out<Kind>(group, groups); });
}
