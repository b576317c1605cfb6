#pragma once

// The item store: every stack lies by value in the pool of one chunk group and occupies one slot of one
// holder's slot storage, and the locator table maps its id to its pool and index. The procedures here keep
// these three in step; they record no committed change (their callers do).
//
// Threads: pools, slot storages, the locator table and stockpile grids are shared between the chunk groups
// (the rule beside `ChunkGroup`). A pool, and the slot storages of the holders whose stacks lie in it, follow
// that pool's item lock; the locator table its own lock, taken inside each access; stockpile grids the
// shared-state hold, which takes every pool's lock. No pointer into a pool or a slot storage leaves the hold
// that produced it: a lookup that hands one out requires, on a group thread, the lock of the pool it reads
// (a fatal assertion otherwise), and the pointer is good only inside that hold and until the next addition
// to or removal from that array. Procedures that take ids and answer with copies or a success flag take what
// they need themselves (`Item_Hold`, game/item/item_hold.h) unless the caller already holds it; a caller
// that holds some pool locks already must hold all those the call touches, as the lock order forbids taking
// a lower pool later. Code that keeps a stack across holds keeps its id and looks it up again.
//
// The ground of each group keeps its stacks indexed by kind (game/object/stack_index/ground_stack_index.h), and so does
// each pool for its stacks that lie in a stockpile; the slot additions and removals here, and the migration
// between pools, keep both indexes in step.

#include "game/object/containers/item_pool.h"
#include "game/object/records/committed_world_change.h"
#include "game/item/item_storage_port.h"

#include <initializer_list>
#include <vector>

inline ItemPool* get_item_pool(chunk_group_id pool_id) { return get_item_pool_for_target(pool_id); }
inline ItemSlotStorage* resolve_item_slot_storage(ItemOwner owner) { return resolve_item_slot_storage_for_target(owner); }
inline GroundStackIndex* ground_stack_index_of(ItemOwner owner) { return ground_stack_index_for_target(owner); }
inline GroundStackIndex* stockpile_stack_index_of(chunk_group_id pool_id) {
    return stockpile_stack_index_for_target(pool_id);
}
inline GroundStackIndex* custody_stack_index_of(ItemOwner owner, player_id player) {
    return custody_stack_index_for_target(owner, player);
}
inline bool get_item_locator(item_id id, ItemLocator* out) { return get_item_locator_for_target(id, out); }
inline void set_item_locator(item_id id, ItemLocator locator) { set_item_locator_for_target(id, locator); }
inline void remove_item_locator(item_id id) { remove_item_locator_for_target(id); }
inline bool item_pool_id_for_owner(ItemOwner owner, world_tile tile, chunk_group_id* out) {
    return item_pool_id_for_owner_for_target(owner, tile, out);
}
inline s64 item_amount(player_id owner, const TypeInfo* item_type, u32 owner_kind_mask, s32 reservation_filter) {
    return item_amount_for_target(owner, item_type, owner_kind_mask, reservation_filter);
}
inline s64 item_amount_all_owners(const TypeInfo* item_type, u32 owner_kind_mask, s32 reservation_filter) {
    return item_amount_all_owners_for_target(item_type, owner_kind_mask, reservation_filter);
}

inline ItemOwner make_chunk_group_item_owner(chunk_group_id id) { return {OWNER_KIND::CHUNK_GROUP, id}; }
inline ItemOwner make_workshop_item_owner(block_id id) { return {OWNER_KIND::WORKSHOP, id}; }
inline ItemOwner make_entity_item_owner(entity_id id) { return {OWNER_KIND::ENTITY, id}; }
inline ItemOwner make_stockpile_item_owner(stockpile_id id) { return {OWNER_KIND::STOCKPILE, id}; }
inline ItemOwner make_exchange_item_owner(block_id id) { return {OWNER_KIND::EXCHANGE, id}; }

inline bool same_item_owner(ItemOwner a, ItemOwner b) { return a.kind == b.kind && a.key == b.key; }

inline bool item_state_has(ITEM_STATE state, ITEM_STATE flag) { return (u8(state) & u8(flag)) != 0; }
inline void item_state_set(ITEM_STATE* state, ITEM_STATE flag) { *state = ITEM_STATE(u8(*state) | u8(flag)); }
inline void item_state_clear(ITEM_STATE* state, ITEM_STATE flag) { *state = ITEM_STATE(u8(*state) & ~u8(flag)); }

// Lookups that hand out pointers: on a group thread they require the caller's hold of the lock of the pool
// they read (or the shared-state hold), and the pointer is used only inside it.
//
// The stack with this id through its locator, destroyed stacks included; null when the locator, its pool or
// a stack with this id at that index is missing.
ItemStack* get_item_raw(item_id id);
// The same, but null for a DESTROYED stack.
ItemStack* get_item(item_id id);

// The holder named by the placement at the locator's index (stack ids are not compared); {NONE, 0} and
// false when the locator, its pool or the placement is missing.
bool get_item_owner(item_id id, ItemOwner* out);

// The slot holding the stack with this id, destroyed stacks included; null when any link is missing.
ItemSlot* get_item_slot_raw(item_id id);
// The same, only for a live (not DESTROYED) stack.
ItemSlot* get_item_slot(item_id id);

