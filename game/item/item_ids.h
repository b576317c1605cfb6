#pragma once

// The process-wide item-id counter: the runtime state's `next_item_id`, reached through the world runtime
// binding (game/world_runtime/world_runtime_binding.h). The counter itself makes each take and raise atomic,
// so chunk-group threads may take ids beside each other.

#include "game/object/ids.h"

// The counter's value, which is then raised by one. Taking an id before a counter is bound is a broken
// start-up order and stops the process.
item_id allocate_item_id();

// Keeps a known id from being handed out again: an id at or above the counter raises it to id + 1.
void remember_item_id(item_id id);
