#pragma once

// The process-wide table of stockpiles, their id counter and revision, and the indexes kept beside the table
// so that nothing that asks after one player's stockpiles, the stockpiles of one chunk or the players with
// room reads the whole world's: a world may hold tens of thousands of stockpiles, a player at most its bound.
//
// Threads: the table itself and the owner and chunk indexes are changed only on the main thread while no group
// steps (creation, load and teardown). The grids and `current` of the stockpiles in it are written by
// chunk-group threads when a stack moves into or out of a stockpile, so they are touched only under the
// shared-state hold (the rule beside `ChunkGroup`); the item store's entry points take it. The room index
// (which stockpiles and owners have a free tile, and each stockpile's first free slot) follows the grids: it
// is written where `current` is recounted, under the same hold, and read on the main thread with the groups
// parked.

#include "game/object/records/stockpile.h"

#include <unordered_map>
#include <vector>

// Every stockpile by value; a pointer into the table stays good until an entry is added or removed. Entries
// are added and removed through `store_stockpile` and `erase_stockpile`, which keep the indexes; an entry put
// in by hand is filed at the next read of an index (see `stockpile_indexes_follow_table`).
extern std::unordered_map<stockpile_id, Stockpile> authoritative_stockpiles;

// The ids of each owner's stockpiles, in the order they were stored: what the stockpile command counts and
// compares a new rectangle with, and what the haul searches walk, so that they read the owner's few
// stockpiles, not the world's.
extern std::unordered_map<player_id, std::vector<stockpile_id>> stockpiles_by_owner;

// Stores the stockpile under its id (replacing one of the same id) and files it under its owner, under every
// chunk its rectangle covers and in the room index; the stored copy.
Stockpile* store_stockpile(Stockpile stockpile);

// Takes the stockpile out of the table and of every index; false for an unknown id.
bool erase_stockpile(stockpile_id id);

// The owner's stockpile ids; empty for an owner without one.
const std::vector<stockpile_id>& stockpiles_of_owner(player_id owner);

// The ids of the stockpiles whose rectangle covers a tile of the chunk (so whose grid may have a slot there), in
// the order they were stored; empty for a chunk without one.
const std::vector<stockpile_id>& stockpiles_in_chunk(chunk_key key);

// The owners with at least one stockpile that could take a haul now: below capacity with a free grid slot (or a
// grid not built yet that will have one). Read on the main thread with the groups parked.
const std::unordered_map<player_id, s64>& stockpile_owners_with_room();

// Whether any of the owner's stockpiles could take a haul now (as `stockpile_owners_with_room`).
bool owner_has_stockpile_room(player_id owner);

// The grid index of the stockpile's first free slot in row-major order, as the last recount found it; -1 when
// the grid has none, and also for a stockpile the index does not know (the caller then walks the grid).
s64 stockpile_first_free_slot_hint(const Stockpile* stockpile);

// Files the stockpile's room after its grid or `current` changed: its first free slot and whether it has room.
// `first_free` is the first free grid index (-1 for none), or below -1 to have it found by a walk of the grid.
// Nothing for a stockpile that is not the stored entry of its id. Called by the recount and the grid's rebuild,
// inside the shared-state hold where a group thread calls them.
void stockpile_room_changed(const Stockpile* stockpile, s64 first_free);

// Files every entry of the table again when the table holds entries the indexes never saw or lost some they
// know (an entry put in or taken out by hand); nothing otherwise. Main thread, groups parked. The index reads
// above call it.
void stockpile_indexes_follow_table();

// The id the next stockpile takes; starts at 1. Main thread only.
extern stockpile_id next_stockpile_id;

// The stockpile with this id, or null.
Stockpile* get_stockpile(stockpile_id id);

// Keeps a loaded id from being handed out again: an id at or above the counter raises it to id + 1.
void remember_stockpile_id(stockpile_id id);

// Empties the table and every index (world reset); the id counter keeps its value, so ids are never handed out
// twice.
void reset_authoritative_stockpiles();

// +1, and 1 instead of 0 when the addition wraps; nothing for null.
void bump_stockpile_revision(Stockpile* stockpile);
