#include "game/object/entity_storage.h"

namespace {

Entity* scan_first(const EntityStorage* storage, entity_id id) { return kind_storage_find(storage, id); }

u32 take_handle(EntityStorage* storage) {
    if (!storage->free_handles.empty()) {
        const u32 handle = storage->free_handles.back();
        storage->free_handles.pop_back();
        return handle;
    }
    storage->handle_slots.emplace_back();
    return static_cast<u32>(storage->handle_slots.size());
}

Entity_Handle_Slot& slot_of(EntityStorage* storage, u32 handle) { return storage->handle_slots[handle - 1]; }

// The index entry and the handle's slot name the same first creature.
void set_first(EntityStorage* storage, Entity_Id_Entry& entry, Entity* first) {
    entry.first = first;
    slot_of(storage, entry.handle).first = first;
}

}  // namespace

void entity_storage_note_added(EntityStorage* storage, Entity* stored) {
    const entity_id id = stored->id;
    Entity_Id_Entry& entry = storage->by_id[id];
    if (entry.handle == 0) {
        entry.handle = take_handle(storage);
        slot_of(storage, entry.handle).id = id;
    }
    entry.count += 1;
    stored->storage_handle = entry.handle;
    // The new creature may sit in a reused slot ahead of the one indexed, or in an earlier kind's array.
    set_first(storage, entry, entry.count == 1 ? stored : scan_first(storage, id));
}

Entity* entity_storage_find(const EntityStorage* storage, entity_id id) {
    auto found = storage->by_id.find(id);
    if (found == storage->by_id.end()) return nullptr;
    // An id changed in place without a reindex must not hand out a creature of another id.
    if (found->second.first->id != id) return scan_first(storage, id);
    return found->second.first;
}

const Entity_Id_Entry* entity_storage_id_entry(const EntityStorage* storage, entity_id id) {
    auto found = storage->by_id.find(id);
    return found == storage->by_id.end() ? nullptr : &found->second;
}

Entity* entity_storage_find_by_handle(const EntityStorage* storage, u32 handle, entity_id id) {
    if (handle == 0 || handle > storage->handle_slots.size()) return nullptr;
    const Entity_Handle_Slot& slot = storage->handle_slots[handle - 1];
    if (slot.id != id || !slot.first) return nullptr;
    if (slot.first->id != id) return scan_first(storage, id);
    return slot.first;
}

void entity_storage_note_removed(EntityStorage* storage, entity_id id) {
    auto found = storage->by_id.find(id);
    if (found == storage->by_id.end()) return;
    Entity_Id_Entry& entry = found->second;
    entry.count -= 1;
    if (entry.count <= 0) {
        // The slot is given out again: a record or a change still carrying the handle no longer finds its
        // id there and looks the id up instead.
        slot_of(storage, entry.handle) = {};
        storage->free_handles.push_back(entry.handle);
        storage->by_id.erase(found);
    } else {
        set_first(storage, entry, scan_first(storage, id));
    }
}

bool remove_entity_from_storage(EntityStorage* storage, entity_id id) {
    if (!kind_storage_remove(storage, id)) return false;
    entity_storage_note_removed(storage, id);
    return true;
}

void reset_entity_storage(EntityStorage* storage) {
    kind_storage_reset(storage);
    storage->by_id.clear();
    std::vector<Entity_Handle_Slot>().swap(storage->handle_slots);
    std::vector<u32>().swap(storage->free_handles);
    std::vector<Entity_Crossing_Note>().swap(storage->crossing_notes);
}

void reindex_entity_storage(EntityStorage* storage) {
    storage->by_id.clear();
    storage->handle_slots.clear();
    storage->free_handles.clear();
    for_each_type(Entity_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(storage), [&](Kind& creature) {
            Entity& entity = family_base<Entity>(creature);
            Entity_Id_Entry& entry = storage->by_id[entity.id];
            entry.count += 1;
            // The walk is the scan's order, so the first creature met keeps the entry.
            if (entry.handle == 0) {
                entry.handle = take_handle(storage);
                slot_of(storage, entry.handle).id = entity.id;
                set_first(storage, entry, &entity);
            }
            entity.storage_handle = entry.handle;
        });
    });
}
