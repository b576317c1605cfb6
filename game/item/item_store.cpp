/*
 * Keeps item stacks in dense pools and ties each one to its holder with three links: a locator
 * from the id to a pool and index, a placement beside the stack that names the holder and slot,
 * and a slot that points back to the pool and index. Lookups walk these links and compare ids at
 * the end, so a stale link gives null instead of another stack. Adding writes the slot first, then
 * the pool entry, the locator and the by-kind index; removing frees the slot first and the pool
 * entry after it. Pools and dense slot storages fill a gap with their last element, so a removal
 * also repairs the links of the element that moved. Validation follows these changes, and a broken
 * link ends in a fatal assertion. Pointers returned from here aim into vectors and are good only
 * until the next addition or removal.
 */
#include "game/item/item_store.h"

#include "definitions/logger.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/stack_index/ground_stack_index.h"
#include "game/item/item_hold.h"
#include "game/item/item_holders.h"

namespace {

// "{CHUNK_GROUP, 3}"
std::string_view owner_text(ItemOwner owner) { return tprint("{%, %}", enum_value_name(owner.kind), owner.key); }

// Index -1, which a freed slot carries, answers false, and so does index 0 of an empty array.
bool index_within(s64 index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; }

// The pool and index of a stack's locator, when both are there.
ItemPool* locate(item_id id, ItemLocator* locator) {
    // Only the pool is resolved. The locator's index is not compared with the array sizes, so
    // callers pass it through index_within before using it.
    if (!get_item_locator(id, locator)) return nullptr;
    return get_item_pool(locator->pool_id);
}

// The pool's array rules (pool present, parallel arrays); logs the first broken one.
ItemPool* validated_pool_arrays(chunk_group_id pool_id) {
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS, "item.pool invalid: missing pool pool=%", pool_id);
        return nullptr;
    }
    // Entry i of both arrays describes the same stack. The per-entry check reads placements[i]
    // with an index bounded only by the number of stacks, so unequal lengths must stop the
    // validation here.
    if (pool->stacks.size() != pool->placements.size()) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS, "item.pool invalid: count mismatch pool=% stacks=% placements=%", pool_id,
            pool->stacks.size(), pool->placements.size());
        return nullptr;
    }
    return pool;
}

// The per-stack rules for stack i of a pool whose arrays are sound; logs the first broken one.
bool validate_pool_entry(chunk_group_id pool_id, const ItemPool& pool, std::size_t i) {
    const ItemStack& stack = pool.stacks[i];
    const ItemPlacement& placement = pool.placements[i];
    const std::string_view type = type_display_name(stack.item_type);
    ItemLocator locator;
    if (!get_item_locator(stack.id, &locator)) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS, "item.pool invalid: missing locator pool=% stack_index=% stack=% type=%",
            pool_id, i, stack.id, type);
        return false;
    }
    if (locator.pool_id != pool_id || locator.stack_index != static_cast<s64>(i)) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS,
            "item.pool invalid: locator mismatch pool=% stack_index=% stack=% type=% locator_pool=% "
            "locator_index=%",
            pool_id, i, stack.id, type, locator.pool_id, locator.stack_index);
        return false;
    }
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS,
            "item.pool invalid: missing owner storage pool=% stack_index=% stack=% type=% owner=% slot_index=%",
            pool_id, i, stack.id, type, owner_text(placement.owner), placement.slot_index);
        return false;
    }
    if (!index_within(placement.slot_index, storage->slots.size())) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS,
            "item.pool invalid: placement slot out of range pool=% stack_index=% stack=% type=% owner=% "
            "slot_index=% storage_slots=%",
            pool_id, i, stack.id, type, owner_text(placement.owner), placement.slot_index, storage->slots.size());
        return false;
    }
    const ItemSlot& slot = storage->slots[placement.slot_index];
    // This closes the circle from stack to slot and back. For stack 70 at index 4 of pool 3, the
    // slot must name stack 70, pool 3 and pool index 4; a difference in one of them means a move
    // updated only one side.
    if (slot.stack_id != stack.id || slot.pool_id != pool_id || slot.pool_index != static_cast<s64>(i)) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS,
            "item.pool invalid: slot backlink mismatch pool=% stack_index=% stack=% type=% owner=% slot_index=% "
            "slot_stack=% slot_pool=% slot_pool_index=% slot_state=% slot_pos=%",
            pool_id, i, stack.id, type, owner_text(placement.owner), placement.slot_index, slot.stack_id, slot.pool_id,
            slot.pool_index, u32(slot.state), slot.pos);
        return false;
    }
    return true;
}

