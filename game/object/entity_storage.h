#pragma once

// A chunk group's creatures (and a chunk-generation job's): one bucket array per creature kind and a
// running count, made by the storage rule from the creature kind list; every operation visits the kinds in
// ENTITY_TYPE code order. The storage reads nothing of a creature but its id, so a destroyed creature is
// stored, found and counted until it is removed.
//
// Lookups by id run on every step of every group (carried stacks, task targets, hunted animals), so the
// storage keeps an index from id to the creature the kind-ordered scan would find first. It stays right as
// long as creatures enter and leave only through the procedures below; code that changes a stored
// creature's id in place (generated ids assigned in a job's storage) calls `reindex_entity_storage`.
//
// Each id of the index also has a handle: a small number given out when the id enters the storage and
// written into every stored creature of that id (`Entity::storage_handle`), naming a dense slot of the
// storage. The frame's consumers of a creature's change (its publication, its persistence mark) come back
// to the creature through that slot, a direct access, instead of looking the id up again. A handle is a
// hint checked against the id on every use: a slot is given to another id once its id left, a record
// copied out of the storage keeps the number it had, and a creature that moves to another storage is
// given a new handle there, so a stale handle is never followed to a creature of another id; it only
// falls back to the lookup by id.
//
// Creatures also move between storages whole (migration between groups): the move takes the record's owned
// members along and leaves nothing owned behind.
//
// Threads: adds, moves, removals and resets of a group's storage run on the main thread while the groups are
// parked; a generation job's storage belongs to one worker while the job runs. The chunk-group threads
// only find creatures and change them in place.

#include "engine/containers/flat_id_map.h"
#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "game/object/kind_storage.h"
#include "game/object/kinds.h"

#include <utility>
#include <vector>

// The creature found first for an id, how many stored creatures carry that id, and the id's handle.
struct Entity_Id_Entry {
    Entity* first = nullptr;
    s64 count = 0;
    u32 handle = 0;
};

// A handle's slot: the id it was given to and that id's first creature; a free slot holds id 0 and no
// creature.
struct Entity_Handle_Slot {
    entity_id id = 0;
    Entity* first = nullptr;
};

// A stored creature that may stand outside its group's chunks: its record (records keep their place while
// stored) and its kind, whose array holds it.
struct Entity_Crossing_Note {
    const Entity* record = nullptr;
    const TypeInfo* kind = nullptr;
};

struct EntityStorage : Kind_Storage<Entity, Entity_Kinds> {
    Flat_Id_Map<Entity_Id_Entry> by_id;
    std::vector<Entity_Handle_Slot> handle_slots;  // handle h at h - 1
    std::vector<u32> free_handles;                 // taken again before the slots grow
    // The creatures the search for group crossers must look at: every creature added, every one whose step
    // took it into another chunk, and every one that could not leave yet. Only these can stand in another
    // group's chunk, since a chunk never leaves its group; so the search costs what moved, not what is
    // stored. Notes may repeat and may name a slot freed since; the search sorts that out.
    std::vector<Entity_Crossing_Note> crossing_notes;
};

template <class Kind>
concept Entity_Kind = Kind_Of<Kind, Entity_Kinds>;

// A repeated id points the index at the scan's first match again.
void entity_storage_note_added(EntityStorage* storage, Entity* stored);

// Copies the creature into its kind's array; always true. The caller finds the stored copy again by id.
template <Entity_Kind Kind>
bool entity_storage_add(EntityStorage* storage, const Kind& creature) {
    Kind* stored = bucket_array_add(&kind_array<Kind>(storage), creature);
    storage->count += 1;
    entity_storage_note_added(storage, &family_base<Entity>(*stored));
    storage->crossing_notes.push_back({&family_base<Entity>(*stored), type_of<Kind>()});
    return true;
}

// Moves the creature into its kind's array and returns the stored record. Everything it owns (its tree, path,
// name and carried slots) goes with it, and `source` is left a default record that owns nothing: a freed
// slot's record is ended only when the slot is reused, and an owner left there would then release what the
// moved creature still uses.
template <Entity_Kind Kind>
Kind* entity_storage_add_moved(EntityStorage* storage, Kind* source) {
    Kind* stored = bucket_array_emplace(&kind_array<Kind>(storage), std::move(*source)).record;
    *source = Kind{};
    storage->count += 1;
    entity_storage_note_added(storage, &family_base<Entity>(*stored));
    storage->crossing_notes.push_back({&family_base<Entity>(*stored), type_of<Kind>()});
    return stored;
}

// The index and counts after the creature with that id left a slot.
void entity_storage_note_removed(EntityStorage* storage, entity_id id);

// Frees the slot at that place (a walk's own creature, not the first of its id, which may be another record
// of the same id) and keeps the id index and `count` right; false, with nothing changed, for a free place.
// The record's bytes stay, as with every removal.
template <Entity_Kind Kind>
bool entity_storage_remove_at(EntityStorage* storage, u32 bucket, u32 slot) {
    Kind* record = bucket_array_at(&kind_array<Kind>(storage), bucket, slot);
    if (!record) return false;
    const entity_id id = family_base<Entity>(*record).id;
    bucket_array_remove(&kind_array<Kind>(storage), bucket, slot);
    if (storage->count > 0) storage->count -= 1;
    entity_storage_note_removed(storage, id);
    return true;
}

// The first creature with that id, cows before fobbles before pigs, or null.
Entity* entity_storage_find(const EntityStorage* storage, entity_id id);

// The index entry of the id, or null.
const Entity_Id_Entry* entity_storage_id_entry(const EntityStorage* storage, entity_id id);

// What `entity_storage_find` answers for the id, reached through the handle without a lookup; null when the
// handle's slot does not hold that id (a handle of another storage, or one given again since), and the
// caller then looks the id up.
Entity* entity_storage_find_by_handle(const EntityStorage* storage, u32 handle, entity_id id);

// Frees the slot of the first creature with that id; false, with nothing changed, when none has it.
bool remove_entity_from_storage(EntityStorage* storage, entity_id id);

// A creature of the storage that went into another chunk (a step) or was put somewhere else (a placement):
// the next search for group crossers looks at it.
template <Entity_Kind Kind>
void entity_storage_note_crossing(EntityStorage* storage, const Kind& creature) {
    storage->crossing_notes.push_back({&family_base<Entity>(creature), type_of<Kind>()});
}

// Every bucket released, then `count` 0.
void reset_entity_storage(EntityStorage* storage);

// Rebuilds the id index and the handles from the stored creatures, after ids were changed in place.
void reindex_entity_storage(EntityStorage* storage);
