#pragma once

// A chunk group's creatures (and a chunk-generation job's): one bucket array per creature kind and a
// running count, made by the storage rule from the creature kind list; every operation visits the kinds in
// ENTITY_TYPE code order. The storage reads nothing of a creature but its id, so a destroyed creature is
// stored, found and counted until it is removed.
//
// Threads: adds, removals and resets of a group's storage run on the main thread while the groups are
// parked; a generation job's storage belongs to one worker while the job runs. The chunk-group threads
// only find creatures and change them in place.

#include "game/entity/animals.h"
#include "game/entity/fobble.h"
#include "game/object/kind_storage.h"
#include "game/object/kinds.h"

using EntityStorage = Kind_Storage<Entity, Entity_Kinds>;

template <class Kind>
concept Entity_Kind = Kind_Of<Kind, Entity_Kinds>;

// Copies the creature into its kind's array; always true. The caller finds the stored copy again by id.
template <Entity_Kind Kind>
bool entity_storage_add(EntityStorage* storage, const Kind& creature) {
    return kind_storage_add(storage, creature);
}

// The first creature with that id, cows before fobbles before pigs, or null.
Entity* entity_storage_find(const EntityStorage* storage, entity_id id);

// Frees the slot of the first creature with that id; false, with nothing changed, when none has it.
bool remove_entity_from_storage(EntityStorage* storage, entity_id id);

// Every bucket released, then `count` 0.
void reset_entity_storage(EntityStorage* storage);