// The grid slot that holds, or is to hold, a stack on this tile: the first slot on the tile.
s64 stockpile_slot_on_tile(const ItemSlotStorage& storage, world_tile tile) {
    // Free slots match too, since a grid slot keeps its tile when it is emptied. A tile outside
    // the grid gives -1.
    for (std::size_t i = 0; i < storage.slots.size(); ++i)
        if (storage.slots[i].pos == tile) return static_cast<s64>(i);
    return -1;
}

// The by-kind index that names the stacks of a slot: its ground's, or for a stockpile's grid slot that of
// the pool holding the stack; null for the other holders, whose stacks no search by kind looks at.
// An exchange keeps its custody by player, so its index is the one of the stack's owner.
GroundStackIndex* holder_index_of(const ItemSlot& slot, player_id stack_owner) {
    // The pool is read from the slot itself, so pool_id must already be set when an entry is added
    // and must not yet be cleared when one is removed.
    if (slot.owner.kind == OWNER_KIND::STOCKPILE) return stockpile_stack_index_of(slot.pool_id);
    if (slot.owner.kind == OWNER_KIND::EXCHANGE) return custody_stack_index_of(slot.owner, stack_owner);
    return ground_stack_index_of(slot.owner);
}

// For a slot whose stack is still in its pool.
GroundStackIndex* holder_index_of(const ItemSlot& slot) {
    // Owner 0 will do for the other holders, because their index does not depend on the player. An
    // exchange needs the stack to learn whose custody it is; if the stack can't be reached, owner
    // 0 leads to no index.
    if (slot.owner.kind != OWNER_KIND::EXCHANGE) return holder_index_of(slot, 0);
    const ItemStack* stack = slot_get_stack(&slot);
    return holder_index_of(slot, stack ? stack->owner_id : 0);
}

// A slot whose stack is already in its pool (a move within one pool) is indexed when it is added; a new
// stack is indexed by `item_pool_add` once it is in its pool.
void index_stack_already_in_pool(const ItemSlot& slot, s64 slot_index) {
    // For a new stack this finds nothing. If the pool holds 5 stacks, the new slot already says
    // pool index 5, which is out of range until the stack is pushed, so the entry is not added
    // twice.
    if (const ItemStack* stack = slot_get_stack(&slot))
        ground_stack_index_add(holder_index_of(slot, stack->owner_id), stack->item_type, stack->id, slot_index, slot.pos);
}

}  // namespace

// Returns destroyed stacks as well, as long as they are still in their pool. The id comparison
// rejects a locator whose index now holds a different stack.
ItemStack* get_item_raw(item_id id) {
    ItemLocator locator;
    ItemPool* pool = locate(id, &locator);
    if (!pool || !index_within(locator.stack_index, pool->stacks.size())) return nullptr;
    ItemStack* stack = &pool->stacks[locator.stack_index];
    return stack->id == id ? stack : nullptr;
}

// Consumption only marks a used-up stack as destroyed and leaves it in the pool, so code that
// wants live items has to use this lookup and not the raw one.
ItemStack* get_item(item_id id) {
    ItemStack* stack = get_item_raw(id);
    return stack && !item_state_has(stack->state, ITEM_STATE::DESTROYED) ? stack : nullptr;
}

// Copies the owner out under its own hold, so the result stays usable after the hold ends, though
// it may be outdated by then. On failure the output is an empty owner.
bool get_item_owner(item_id id, ItemOwner* out) {
    Item_Hold hold({id});
    *out = {};
    ItemLocator locator;
    ItemPool* pool = locate(id, &locator);
    if (!pool || !index_within(locator.stack_index, pool->placements.size())) return false;
    *out = pool->placements[locator.stack_index].owner;
    return true;
}

