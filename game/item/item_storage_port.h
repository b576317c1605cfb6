#pragma once

// What the item code sees of the world: the pools and ground slots of the chunk groups, the holders' slot
// storages and the process-wide table of item locators. The item code calls these only through its
// forwarders of the same names without `_for_target`. Those that hand out a pointer into shared storage
// require on a group thread the item lock of the pool the storage belongs to (the rule beside `ChunkGroup`):
// the pointer is good only inside the hold that obtained it. The locator procedures take the locator table's
// own lock inside each access.

#include "game/object/containers/item_pool.h"

#include <optional>

ItemPool* get_item_pool_for_target(chunk_group_id pool_id);

// The slot storage of a holder: the ground of an active chunk group, what a creature carries, a workshop's
// input store, a stockpile's grid or an exchange's custody; null when the holder is missing.
ItemSlotStorage* resolve_item_slot_storage_for_target(ItemOwner owner);

// The by-kind index of a ground's stacks: the index of the active group the owner names; null for any other
// holder.
struct GroundStackIndex;
GroundStackIndex* ground_stack_index_for_target(ItemOwner owner);
// The by-kind index of the stockpile-held stacks of a pool: that of the active group the pool belongs to.
GroundStackIndex* stockpile_stack_index_for_target(chunk_group_id pool_id);
// The by-kind index of one player's custody stacks at the exchange an EXCHANGE owner names; null for any
// other holder, a missing exchange or player 0.
GroundStackIndex* custody_stack_index_for_target(ItemOwner owner, player_id player);

bool get_item_locator_for_target(item_id id, ItemLocator* out);
void set_item_locator_for_target(item_id id, ItemLocator locator);
void remove_item_locator_for_target(item_id id);

// Which pool a stack of this holder lives in: the named group for the ground, the creature's group for
// what it carries, the group of the block's chunk for a workshop or exchange, the group of the tile's chunk
// for a stockpile slot.
bool item_pool_id_for_owner_for_target(ItemOwner owner, world_tile tile, chunk_group_id* out);

// The items of a kind over every active pool in list order (`item_amount_in_pool`), of one player or of
// everybody.
s64 item_amount_for_target(player_id owner, const TypeInfo* item_type, u32 owner_kind_mask, s32 reservation_filter);
s64 item_amount_all_owners_for_target(const TypeInfo* item_type, u32 owner_kind_mask, s32 reservation_filter);

// The transactional transfer with the committed ITEM MOVE as its publisher.
bool transfer_item_between_owners_for_target(item_id id, ItemOwner target_owner, std::optional<world_tile> target_tile);
