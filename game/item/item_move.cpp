/*
 * Moves a stack to another owner or tile, and can record the state before a move and put it back.
 * A move takes one of three paths: only the tile is rewritten, the slot changes storage while the
 * stack keeps its pool place, or stack and slot both go to another pool. The locks are taken
 * first, and the entries touched are validated afterwards. A restore runs the move backwards, then
 * writes back the revision and slot details from the snapshot, which must therefore be captured
 * before the move.
 */
#include "game/item/item_move.h"

#include "definitions/logger.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/stack_index/ground_stack_index.h"
#include "game/item/item_hold.h"
#include "game/item/item_holders.h"
#include "game/item/item_store.h"

#include <algorithm>

namespace {

bool index_within(s64 index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; }

// A validation failure after a move is a broken invariant; the validation has logged which rule.
void require_valid(chunk_group_id pool_id, std::initializer_list<s64> indices, item_id id) {
    if (!validate_item_pool_entries(pool_id, indices))
        fatal_assertion("item.pool invalid after moving stack % in pool %", id, pool_id);
}

// The entry of the stack whose slot a dense storage moved into a freed place, to be checked after a move.
struct Moved_Slot_Stack {
    // 0 when no other slot can have been moved.
    item_id id = 0;
    void check(item_id moved_id) const {
        ItemLocator locator;
        // The moved stack is skipped here, since the move checks it itself; both ids are equal
        // when it lay in the last slot.
        if (id != 0 && id != moved_id && get_item_locator(id, &locator))
            require_valid(locator.pool_id, {locator.stack_index}, id);
    }
};

// Must be called before the removal, while the last slot is still at the back. A stockpile's grid
// keeps its slots in place, so it has none to report.
Moved_Slot_Stack last_slot_stack(ItemOwner owner, const ItemSlotStorage& storage) {
    if (owner.kind == OWNER_KIND::STOCKPILE || storage.slots.empty()) return {};
    return {storage.slots.back().stack_id};
}

}  // namespace

u32 target_pool_bit(ItemOwner target_owner, std::optional<world_tile> target_tile) {
    // A stockpile's pool depends on the tile, but a stockpile takes the whole hold anyway.
    chunk_group_id pool_id = 0;
    if (!item_pool_id_for_owner(target_owner, target_tile.value_or(world_tile{}), &pool_id)) return 0;
    return item_pool_bit(pool_id);
}

bool move_item_between_owners(item_id id, ItemOwner target_owner, std::optional<world_tile> target_tile) {
    // The target's pool is named here so that its lock is taken together with the source's, not
    // later on its own.
    Item_Hold hold({id}, target_pool_bit(target_owner, target_tile), target_owner.kind == OWNER_KIND::STOCKPILE);
    ItemLocator locator;
    if (!get_item_locator(id, &locator)) return false;
    ItemPool* source_pool = get_item_pool(locator.pool_id);
    if (!source_pool || !index_within(locator.stack_index, source_pool->stacks.size())) return false;
    const ItemSlot* found_slot = get_item_slot_raw(id);
    if (!found_slot) return false;
    // A copy, because the removal below frees the slot and a rollback needs its old contents.
    const ItemSlot saved_slot = *found_slot;
    const world_tile tile = target_tile.value_or(saved_slot.pos);

    chunk_group_id target_pool_id = 0;
    if (!item_pool_id_for_owner(target_owner, tile, &target_pool_id)) target_pool_id = 0;
    ItemSlotStorage* target_storage = resolve_item_slot_storage(target_owner);
    if (!target_storage) return false;
    const bool to_stockpile = target_owner.kind == OWNER_KIND::STOCKPILE;
    // The add after the removal must not fail for want of memory; a stockpile's grid never grows.
    if (!to_stockpile) reserve_one_more(&target_storage->slots);

    const ItemPlacement placement = source_pool->placements[locator.stack_index];
    ItemSlotStorage* source_storage = resolve_item_slot_storage(placement.owner);
    if (!source_storage) return false;

    // For the same owner a new tile is just a field of the slot, except in a stockpile, where each
    // tile has its own slot and the stack must change slots.
    if (same_item_owner(placement.owner, target_owner) && (!to_stockpile || saved_slot.pos == tile)) {
        source_storage->slots[placement.slot_index].pos = tile;
        // The slot is written in place, without the storage's add or remove, so the change count
        // is raised here.
        source_storage->changes += 1;
        ground_stack_index_cover(ground_stack_index_of(placement.owner), tile);
        require_valid(locator.pool_id, {locator.stack_index}, id);
        return true;
    }

    // Copied out before the pool entry is removed; both the add to the target and a rollback use
    // this copy.
    const ItemStack stack = source_pool->stacks[locator.stack_index];
    ItemSlot new_slot;
    new_slot.owner = target_owner;
    new_slot.pos = tile;
    new_slot.index = saved_slot.index;
    new_slot.stack_id = id;
    new_slot.state = ITEM_SLOT_STATE::OCCUPIED;
    // No pool place yet: the path within one pool fills it in below, the other hands the slot to
    // `item_pool_add` like this.
    new_slot.pool_id = 0;
    new_slot.pool_index = -1;

    if (target_pool_id == locator.pool_id) {
        const Moved_Slot_Stack moved = last_slot_stack(placement.owner, *source_storage);
        // The slot is removed before the new one is added. The stack itself stays at its pool
        // index, so only its placement has to follow.
        if (!item_slot_storage_remove(placement.owner, source_storage, placement.slot_index)) return false;
        new_slot.pool_id = locator.pool_id;
        new_slot.pool_index = locator.stack_index;
        const s64 new_index = item_slot_storage_add(target_storage, new_slot);
        if (new_index < 0) {
            const s64 back = item_slot_storage_add(source_storage, saved_slot);
            // The slot may come back at another index than it had, for example 4 instead of 2 when
            // the last slot has filled the gap, so the placement is written anew.
            if (back >= 0) source_pool->placements[locator.stack_index] = {placement.owner, back};
            return false;
        }
        source_pool->placements[locator.stack_index] = {target_owner, new_index};
        require_valid(locator.pool_id, {locator.stack_index}, id);
        moved.check(id);
        return true;
    }

    ItemPool* target_pool = get_item_pool(target_pool_id);
    if (!target_pool) return false;
    // Both arrays get their room while the stack is still in its old pool; running out of memory
    // after the removal would leave it in neither.
    reserve_one_more(&target_pool->stacks);
    reserve_one_more(&target_pool->placements);
    const Moved_Slot_Stack moved = last_slot_stack(placement.owner, *source_storage);
    if (!item_slot_storage_remove(placement.owner, source_storage, placement.slot_index)) return false;
    if (!item_pool_remove_at(locator.pool_id, locator.stack_index, true)) return false;
    // The freed index is checked, not the moved stack: another stack may have taken that place.
    require_valid(locator.pool_id, {locator.stack_index}, id);
    moved.check(id);
    if (item_pool_add(target_pool_id, stack, new_slot)) {
        // The new stack is the last entry: with 6 stacks after the add, index 5 is checked.
        require_valid(target_pool_id, {static_cast<s64>(target_pool->stacks.size()) - 1}, id);
        return true;
    }
    // At this point the stack is in no pool, so failing to put it back would lose it, and the
    // process stops instead.
    if (!item_pool_add(locator.pool_id, stack, saved_slot))
        fatal_assertion("item move rollback failed stack=% source_pool=% target_pool=%", id, locator.pool_id,
                        target_pool_id);
    return false;
}