// Goes from the locator to the placement, then to the holder's storage and the slot. A slot that
// names another stack counts as not found. Destroyed stacks still yield their slot.
ItemSlot* get_item_slot_raw(item_id id) {
    ItemLocator locator;
    ItemPool* pool = locate(id, &locator);
    if (!pool || !index_within(locator.stack_index, pool->placements.size())) return nullptr;
    const ItemPlacement& placement = pool->placements[locator.stack_index];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage || !index_within(placement.slot_index, storage->slots.size())) return nullptr;
    ItemSlot* slot = &storage->slots[placement.slot_index];
    return slot->stack_id == id ? slot : nullptr;
}

ItemSlot* get_item_slot(item_id id) {
    return get_item(id) ? get_item_slot_raw(id) : nullptr;
}

// On failure the output is a zero tile, which could also be a real position, so callers must look
// at the return value.
bool get_item_pos_raw(item_id id, world_tile* out) {
    Item_Hold hold({id});
    const ItemSlot* slot = get_item_slot_raw(id);
    *out = slot ? slot->pos : world_tile{};
    return slot != nullptr;
}

bool get_item_pos(item_id id, world_tile* out) {
    Item_Hold hold({id});
    const ItemSlot* slot = get_item_slot(id);
    *out = slot ? slot->pos : world_tile{};
    return slot != nullptr;
}

// Goes straight from the slot's own pool id and index to the stack, without the locator table.
// That makes it depend on the slot's backlink being kept up to date when a stack moves within its
// pool.
ItemStack* slot_get_stack(const ItemSlot* slot) {
    if (!slot || slot->stack_id == 0) return nullptr;
    ItemPool* pool = get_item_pool(slot->pool_id);
    if (!pool || !index_within(slot->pool_index, pool->stacks.size())) return nullptr;
    ItemStack* stack = &pool->stacks[slot->pool_index];
    return stack->id == slot->stack_id ? stack : nullptr;
}

void bump_item_stack_revision(ItemStack* stack) {
    if (!stack) return;
    stack->revision += 1;
    // Revision 0 means "not set" to item_pool_add, which replaces it with 1. A counter that wraps
    // from its highest value to 0 therefore skips on to 1.
    if (stack->revision == 0) stack->revision = 1;
}

// Each kind has its own bit, so callers can combine them: 2 | 16 = 18 selects stacks on the ground
// and in stockpiles. A stack without a holder kind has bit 1.
u32 owner_kind_mask(OWNER_KIND kind) {
    switch (kind) {
        case OWNER_KIND::CHUNK_GROUP: return 2;
        case OWNER_KIND::ENTITY: return 4;
        case OWNER_KIND::WORKSHOP: return 8;
        case OWNER_KIND::STOCKPILE: return 16;
        case OWNER_KIND::EXCHANGE: return 32;
        case OWNER_KIND::NONE: break;
    }
    return 1;
}

s64 item_amount_in_pool(const ItemPool* pool, player_id owner, bool filter_owner, const TypeInfo* item_type,
                        u32 mask, s32 reservation_filter) {
    if (!pool) return 0;
    s64 amount = 0;
    for (std::size_t i = 0; i < pool->stacks.size(); ++i) {
        const ItemStack& stack = pool->stacks[i];
        if (item_state_has(stack.state, ITEM_STATE::DESTROYED)) continue;
        if (filter_owner && stack.owner_id != owner) continue;
        if (stack.item_type != item_type) continue;
        // Without a placement the holder kind is unknown, so the stack is left out of the count
        // instead of reading past the end of the array.
        if (i >= pool->placements.size()) continue;
        if ((mask & owner_kind_mask(pool->placements[i].owner.kind)) == 0) continue;
        // A filter value other than the two tested below counts reserved and unreserved stacks
        // alike.
        const bool reserved = item_state_has(stack.state, ITEM_STATE::RESERVED);
        if (reservation_filter == ITEM_RESERVATION_SKIP_RESERVED && reserved) continue;
        if (reservation_filter == ITEM_RESERVATION_ONLY_RESERVED && !reserved) continue;
        amount += stack.count;
    }
    return amount;
}

