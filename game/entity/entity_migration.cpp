#include "game/entity/entity_migration.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group_walk.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/item/item_store.h"
#include "game/object/entity_storage.h"
#include "game/object/type_info.h"

#include <algorithm>
#include <cstdint>
#include <utility>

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

enum class CROSSING { HOME, MOVED, WAITS };

// The creature at that place of the group's storage: moved into the group of the chunk it stands in, or left
// where it is, at home or waiting to be tried again.
template <Entity_Kind Kind>
CROSSING migrate_creature_at(ChunkGroup* group, Chunk_Group_Walk& groups, u32 b, u32 s) {
    Kind* creature = bucket_array_at(&kind_array<Kind>(&group->entities), b, s);
    if (!creature) return CROSSING::HOME;
    const Entity& entity = family_base<Entity>(*creature);
    if (entity_is_destroyed(entity)) return CROSSING::WAITS;
    ChunkGroup* target = groups.at(entity.p);
    if (target == group) return CROSSING::HOME;
    if (!target || !target->active) return CROSSING::WAITS;
    ItemPool* target_pool = get_item_pool(target->id);
    if (!target_pool || !carried_stacks_can_move(entity)) return CROSSING::WAITS;
    const Entity* existing = live_creature_with_id(&target->entities, entity.id);
    // A carried stack finds its holder by id, and an id leads to the first record of it in a storage:
    // with only a destroyed record of the id in the target, the stacks would lead to that one once the
    // carrier arrived, so a carrier waits until it has been taken out.
    if (!existing && !entity.item_slots.slots.empty() && entity_storage_find(&target->entities, entity.id))
        return CROSSING::WAITS;
    reserve_pool_room(target_pool, entity.item_slots.slots.size());
    if (!move_carried_stacks(entity, target->id)) return CROSSING::WAITS;
    if (existing) {
        warn_duplicate_migration(entity, *existing, group, target);
        return CROSSING::WAITS;
    }
    const entity_id id = entity.id;
    // The freed slot keeps the record's bytes until a later add here; it is moved out first.
    entity_storage_remove_at<Kind>(&group->entities, b, s);
    entity_storage_add_moved(&target->entities, creature);
    register_entity_in_group(id, target);
    return CROSSING::MOVED;
}

// A noted creature's place in its kind's array, in the order of a walk over the array.
struct Noted_Place {
    u32 bucket = 0;
    u32 slot = 0;
    const Entity* record = nullptr;
    auto operator<=>(const Noted_Place&) const = default;
};

// The places of the kind's notes, each once, in walk order; a note of no slot of the array is dropped. The
// buckets are found by address through a table sorted once per search: a group holds hundreds of buckets.
template <Entity_Kind Kind>
void find_noted_places(ChunkGroup* group, const std::vector<Entity_Crossing_Note>& notes, std::vector<Noted_Place>& out) {
    out.clear();
    Bucket_Array<Kind>& array = kind_array<Kind>(&group->entities);
    // As integers: addresses of separate buckets are ordered only so.
    thread_local std::vector<std::pair<std::uintptr_t, u32>> starts;
    starts.clear();
    for (const Entity_Crossing_Note& note : notes) {
        if (note.kind != type_of<Kind>()) continue;
        if (starts.empty()) {
            for (u32 b = 0; b < array.buckets.size(); ++b) starts.push_back({reinterpret_cast<std::uintptr_t>(array.buckets[b]->slots[0]), b});
            std::sort(starts.begin(), starts.end());
            if (starts.empty()) return;
        }
        const auto address = reinterpret_cast<std::uintptr_t>(note.record);
        auto after = std::upper_bound(starts.begin(), starts.end(), address,
                                      [](std::uintptr_t a, const std::pair<std::uintptr_t, u32>& start) { return a < start.first; });
        if (after == starts.begin()) continue;
        const auto& [first, b] = *std::prev(after);
        if (address >= first + sizeof(array.buckets[b]->slots)) continue;
        out.push_back({b, static_cast<u32>(static_cast<std::size_t>(address - first) / sizeof(Kind)), note.record});
    }
    std::sort(out.begin(), out.end(), [](const Noted_Place& a, const Noted_Place& b) {
        return a.bucket != b.bucket ? a.bucket < b.bucket : a.slot < b.slot;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const Noted_Place& a, const Noted_Place& b) { return a.bucket == b.bucket && a.slot == b.slot; }),
              out.end());
}

// Only the noted creatures are looked at, in the order a walk over the whole storage would meet them, so the
// moves, their warnings and the target's storage order are those of that walk. Those that must be tried
// again stay noted.
template <Entity_Kind Kind>
void migrate_kind_out(ChunkGroup* group, Chunk_Group_Walk& groups, const std::vector<Entity_Crossing_Note>& notes,
                      std::vector<Noted_Place>& places) {
    find_noted_places<Kind>(group, notes, places);
    for (const Noted_Place& place : places) {
        if (migrate_creature_at<Kind>(group, groups, place.bucket, place.slot) == CROSSING::WAITS)
            group->entities.crossing_notes.push_back({place.record, type_of<Kind>()});
    }
}

}  // namespace

void migrate_entities_out(ChunkGroup* group) {
    require_main_thread("migrating creatures between groups");
    if (!group) return;
    if (group->entities.crossing_notes.empty()) return;
    Chunk_Group_Walk& groups = chunk_group_walk_on_this_thread();
    // Kept from call to call: the search runs every frame.
    thread_local std::vector<Entity_Crossing_Note> notes;
    thread_local std::vector<Noted_Place> places;
    notes.clear();
    notes.swap(group->entities.crossing_notes);
    for_each_type(Entity_Kinds{}, [&]<class Kind>() { migrate_kind_out<Kind>(group, groups, notes, places); });
}

void note_creature_step(const Entity& body, const TypeInfo* kind, world_pos before) {
    if (world_to_chunk(before) == world_to_chunk(body.p)) return;
    // A group's thread steps only its own creatures; a step elsewhere (a test, a tool) finds the creature's
    // group by its id.
    ChunkGroup* group = nullptr;
    if (const chunk_group_id own = current_group_thread(); own != 0) {
        group = &world_tilemap.chunk_groups[static_cast<std::size_t>(own - 1)];
    } else {
        chunk_group_id id = 0;
        if (find_entity_chunk_group_id(body.id, &id)) group = find_active_chunk_group(id);
    }
    if (group) group->entities.crossing_notes.push_back({&body, kind});
}
