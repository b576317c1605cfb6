#pragma once

// Creatures by id, through the group their id is registered in (`entity_group_index`) and that group's
// storage. The pointers point into the storage and stay valid until the creature is removed from it.
//
// Threads: the main thread and the chunk-group threads (the index and the storages change only while the
// groups are parked).

#include "game/entity/entity.h"

struct Fobble;

// The stored creature with that id, DESTROYED included; null when the id is not indexed, its group is not
// active or the group's storage no longer holds it.
Entity* get_entity_raw(entity_id id);
// As `get_entity_raw`, and null for a DESTROYED creature.
Entity* get_entity(entity_id id);
// The creature only when it is a fobble, DESTROYED included.
Fobble* get_fobble_raw(entity_id id);
// As `get_fobble_raw`, and null for a DESTROYED fobble: the form the task and timetable code works with.
Fobble* get_fobble(entity_id id);