// Walks the holder's slots instead of a pool, so it also covers a stockpile whose stacks lie in
// several pools. Reserved stacks are included.
s64 sum_items_of_type_in_storage(const ItemSlotStorage* storage, const TypeInfo* item_type) {
    if (!storage) return 0;
    s64 sum = 0;
    for (const ItemSlot& slot : storage->slots) {
        const ItemStack* stack = slot_get_stack(&slot);
        if (stack && stack->item_type == item_type && !item_state_has(stack->state, ITEM_STATE::DESTROYED))
            sum += stack->count;
    }
    return sum;
}

// Takes items in slot order and returns how many it got, which is less than the amount when the
// storage runs short. Reservations are not looked at. Used-up stacks keep their slot and pool
// entry, so the slot list does not change under the loop.
s64 consume_items_of_type_in_storage(ItemSlotStorage* storage, const TypeInfo* item_type, s64 amount,
                                     std::vector<ItemConsumptionChange>* changes) {
    if (!storage) return 0;
    s64 consumed = 0;
    s64 remaining = amount;
    for (const ItemSlot& slot : storage->slots) {
        if (remaining <= 0) break;
        ItemStack* stack = slot_get_stack(&slot);
        if (!stack || stack->item_type != item_type || item_state_has(stack->state, ITEM_STATE::DESTROYED)) continue;
        // Taken before the stack is touched, so the reported count, state and revision are the old
        // ones; the operation is filled in afterwards.
        const ItemConsumptionChange before{stack->id, CommittedWorldOperation::NONE, stack->count, stack->state,
                                           stack->revision};
        CommittedWorldOperation operation;
        // Taking 8 from stacks of 5 and 6: the first is used up and leaves 3 to take, the second
        // drops from 6 to 3, and 8 is returned. An exact match goes to the other branch, so no
        // live stack is left with a count of 0.
        if (remaining < stack->count) {
            stack->count -= remaining;
            consumed += remaining;
            remaining = 0;
            operation = CommittedWorldOperation::UPDATE;
        } else {
            consumed += stack->count;
            remaining -= stack->count;
            // The count is left at its old value, so a reader must test the destroyed state and
            // not look for a count of 0.
            item_state_set(&stack->state, ITEM_STATE::DESTROYED);
            operation = CommittedWorldOperation::DESTROY;
        }
        bump_item_stack_revision(stack);
        if (changes) {
            ItemConsumptionChange change = before;
            change.operation = operation;
            changes->push_back(change);
        }
    }
    return consumed;
}

bool item_pool_add(chunk_group_id pool_id, const ItemStack& stack, const ItemSlot& slot_template) {
    // The pool the stack goes into can differ from the pool its holder belongs to, so the hold
    // covers both.
    chunk_group_id holder_pool = 0;
    if (!item_pool_id_for_owner(slot_template.owner, slot_template.pos, &holder_pool)) holder_pool = 0;
    Item_Hold hold({stack.id}, item_pool_bit(pool_id) | item_pool_bit(holder_pool),
                   slot_template.owner.kind == OWNER_KIND::STOCKPILE);
    // Id 0 marks a free slot and can't name a stack. An id still in a pool is refused even when
    // its stack is destroyed, since the locator table has one entry per id.
    if (stack.id == 0 || get_item_raw(stack.id)) return false;
    ItemPool* pool = get_item_pool(pool_id);
    ItemSlotStorage* storage = resolve_item_slot_storage(slot_template.owner);
    if (!pool || !storage) return false;

    ItemStack stored = stack;
    if (stored.revision == 0) stored.revision = 1;
    // This is the index the stack will get from push_back below. The slot needs it beforehand, so
    // nothing else may be added to the pool in between.
    const s64 index = static_cast<s64>(pool->stacks.size());
    ItemSlot slot = slot_template;
    slot.stack_id = stored.id;
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    slot.pool_id = pool_id;
    slot.pool_index = index;
    // The slot comes first because this step can refuse, for example when a stockpile tile is
    // taken. At that point the pool, the locator and the index are still unchanged, and returning
    // false leaves nothing to undo.
    const s64 slot_index = item_slot_storage_add(storage, slot);
    if (slot_index < 0) return false;

    pool->stacks.push_back(stored);
    pool->placements.push_back({slot.owner, slot_index});
    set_item_locator(stored.id, {pool_id, index});
    ground_stack_index_add(holder_index_of(slot, stored.owner_id), stored.item_type, stored.id, slot_index, slot.pos);
    if (!validate_item_pool_entries(pool_id, {index})) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS,
            "item.pool add validation failed incoming_stack=% type=% owner=% pos=% slot_index=% stack_count=% "
            "pool=% pool_stack_index=%",
            stored.id, type_display_name(stored.item_type), owner_text(slot.owner), slot.pos, slot_index, pool->stacks.size(),
            pool_id, index);
        fatal_assertion("item.pool add validation failed incoming_stack=% pool=%", stored.id, pool_id);
    }
    return true;
}

