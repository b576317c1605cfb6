#pragma once

// The process-wide item-id counter. It is the runtime state's `next_item_id`, which the database primes at
// start-up; the game code does not see the server target, so the server binds that counter here once at
// start-up, before any item is made. The counter itself makes each take and raise atomic, so chunk-group
// threads may take ids beside each other.

#include "game/object/id_counter.h"

void bind_item_id_counter(Id_Counter* counter);

// The counter's value, which is then raised by one. Taking an id before a counter is bound is a broken
// start-up order and stops the process.
item_id allocate_item_id();

// Keeps a known id from being handed out again: an id at or above the counter raises it to id + 1.
void remember_item_id(item_id id);