// The tile of that slot; (0, 0) and false when there is none.
bool get_item_pos_raw(item_id id, world_tile* out);
bool get_item_pos(item_id id, world_tile* out);

// The stack a slot names through its pool backlink, destroyed stacks included; null for a null or empty
// slot, a missing pool, an index outside the pool, or a stack there with another id.
ItemStack* slot_get_stack(const ItemSlot* slot);

// +1, and 1 instead of 0 when the addition wraps; nothing for null.
void bump_item_stack_revision(ItemStack* stack);

// The kind bit of a holder in an owner-kind mask: CHUNK_GROUP 2, ENTITY 4, WORKSHOP 8, STOCKPILE 16,
// EXCHANGE 32, any other kind 1.
u32 owner_kind_mask(OWNER_KIND kind);

// Reservation filters of the amounts: skip RESERVED stacks, or count only them; any other value keeps both.
inline constexpr s32 ITEM_RESERVATION_SKIP_RESERVED = 1;
inline constexpr s32 ITEM_RESERVATION_ONLY_RESERVED = 2;

// The items of a kind in a pool: live stacks only, of the player when `filter_owner`, whose holder's kind
// bit is in the mask, filtered by reservation. 0 for a null pool.
s64 item_amount_in_pool(const ItemPool* pool, player_id owner, bool filter_owner, const TypeInfo* item_type,
                        u32 owner_kind_mask, s32 reservation_filter);

// The items of a kind in a storage's live stacks, reserved ones included; 0 for null.
s64 sum_items_of_type_in_storage(const ItemSlotStorage* storage, const TypeInfo* item_type);

// What consuming did to one stack, with the values needed to undo it: UPDATE for a stack partly taken,
// DESTROY for one taken whole; count, state and revision as they were before.
struct ItemConsumptionChange {
    item_id id = 0;
    CommittedWorldOperation operation = CommittedWorldOperation::NONE;
    s64 count = 0;
    ITEM_STATE state = ITEM_STATE::NONE;
    u64 revision = 0;
};

// Takes up to `amount` items of the kind from the storage's live stacks in slot order: a stack taken whole
// is marked DESTROYED (its count kept), a stack partly taken loses count; each touched stack's revision is
// raised and, with a list, its change appended. Returns the number taken; nothing is undone when short.
s64 consume_items_of_type_in_storage(ItemSlotStorage* storage, const TypeInfo* item_type, s64 amount,
                                     std::vector<ItemConsumptionChange>* changes);

// Adds a copy of the stack to the pool and a completed copy of the slot template to the storage of the
// template's owner, and sets the stack's locator. Refuses an id of 0 or one already stored, a missing pool
// or storage, and a slot the storage does not take.
bool item_pool_add(chunk_group_id pool_id, const ItemStack& stack, const ItemSlot& slot_template);

// Appends the slot to a dense storage and returns its index. For a stockpile's fixed grid, fills the grid
// slot on the slot's tile in place (refused when that tile has no slot, the slot holds another stack or the
// stockpile is missing). -1 when refused and for a null storage.
s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot);

// Removes a slot from a dense storage by moving the last one into its place (the moved stack's placement
// follows). A stockpile's grid slot is emptied in place instead. False for a null storage, an index outside
// it, or a missing stockpile.
bool item_slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index);

// Removes the pool entry at the index by moving the last one into its place (its locator and slot follow)
// and drops the removed stack's locator. The removed stack's slot is left alone. A stack `moving` on to
// another pool keeps its locator, naming this pool, until its addition there names the new one: a hold
// taken by the stack's id on another thread (`Item_Hold`) then waits for the move on this pool's lock,
// where a missing locator would make it take no lock and find no stack in the middle of the move.
bool item_pool_remove_at(chunk_group_id pool_id, s64 index, bool moving = false);

// Points the slot of the stack now at `index` back at that index.
void update_moved_owner_slot(ItemPool* pool, s64 index);

// Takes the stack out of its holder's slot storage and out of its pool; its locator goes too.
bool remove_item_from_owner(item_id id);

// Moves a stack into another group's pool; holder and slot stay. True without change when it is already
// there.
bool migrate_item_stack_to_pool(item_id id, chunk_group_id target_pool_id);

// Takes every stack of the storage out of the world and leaves the storage without slots.
void clear_item_slot_storage(ItemSlotStorage* storage);

// Checks the pool's invariants (parallel arrays, locators, placements and slot backlinks) over every stack
// and logs the first broken one.
bool validate_item_pool(chunk_group_id pool_id);

// The same rules and lines for the listed stack indices only (indices past the end are skipped): what a
// change touched. Adds and removals stay constant-time that way; builds with whole-pool checks switched on
// (debug and sanitized builds) validate the whole pool as well.
bool validate_item_pool_entries(chunk_group_id pool_id, std::initializer_list<s64> indices);

// Room for one more element without a reallocation, growing geometrically so that repeated calls stay
// amortised constant-time.
template <class T>
void reserve_one_more(std::vector<T>* array) {
    if (array->size() < array->capacity()) return;
    array->reserve(array->capacity() < 8 ? 8 : array->capacity() * 2);
}
