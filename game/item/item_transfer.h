#pragma once

// Transfers: a move of a stored stack wrapped in a transaction. The transfer captures where the stack lies,
// moves it, raises its revision, publishes it and republishes the stockpiles it left or entered; when the
// stack cannot be published it is put back exactly as captured. The whole transaction keeps the
// shared-state hold, from the capture to the last publication.
//
// Target tiles: an empty tile keeps the stack's current tile; any given tile, (0, 0) included, is a real
// target.

#include "game/item/item_move.h"

#include <optional>

struct ChunkGroup;

using Item_Move_Publisher = bool (*)(ItemStack* stack);

// Records the stack's ITEM MOVE in the journal of the group whose pool now holds it.
bool publish_committed_item_move(ItemStack* stack);

// Raises a stockpile owner's revision and records its UPDATE; true without anything to do for other owners.
// False when the stockpile or the group of its start tile is missing.
bool publish_transferred_stockpile(ItemOwner owner);

// The transaction with the given publisher (the committed ITEM MOVE in the server; tests inject others).
bool transfer_item_between_owners_transactional(item_id id, ItemOwner target_owner,
                                                std::optional<world_tile> target_tile, Item_Move_Publisher publisher);

bool transfer_item_between_owners(item_id id, ItemOwner target_owner, std::optional<world_tile> target_tile);

// A creature puts down a stack it carries: onto the ground of the group at its tile (the fallback tile when
// the creature is not found), without merging, keeping the stack's id. The stack's reservation is released
// first and stays released when the transfer fails; it is then published as an ITEM UPDATE of its own.
bool drop_entity_item_to_world(item_id id, world_tile fallback_tile);

// Ground stacks whose tile lies in another active group's chunk are transferred to that group's ground, each
// once; a stack whose transfer fails stays until the next call. Nothing for null.
void migrate_items_out(ChunkGroup* group);