bool capture_item_owner_transfer(item_id id, ItemOwner target_owner, std::optional<world_tile> target_tile,
                                 ItemOwnerTransferSnapshot* out) {
    // A stockpile target needs the whole hold, because its grid is read below.
    Item_Hold hold({id}, 0, target_owner.kind == OWNER_KIND::STOCKPILE);
    *out = {};
    const ItemStack* stack = get_item_raw(id);
    const ItemSlot* slot = get_item_slot_raw(id);
    if (!stack || !slot) return false;
    ItemOwnerTransferSnapshot snapshot;
    snapshot.source_slot = *slot;
    snapshot.source_revision = stack->revision;
    const world_tile tile = target_tile.value_or(slot->pos);
    if (target_owner.kind == OWNER_KIND::STOCKPILE) {
        const ItemSlotStorage* storage = resolve_item_slot_storage(target_owner);
        if (!storage) return false;
        // The grid has a slot for each tile, so the slot is recorded as it was before the move,
        // whether or not a stack lies in it.
        auto on_tile = std::find_if(storage->slots.begin(), storage->slots.end(),
                                    [&](const ItemSlot& candidate) { return candidate.pos == tile; });
        if (on_tile == storage->slots.end()) return false;
        snapshot.target_slot = *on_tile;
        snapshot.has_target_slot = true;
    }
    *out = snapshot;
    return true;
}

bool restore_item_owner_transfer(item_id id, const ItemOwnerTransferSnapshot& snapshot) {
    // This hold covers the whole restore. The move below takes its own hold inside it and finds
    // what it needs already held, so no other thread can step in between the move and the writes
    // after it.
    Item_Hold hold({id}, target_pool_bit(snapshot.source_slot.owner, snapshot.source_slot.pos),
                   snapshot.source_slot.owner.kind == OWNER_KIND::STOCKPILE || snapshot.has_target_slot);
    if (!get_item_raw(id)) return false;
    const ItemSlot& source = snapshot.source_slot;
    if (!move_item_between_owners(id, source.owner, source.pos)) return false;
    // Looked up again after the move, which may have put the stack and its slot in other storage.
    ItemStack* stack = get_item_raw(id);
    ItemSlot* slot = get_item_slot_raw(id);
    if (!stack || !slot) return false;
    // Undoes any raise of the revision since the capture, so that the stack again matches what was
    // known of it before.
    stack->revision = snapshot.source_revision;
    slot->index = source.index;
    slot->state = source.state;
    // Written only after the stack has left the target tile, since this overwrites the slot there.
    if (snapshot.has_target_slot &&
        !store_stockpile_holder_slot(snapshot.target_slot.owner.key, snapshot.target_slot))
        return false;
    // A stockpile slot's state counts in its stockpile's `current`.
    if (source.owner.kind == OWNER_KIND::STOCKPILE) recount_stockpile_holder(source.owner.key);
    // The result is read back through the lookups: only a stack with the old owner, tile and
    // revision counts as restored.
    ItemOwner owner;
    world_tile tile;
    const ItemStack* restored = get_item_raw(id);
    return get_item_owner(id, &owner) && same_item_owner(owner, source.owner) && get_item_pos_raw(id, &tile) &&
           tile == source.pos && restored && restored->revision == snapshot.source_revision;
}