// Returns the slot's index, or -1 when it can't be placed. A stockpile has a fixed grid, so the
// slot on the tile is filled; the other holders get a new slot at the end.
s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot) {
    if (!storage) return -1;
    if (slot.owner.kind == OWNER_KIND::STOCKPILE) {
        require_shared_hold("a stockpile slot's addition");
        const s64 found = stockpile_slot_on_tile(*storage, slot.pos);
        if (found < 0) return -1;
        const item_id held = storage->slots[found].stack_id;
        // One stack per tile: a slot held by another stack is refused, while writing the same
        // stack again is allowed.
        if (held != 0 && held != slot.stack_id) return -1;
        if (!store_stockpile_holder_slot(slot.owner.key, slot)) return -1;
        storage->changes += 1;
        index_stack_already_in_pool(slot, found);
        return found;
    }
    storage->slots.push_back(slot);
    storage->changes += 1;
    const s64 added = static_cast<s64>(storage->slots.size()) - 1;
    index_stack_already_in_pool(slot, added);
    return added;
}

// Frees only the slot. The stack stays in its pool with a placement that no longer fits, so the
// caller has to remove the pool entry or give it a new placement.
bool item_slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index) {
    if (!storage || !index_within(slot_index, storage->slots.size())) return false;
    storage->changes += 1;
    if (owner.kind == OWNER_KIND::STOCKPILE) {
        require_shared_hold("a stockpile slot's removal");
        // A grid slot never goes away: it becomes free where it is, and the stockpile recounts.
        ItemSlot& slot = storage->slots[slot_index];
        // Must come before the slot is cleared: finding the index needs the slot's pool id, and
        // removing the entry needs its stack id.
        ground_stack_index_remove(holder_index_of(slot), slot.stack_id);
        slot.stack_id = 0;
        slot.state = ITEM_SLOT_STATE::NONE;
        slot.pool_id = 0;
        slot.pool_index = -1;
        const ItemSlot emptied = slot;
        return store_stockpile_holder_slot(owner.key, emptied);
    }
    ground_stack_index_remove(holder_index_of(storage->slots[slot_index]), storage->slots[slot_index].stack_id);
    const s64 last = static_cast<s64>(storage->slots.size()) - 1;
    // With slots 0 to 4 and slot 1 removed, slot 4 is copied to place 1, its stack's index entry
    // and placement change from 4 to 1, and the old last slot is dropped. Removing the last slot
    // itself needs no repair.
    if (slot_index != last) {
        storage->slots[slot_index] = storage->slots[last];
        const ItemSlot& moved = storage->slots[slot_index];
        if (moved.stack_id != 0) ground_stack_index_moved(holder_index_of(moved), moved.stack_id, slot_index);
        ItemLocator locator;
        ItemPool* pool = moved.stack_id != 0 ? locate(moved.stack_id, &locator) : nullptr;
        if (pool && index_within(locator.stack_index, pool->placements.size()))
            pool->placements[locator.stack_index].slot_index = slot_index;
    }
    storage->slots.pop_back();
    return true;
}

