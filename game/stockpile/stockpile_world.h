#pragma once

// A stockpile's life in the world: its set-up, creation into the table with its CREATE, removal, the
// teardown of the whole table, and the reads the haul scheduler makes of it (the next free tile, the best
// stockpile of a player). Also the publications of the stockpile, of a stack reserved for it and of a new
// haul's task tree.
//
// Threads: creation, removal, teardown and the choice of a stockpile run on the main thread while the groups
// are parked (checked where they change the table). `stockpile_set_slot` writes a grid the groups share,
// under the shared-state hold like every grid write.

#include "game/object/records/stockpile.h"
#include "game/object/records/task_kinds.h"

#include <utility>

// Fills a stockpile record: the next stockpile id (the counter grows by one), owner, corners, revision 1,
// the capacity of the unclamped rectangle and a fresh grid. `current` is left as it is. Nothing for null.
void init_stockpile(Stockpile* stockpile, player_id owner, world_tile start, world_tile end);

// A new stockpile in the table, its CREATE recorded: the stored copy, or null for a capacity of 0 or below
// (its id is used up all the same) and when the CREATE cannot be recorded (the entry is taken out again).
Stockpile* create_stockpile_in_world(player_id owner, world_tile start, world_tile end);

// Takes a stockpile out of the table when no grid slot holds a stack or is OCCUPIED (a bare reservation
// does not keep it). False for an unknown id and for a stockpile that still holds something. Records nothing.
bool remove_stockpile_from_world(stockpile_id id);

// Empties the table, forgets the stacks' haul waits and sets the id counter back to 1 (world teardown).
// Records nothing.
void deinit_authoritative_stockpiles();

// Stores the slot (`stockpile_store_slot_in_memory`), raises the revision and records the UPDATE; false
// when the slot could not be stored or recorded.
bool stockpile_set_slot(Stockpile* stockpile, const ItemSlot& slot);

// The first free grid slot's tile in row-major order, building the grid when it has none; (0,0) and false
// for an unknown stockpile or a full grid.
std::pair<world_tile, bool> get_next_stockpile_tile(stockpile_id id);

// The owner's stockpile, below capacity and with a free tile, whose first free tile lies nearest the tile
// (corner to corner); equal distances go to the lower id, whatever the table's order. Null for none.
Stockpile* find_best_stockpile_for_owner(player_id owner, world_tile from);

// As `find_best_stockpile_for_owner`, among the stockpiles whose first free tile can be walked to from `from`
// (where the haul picks its stack up; the reachability rule of the owned item search): the nearest one out
// of reach is passed over for a farther one in reach, so that a haul is never given a drop-off its carrier
// cannot get to with the stack, nor a stack that lies where none of the owner's drop-offs can be walked to.
// Tries the candidates nearest first and stops at the first reachable one. Null when none is reachable.
Stockpile* find_best_reachable_stockpile_for_owner(player_id owner, world_tile from);

// STOCKPILE CREATE; false for null or when it cannot be recorded.
bool stockpile_publish_create(Stockpile* stockpile);
// Raises the stack's revision, then records its ITEM UPDATE; false for null or a refused record.
bool stockpile_publish_item_update(ItemStack* stack);
// The new haul's TASK_TREE CREATE with revision 1; false for null or a refused record.
bool stockpile_publish_haul_task_create(const StockpileHaulTask* task);
