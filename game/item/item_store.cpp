#include "game/item/item_store.h"

#include "definitions/logger.h"

namespace {

// "{CHUNK_GROUP, 3}"
std::string_view owner_text(ItemOwner owner) { return tprint("{%, %}", enum_value_name(owner.kind), owner.key); }

bool index_within(s64 index, std::size_t count) { return index >= 0 && static_cast<std::size_t>(index) < count; }

// The pool and index of a stack's locator, when both are there.
ItemPool* locate(item_id id, ItemLocator* locator) {
    if (!get_item_locator(id, locator)) return nullptr;
    return get_item_pool(locator->pool_id);
}

}  // namespace

ItemStack* get_item_raw(item_id id) {
    ItemLocator locator;
    ItemPool* pool = locate(id, &locator);
    if (!pool || !index_within(locator.stack_index, pool->stacks.size())) return nullptr;
    ItemStack* stack = &pool->stacks[locator.stack_index];
    return stack->id == id ? stack : nullptr;
}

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
    if (stack->revision == 0) stack->revision = 1;
}

bool item_pool_add(chunk_group_id pool_id, const ItemStack& stack, const ItemSlot& slot_template) {
    if (stack.id == 0 || get_item_raw(stack.id)) return false;
    ItemPool* pool = get_item_pool(pool_id);
    ItemSlotStorage* storage = resolve_item_slot_storage(slot_template.owner);
    if (!pool || !storage) return false;

    ItemStack stored = stack;
    if (stored.revision == 0) stored.revision = 1;
    const s64 index = static_cast<s64>(pool->stacks.size());
    ItemSlot slot = slot_template;
    slot.stack_id = stored.id;
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    slot.pool_id = pool_id;
    slot.pool_index = index;
    const s64 slot_index = item_slot_storage_add(storage, slot);
    if (slot_index < 0) return false;

    pool->stacks.push_back(stored);
    pool->placements.push_back({slot.owner, slot_index});
    set_item_locator(stored.id, {pool_id, index});
    if (!validate_item_pool(pool_id)) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS,
            "item.pool add validation failed incoming_stack=% type=% owner=% pos=% slot_index=% stack_count=% "
            "pool=% pool_stack_index=%",
            stored.id, type_display_name(stored.item_type), owner_text(slot.owner), slot.pos, slot_index, pool->stacks.size(),
            pool_id, index);
        fatal_assertion("item.pool add validation failed incoming_stack=% pool=%", stored.id, pool_id);
    }
    return true;
}

s64 item_slot_storage_add(ItemSlotStorage* storage, const ItemSlot& slot) {
    if (!storage || slot.owner.kind == OWNER_KIND::STOCKPILE) return -1;
    storage->slots.push_back(slot);
    return static_cast<s64>(storage->slots.size()) - 1;
}

bool item_slot_storage_remove(ItemOwner owner, ItemSlotStorage* storage, s64 slot_index) {
    if (!storage || !index_within(slot_index, storage->slots.size()) || owner.kind == OWNER_KIND::STOCKPILE)
        return false;
    const s64 last = static_cast<s64>(storage->slots.size()) - 1;
    if (slot_index != last) {
        storage->slots[slot_index] = storage->slots[last];
        const ItemSlot& moved = storage->slots[slot_index];
        ItemLocator locator;
        ItemPool* pool = moved.stack_id != 0 ? locate(moved.stack_id, &locator) : nullptr;
        if (pool && index_within(locator.stack_index, pool->placements.size()))
            pool->placements[locator.stack_index].slot_index = slot_index;
    }
    storage->slots.pop_back();
    return true;
}

bool item_pool_remove_at(chunk_group_id pool_id, s64 index) {
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool || !index_within(index, pool->stacks.size())) return false;
    if (pool->stacks.size() != pool->placements.size())
        fatal_assertion("item.pool remove with %-stack and %-placement arrays in pool %", pool->stacks.size(),
                        pool->placements.size(), pool_id);
    const item_id removed = pool->stacks[index].id;
    const s64 last = static_cast<s64>(pool->stacks.size()) - 1;
    if (index != last) {
        pool->stacks[index] = pool->stacks[last];
        pool->placements[index] = pool->placements[last];
        set_item_locator(pool->stacks[index].id, {pool_id, index});
        update_moved_owner_slot(pool, index);
    }
    pool->stacks.pop_back();
    pool->placements.pop_back();
    remove_item_locator(removed);
    return true;
}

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
    ItemLocator locator;
    ItemPool* pool = locate(id, &locator);
    if (!pool || !index_within(locator.stack_index, pool->placements.size())) return false;
    const ItemPlacement placement = pool->placements[locator.stack_index];
    ItemSlotStorage* storage = resolve_item_slot_storage(placement.owner);
    if (!storage) return false;
    if (!item_slot_storage_remove(placement.owner, storage, placement.slot_index)) return false;
    if (!item_pool_remove_at(locator.pool_id, locator.stack_index)) return false;
    if (!validate_item_pool(locator.pool_id)) fatal_assertion("item.pool invalid after removing stack %", id);
    return true;
}

bool validate_item_pool(chunk_group_id pool_id) {
    ItemPool* pool = get_item_pool(pool_id);
    if (!pool) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS, "item.pool invalid: missing pool pool=%", pool_id);
        return false;
    }
    if (pool->stacks.size() != pool->placements.size()) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS, "item.pool invalid: count mismatch pool=% stacks=% placements=%", pool_id,
            pool->stacks.size(), pool->placements.size());
        return false;
    }
    for (std::size_t i = 0; i < pool->stacks.size(); ++i) {
        const ItemStack& stack = pool->stacks[i];
        const ItemPlacement& placement = pool->placements[i];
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
        if (slot.stack_id != stack.id || slot.pool_id != pool_id || slot.pool_index != static_cast<s64>(i)) {
            log(LOG_ERROR, LOG_TOPIC_ITEMS,
                "item.pool invalid: slot backlink mismatch pool=% stack_index=% stack=% type=% owner=% slot_index=% "
                "slot_stack=% slot_pool=% slot_pool_index=% slot_state=% slot_pos=%",
                pool_id, i, stack.id, type, owner_text(placement.owner), placement.slot_index, slot.stack_id, slot.pool_id,
                slot.pool_index, u32(slot.state), slot.pos);
            return false;
        }
    }
    return true;
}
