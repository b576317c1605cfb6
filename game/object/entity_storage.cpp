#include "game/object/entity_storage.h"

namespace {

Entity* scan_first(const EntityStorage* storage, entity_id id) { return kind_storage_find(storage, id); }

}  // namespace

void entity_storage_note_added(EntityStorage* storage, Entity* stored) {
    Entity_Id_Entry& entry = storage->by_id[stored->id];
    entry.count += 1;
    // The new creature may sit in a reused slot ahead of the one indexed, or in an earlier kind's array.
    entry.first = entry.count == 1 ? stored : scan_first(storage, stored->id);
}

Entity* entity_storage_find(const EntityStorage* storage, entity_id id) {
    auto found = storage->by_id.find(id);
    if (found == storage->by_id.end()) return nullptr;
    // An id changed in place without a reindex must not hand out a creature of another id.
    if (found->second.first->id != id) return scan_first(storage, id);
    return found->second.first;
}

void entity_storage_note_removed(EntityStorage* storage, entity_id id) {
    auto found = storage->by_id.find(id);
    if (found == storage->by_id.end()) return;
    found->second.count -= 1;
    if (found->second.count <= 0) {
        storage->by_id.erase(found);
    } else {
        found->second.first = scan_first(storage, id);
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
}

void reindex_entity_storage(EntityStorage* storage) {
    storage->by_id.clear();
    for_each_type(Entity_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(storage), [&](Kind& creature) {
            Entity& entity = family_base<Entity>(creature);
            Entity_Id_Entry& entry = storage->by_id[entity.id];
            entry.count += 1;
            // The walk is the scan's order, so the first creature met keeps the entry.
            if (!entry.first) entry.first = &entity;
        });
    });
}