// Removes only the pool entry; the holder's slot is the caller's concern. With `moving` the
// locator is kept, because the migration overwrites it with the new place.
bool item_pool_remove_at(chunk_group_id pool_id, s64 index, bool moving) {
    Item_Pools_Hold hold(item_pool_bit(pool_id));
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool || !index_within(index, pool->stacks.size())) return false;
    if (pool->stacks.size() != pool->placements.size())
        fatal_assertion("item.pool remove with %-stack and %-placement arrays in pool %", pool->stacks.size(),
                        pool->placements.size(), pool_id);
    const item_id removed = pool->stacks[index].id;
    const s64 last = static_cast<s64>(pool->stacks.size()) - 1;
    // Removing index 2 of 6 moves the stack at 5 to 2, together with its placement. Both its
    // locator and its holder's slot still say 5 and are corrected here; otherwise lookups by id
    // and by slot would miss it.
    if (index != last) {
        pool->stacks[index] = pool->stacks[last];
        pool->placements[index] = pool->placements[last];
        set_item_locator(pool->stacks[index].id, {pool_id, index});
        update_moved_owner_slot(pool, index);
    }
    pool->stacks.pop_back();
    pool->placements.pop_back();
    if (!moving) remove_item_locator(removed);
    return true;
}

// Run after a stack has changed its index within a pool. The slot's pool id is left alone, since
// the pool is the same.
void update_moved_owner_slot(ItemPool* pool, s64 index) {
    if (!pool || !index_within(index, pool->stacks.size()) || !index_within(index, pool->placements.size())) return;
    const ItemPlacement& placement = pool->placements[index];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage || !index_within(placement.slot_index, storage->slots.size())) return;
    ItemSlot& slot = storage->slots[placement.slot_index];
    slot.pool_index = index;
    slot.stack_id = pool->stacks[index].id;
}

bool remove_item_from_owner(item_id id) {
    Item_Hold hold({id});
    ItemLocator locator;
    ItemPool* pool = locate(id, &locator);
    if (!pool || !index_within(locator.stack_index, pool->placements.size())) return false;
    // A copy, because the removals below shift the arrays that the original lies in.
    const ItemPlacement placement = pool->placements[locator.stack_index];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage) return false;
    // A dense storage moves its last slot into the freed place; that slot's stack is checked too.
    ItemSlot moved_slot{};
    if (placement.owner.kind != OWNER_KIND::STOCKPILE && !storage->slots.empty()) moved_slot = storage->slots.back();
    // The slot goes before the pool entry. While the stack is still in its pool, an exchange slot
    // can find the owner whose custody index must be changed, and the slot that moves up can still
    // reach its stack's placement.
    if (!item_slot_storage_remove(placement.owner, storage, placement.slot_index)) return false;
    if (!item_pool_remove_at(locator.pool_id, locator.stack_index)) return false;
    // The freed index now holds the former last stack, if there was one to move. If the removed
    // stack was the last, the index is out of range and the check passes over it.
    bool valid = validate_item_pool_entries(locator.pool_id, {locator.stack_index});
    if (moved_slot.stack_id != 0 && moved_slot.stack_id != id) {
        // The moved slot's stack may itself have been the one swapped into the freed pool index.
        ItemLocator moved;
        if (get_item_locator(moved_slot.stack_id, &moved))
            valid = valid && validate_item_pool_entries(moved.pool_id, {moved.stack_index});
    }
    if (!valid) fatal_assertion("item.pool invalid after removing stack %", id);
    return true;
}

