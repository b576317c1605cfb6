#pragma once

// The item store: every stack lies by value in the pool of one chunk group and occupies one slot of one
// holder's slot storage, and the locator table maps its id to its pool and index. The procedures here keep
// these three in step; they record no committed change (their callers do).
//
// Pointers handed out by the lookups point into a pool or a slot storage and are good only until the next
// addition to or removal from that array.

#include "game/item/item_pool.h"
#include "game/simulation/item_storage_port.h"

inline ItemPool* get_item_pool(chunk_group_id pool_id) { return get_item_pool_for_target(pool_id); }
inline ItemSlotStorage* resolve_item_slot_storage(ItemOwner owner) { return resolve_item_slot_storage_for_target(owner); }
inline bool get_item_locator(item_id id, ItemLocator* out) { return get_item_locator_for_target(id, out); }
inline void set_item_locator(item_id id, ItemLocator locator) { set_item_locator_for_target(id, locator); }
inline void remove_item_locator(item_id id) { remove_item_locator_for_target(id); }
inline bool item_pool_id_for_owner(ItemOwner owner, world_tile tile, chunk_group_id* out) {
    return item_pool_id_for_owner_for_target(owner, tile, out);
}

inline ItemOwner make_chunk_group_item_owner(chunk_group_id id) { return {OWNER_KIND::CHUNK_GROUP, id}; }

inline bool item_state_has(ITEM_STATE state, ITEM_STATE flag) { return (u8(state) & u8(flag)) != 0; }

// The stack with this id through its locator, destroyed stacks included; null when the locator, its pool or
// a stack with this id at that index is missing.
ItemStack* get_item_raw(item_id id);

// The slot holding the stack with this id, destroyed stacks included; null when any link is missing.
ItemSlot* get_item_slot_raw(item_id id);

// The stack a slot names through its pool backlink, destroyed stacks included; null for a null or empty
// slot, a missing pool, an index outside the pool, or a stack there with another id.
ItemStack* slot_get_stack(const ItemSlot* slot);

// +1, and 1 instead of 0 when the addition wraps; nothing for null.
void bump_item_stack_revision(ItemStack* stack);

// Adds a copy of the stack to the pool and a completed copy of the slot template to the storage of the
// template's owner, and sets the stack's locator. Refuses an id of 0 or one already stored, a missing pool
// or storage, and a slot the storage does not take.
bool item_pool_add(chunk_group_id pool_id, const ItemStack& stack, const ItemSlot& slot_template);

// Appends the slot to a dense storage and returns its index; -1 for a null storage or a stockpile's fixed
// storage, which the stockpile code keeps.
s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot);

// Removes a slot from a dense storage by moving the last one into its place (the moved stack's placement
// follows); false for a null storage, an index outside it, or a stockpile's fixed storage.
bool item_slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index);

// Removes the pool entry at the index by moving the last one into its place (its locator and slot follow)
// and drops the removed stack's locator. The removed stack's slot is left alone.
bool item_pool_remove_at(chunk_group_id pool_id, s64 index);

// Points the slot of the stack now at `index` back at that index.
void update_moved_owner_slot(ItemPool* pool, s64 index);

// Takes the stack out of its holder's slot storage and out of its pool; its locator goes too.
bool remove_item_from_owner(item_id id);

// Checks the pool's invariants (parallel arrays, locators, placements and slot backlinks) and logs the
// first broken one.
bool validate_item_pool(chunk_group_id pool_id);
