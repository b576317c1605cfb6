#pragma once

// Moving a stored stack from one holder to another, possibly into another chunk group's pool. A bare move
// publishes nothing and keeps the stack's revision; the transfer (game/item/item_transfer.h) wraps it in a
// transaction. Each takes the item locks of the pools it touches, the source's and the target's, at once (the
// whole shared-state hold when a stockpile is one of the holders: the grids follow the hold).
//
// Target tiles: an empty tile keeps the stack on the tile of its current slot; any given tile, (0, 0)
// included, is the tile it goes to.

#include "game/object/records/item_stack.h"

#include <optional>

// The bit of the pool a stack under the target owner lies in (see `item_pool_bit`); 0 when there is none.
u32 target_pool_bit(ItemOwner target_owner, std::optional<world_tile> target_tile);

// Takes the stack out of its holder's slot (and pool) and puts it under the target owner at the tile. Room
// in the target storage and pool is reserved before anything is removed, and a later refusal puts the
// stack back where it was. Within one owner (and, for a stockpile, one tile) only the slot's tile changes.
bool move_item_between_owners(item_id id, ItemOwner target_owner, std::optional<world_tile> target_tile);

// What a transfer captures before it moves a stack, to restore it exactly.
struct ItemOwnerTransferSnapshot {
    ItemSlot source_slot{};
    u64 source_revision = 0;
    ItemSlot target_slot{};  // a stockpile target's grid slot at the target tile, as it was
    bool has_target_slot = false;
};

// The stack's slot and revision and, for a stockpile target, its grid slot on the target tile (which must
// exist). A failed capture leaves `out` initial and returns false.
bool capture_item_owner_transfer(item_id id, ItemOwner target_owner, std::optional<world_tile> target_tile,
                                 ItemOwnerTransferSnapshot* out);

// Moves a transferred stack back to its captured holder and tile, with its captured revision, slot index and
// slot state, and gives a stockpile target its captured grid slot back. True when the stack is where it was.
bool restore_item_owner_transfer(item_id id, const ItemOwnerTransferSnapshot& snapshot);
