#pragma once

// Creatures by id, through the group their id is registered in (`entity_group_index`) and that group's
// storage. The pointers point into the storage and stay valid until the creature is removed from it.
//
// Threads: the main thread and the chunk-group threads (the index and the storages change only while the
// groups are parked).

#include "game/object/records/entity.h"

struct Fobble;

// The stored creature with that id, DESTROYED included; null when the id is not indexed, its group is not
// active or the group's storage no longer holds it.
Entity* get_entity_raw(entity_id id);
// A creature's place as a recorded change carries it: the group whose storage holds it and its handle there;
// 0 for no group or a handle too large to carry.
u32 entity_place(chunk_group_id group, const Entity& entity);
// The two halves of a place: its group (0 for no place) and the creature's storage handle in that group.
chunk_group_id entity_place_group(u32 place);
u32 entity_place_handle(u32 place);
// What `get_entity_raw` answers, reached through the place when it still leads to a creature with that id
// (no lookup), else by the id.
Entity* get_entity_raw_at(entity_id id, u32 place);
// The creature the place leads to, when it does; null otherwise (and the caller looks the id up).
Entity* find_entity_at_place(entity_id id, u32 place);
// Asks the cache for what a later `find_entity_at_place` of the place reads, for a walk over many places
// that would otherwise wait for memory at each: first its storage slot, then, some places later, with the
// slot at hand, the creature's record the slot names. Neither changes anything nor needs the place valid.
void prefetch_entity_slot_at_place(u32 place);
void prefetch_entity_at_place(u32 place);

// As `get_entity_raw`, and null for a DESTROYED creature.
Entity* get_entity(entity_id id);
// The creature only when it is a fobble, DESTROYED included.
Fobble* get_fobble_raw(entity_id id);
// As `get_fobble_raw`, and null for a DESTROYED fobble: the form the task and timetable code works with.
Fobble* get_fobble(entity_id id);
