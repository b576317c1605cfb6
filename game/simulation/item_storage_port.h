#pragma once

// What the item code sees of the world: the pools and ground slots of the chunk groups, the holders' slot
// storages and the process-wide table of item locators. The item code calls these only through its
// forwarders of the same names without `_for_target`.

#include "game/item/item_pool.h"

ItemPool* get_item_pool_for_target(chunk_group_id pool_id);

// The slot storage of a holder: the ground of an active chunk group, what a creature carries, a workshop's
// input store or an exchange's custody; null when the holder is missing. Stockpiles are not kept anywhere
// yet, so a stockpile owner resolves to no storage.
ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner);

bool get_item_locator_for_target(item_id id, ItemLocator* out);
void set_item_locator_for_target(item_id id, ItemLocator locator);
void remove_item_locator_for_target(item_id id);

// Which pool a stack of this holder lives in: the named group for the ground, the creature's group for
// what it carries, the group of the block's chunk for a workshop or exchange, the group of the tile's chunk
// for a stockpile slot.
bool item_pool_id_for_owner_for_target(ItemOwner owner, world_tile tile, chunk_group_id* out);
