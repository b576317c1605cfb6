#pragma once

// A stockpile's fixed grid of item slots: one slot per tile of its rectangle, in row-major order. The item
// store fills and empties these slots in place; it never appends or removes one.

#include "game/object/records/stockpile.h"

// max(0, end - start) on each axis; 0 for null.
s64 stockpile_width(const Stockpile* stockpile);
s64 stockpile_height(const Stockpile* stockpile);

// Whether the rectangle is one that a command can make: no wider, taller or larger than an area command may
// reach (the bound of `area_command_allowed`). A stored row beyond it is no stockpile of this world, and
// its grid is never allocated. True for null and for an empty rectangle.
bool stockpile_grid_within_command_bound(const Stockpile* stockpile);

// The row-major grid index of a tile inside the rectangle; -1 outside it and for null.
s64 stockpile_slot_index(const Stockpile* stockpile, world_tile tile);

// Rebuilds the grid: width × height free slots, slot i on its tile with `index` i. `current` is left alone.
void init_stockpile_slots(Stockpile* stockpile);

// Writes the slot into the grid place of its tile with the stockpile as owner (the grid is built first when
// it has no slots) and recounts `current`. False for null and for a tile outside the grid.
bool stockpile_store_slot_in_memory(Stockpile* stockpile, const ItemSlot& slot);

// `current` := the number of grid slots that are not free.
void stockpile_recount_current(Stockpile* stockpile);

// Records a STOCKPILE UPDATE of the stockpile; false for null or when it cannot be recorded.
bool stockpile_publish_update(Stockpile* stockpile);