// Moves the stack to another pool while its holder and slot index stay the same; only the slot's
// backlink and the locator change. A stack already in the target pool is a success with nothing to
// do.
bool migrate_item_stack_to_pool(item_id id, chunk_group_id target_pool_id) {
    Item_Hold hold({id}, item_pool_bit(target_pool_id));
    ItemLocator locator;
    if (!get_item_locator(id, &locator)) return false;
    if (locator.pool_id == target_pool_id) return true;
    ItemPool* source = get_item_pool(locator.pool_id);
    ItemPool* target = get_item_pool(target_pool_id);
    if (!source || !target || !index_within(locator.stack_index, source->stacks.size())) return false;
    // Stack and placement are copied out first, because the removal overwrites or drops the entry
    // they come from.
    const ItemStack stack = source->stacks[locator.stack_index];
    const ItemPlacement placement = source->placements[locator.stack_index];
    if (!get_item_slot_raw(id)) return false;
    if (!item_pool_remove_at(locator.pool_id, locator.stack_index, true)) return false;

    const s64 index = static_cast<s64>(target->stacks.size());
    target->stacks.push_back(stack);
    target->placements.push_back(placement);
    // Has to be set before the slot is looked up below, since that lookup starts from the locator
    // and would otherwise end at the old pool index.
    set_item_locator(id, {target_pool_id, index});
    // Looked up again: the removal above may have moved another stack's slot, never this one's.
    ItemSlot* slot = get_item_slot_raw(id);
    if (slot) {
        // A stockpile's stacks are indexed by the pool that holds them, so the entry follows the stack.
        if (slot->owner.kind == OWNER_KIND::STOCKPILE) ground_stack_index_remove(holder_index_of(*slot), id);
        // The old index entry had to be removed before this line, because the index is chosen by
        // the slot's pool id; the new entry is added only after it.
        slot->pool_id = target_pool_id;
        slot->pool_index = index;
        if (slot->owner.kind == OWNER_KIND::STOCKPILE)
            ground_stack_index_add(holder_index_of(*slot), stack.item_type, id, placement.slot_index, slot->pos);
    }
    // Two entries can have gone wrong: the stack that filled the gap in the source pool and the
    // one just added to the target.
    if (!validate_item_pool_entries(locator.pool_id, {locator.stack_index}) ||
        !validate_item_pool_entries(target_pool_id, {index}))
        fatal_assertion("item.pool invalid after migrating stack % from pool % to pool %", id, locator.pool_id,
                        target_pool_id);
    return true;
}

void clear_item_slot_storage(ItemSlotStorage* storage) {
    require_shared_hold("clearing an item slot storage");
    if (!storage) return;
    // Working from the back means that a dense storage only drops its last slot and never has to
    // move another one.
    while (!storage->slots.empty()) {
        const ItemSlot& last = storage->slots.back();
        const std::size_t before = storage->slots.size();
        if (last.stack_id != 0 && remove_item_from_owner(last.stack_id)) {
            // A dense storage lost that slot; a stockpile's grid slot is empty now and goes on the next turn.
            if (storage->slots.size() < before || storage->slots.back().stack_id == 0) continue;
        }
        // Reached by slots without a stack and by those whose stack could not be removed. Dropping
        // them here makes the storage shrink, so the loop ends even when a removal fails.
        storage->slots.pop_back();
        storage->changes += 1;
    }
}

// Stops at the first broken entry, so the log names one fault at a time. An empty pool is valid.
bool validate_item_pool(chunk_group_id pool_id) {
    Item_Pools_Hold hold(item_pool_bit(pool_id));
    ItemPool* pool = validated_pool_arrays(pool_id);
    if (!pool) return false;
    for (std::size_t i = 0; i < pool->stacks.size(); ++i)
        if (!validate_pool_entry(pool_id, *pool, i)) return false;
    return true;
}

bool validate_item_pool_entries(chunk_group_id pool_id, std::initializer_list<s64> indices) {
    Item_Pools_Hold hold(item_pool_bit(pool_id));
    ItemPool* pool = validated_pool_arrays(pool_id);
    if (!pool) return false;
    // Indexes outside the pool are skipped and do not count as errors, so a caller may pass the
    // index it has just freed without checking whether a stack moved into it.
    for (s64 index : indices)
        if (index_within(index, pool->stacks.size()) && !validate_pool_entry(pool_id, *pool, static_cast<std::size_t>(index)))
            return false;
#ifdef FOBBLES_WHOLE_POOL_CHECKS
    // With this switch on, each add, removal or migration checks entire pools, so its cost grows
    // with the pool size.
    return validate_item_pool(pool_id);
#else
    return true;
#endif
}
