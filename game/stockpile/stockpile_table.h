#pragma once

// The process-wide table of stockpiles, their id counter and revision.
//
// Threads: the table itself is changed only on the main thread while no group steps (creation and teardown).
// The grids and `current` of the stockpiles in it are written by chunk-group threads when a stack moves into
// or out of a stockpile, so they are touched only under the shared-state hold (the rule beside `ChunkGroup`);
// the item store's entry points take it.

#include "game/object/records/stockpile.h"

#include <unordered_map>
#include <vector>

// Every stockpile by value; a pointer into the table stays good until an entry is added or removed. Entries
// are added and removed through `store_stockpile` and `erase_stockpile`, which keep the owner index.
extern std::unordered_map<stockpile_id, Stockpile> authoritative_stockpiles;

// The ids of each owner's stockpiles, in the order they were stored: what the stockpile command counts and
// compares a new rectangle with, so that it reads the owner's few stockpiles, not the world's.
extern std::unordered_map<player_id, std::vector<stockpile_id>> stockpiles_by_owner;

// Stores the stockpile under its id (replacing one of the same id) and files it under its owner; the
// stored copy.
Stockpile* store_stockpile(Stockpile stockpile);

// Takes the stockpile out of the table and of its owner's list; false for an unknown id.
bool erase_stockpile(stockpile_id id);

// The owner's stockpile ids; empty for an owner without one.
const std::vector<stockpile_id>& stockpiles_of_owner(player_id owner);

// The id the next stockpile takes; starts at 1. Main thread only.
extern stockpile_id next_stockpile_id;

// The stockpile with this id, or null.
Stockpile* get_stockpile(stockpile_id id);

// Keeps a loaded id from being handed out again: an id at or above the counter raises it to id + 1.
void remember_stockpile_id(stockpile_id id);

// Empties the table and the owner index (world reset); the id counter keeps its value, so ids are never handed out twice.
void reset_authoritative_stockpiles();

// +1, and 1 instead of 0 when the addition wraps; nothing for null.
void bump_stockpile_revision(Stockpile* stockpile);
