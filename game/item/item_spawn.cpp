/*
 * Creates item stacks and places them under an owner at a tile. The spawn functions find the
 * tile's chunk group, build a stack with a new id, and hand it on for a check that the group is
 * the active one; the attach step then either merges it into a matching ground stack or adds it to
 * a pool with a slot of its own. Refusals at any step come back as an error code in the result.
 */
#include "game/item/item_spawn.h"

#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/item.h"
#include "game/item/item_hold.h"
#include "game/item/item_ids.h"
#include "game/item/item_store.h"

#include <limits>

namespace {

bool slot_is(const ItemSlot* slot, ItemOwner owner, world_tile tile) {
    return slot && same_item_owner(slot->owner, owner) && slot->pos == tile;
}

// The first live ground stack on the tile that takes in the incoming one.
ItemStack* find_absorbing_stack(ItemSlotStorage* ground, const ItemStack& incoming, world_tile tile, bool verify) {
    for (const ItemSlot& slot : ground->slots) {
        if (!(slot.pos == tile)) continue;
        ItemStack* stack = slot_get_stack(&slot);
        if (!stack || item_state_has(stack->state, ITEM_STATE::DESTROYED)) continue;
        if (stack->item_type != incoming.item_type) continue;
        // Owners are compared only when verifying; otherwise a stack of the same kind on the tile
        // absorbs the incoming one whoever owns it, and keeps its own owner.
        if (verify && stack->owner_id != incoming.owner_id) continue;
        return stack;
    }
    return nullptr;
}

ItemSpawnResult merge_into(ItemStack* absorbing, ItemStack* incoming, ItemOwner owner, world_tile tile, bool verify) {
    // Subtracting from the maximum avoids the signed overflow that adding first would cause. With
    // 5 below the maximum already stored and 10 incoming, the count exceeds maximum - 10 and the
    // merge is refused before anything changes.
    if (verify && absorbing->count > std::numeric_limits<s64>::max() - incoming->count)
        return make_item_spawn_failure(ItemSpawnError::COUNT_OVERFLOW);
    const s64 count_before = absorbing->count;
    const u64 revision_before = absorbing->revision;
    absorbing->count += incoming->count;
    bump_item_stack_revision(absorbing);
    // The caller's stack takes the id of the stack that now holds its items; its former id gets no
    // slot.
    incoming->id = absorbing->id;
    if (verify) {
        // Looks the absorbing stack up again by id, to confirm that the id leads to this very
        // object and to a slot with the expected owner and tile. On a mismatch its count and
        // revision are put back.
        const bool consistent = get_item_raw(absorbing->id) == absorbing &&
                                slot_is(get_item_slot_raw(absorbing->id), owner, tile) &&
                                absorbing->count == count_before + incoming->count;
        if (!consistent) {
            absorbing->count = count_before;
            absorbing->revision = revision_before;
            return make_item_spawn_failure(ItemSpawnError::IDENTITY_CONFLICT);
        }
    }
    return make_item_spawn_success(absorbing->id, ItemSpawnOperation::UPDATE, absorbing->revision);
}

}  // namespace

ItemSpawnResult make_item_spawn_success(item_id id, ItemSpawnOperation operation, u64 revision) {
    return {true, id, revision, operation, ItemSpawnError::NONE};
}

ItemSpawnResult make_item_spawn_failure(ItemSpawnError error) {
    return {false, 0, 0, ItemSpawnOperation::NONE, error};
}

// An id of 0 asks for a new one; any other id is kept and registered through `remember_item_id`.
// The stack is only a value here and lies in no pool or slot until it is attached.
ItemStack create_item_stack(const TypeInfo* kind, s64 count, item_id id, player_id owner) {
    if (id == 0) {
        id = allocate_item_id();
    } else {
        remember_item_id(id);
    }
    ItemStack stack;
    stack.id = id;
    stack.owner_id = owner;
    stack.item_type = kind;
    stack.count = count;
    stack.state = ITEM_STATE::NONE;
    stack.revision = 1;
    return stack;
}

// Merging is tried first and only for ground owners; every other holder gets a new slot. With
// `verify`, the count and id are checked beforehand and the stored result afterwards, while
// without it a successful pool add is taken as the answer.
ItemSpawnResult attach_item_stack_mutation(ItemStack* stack, ItemOwner owner, world_tile tile, s64 slot_index,
                                           bool verify) {
    // This first lookup only chooses which pool to lock, so its failure is not reported here. The
    // lookup is repeated under the hold, and that one returns the error.
    chunk_group_id target_pool = 0;
    if (!item_pool_id_for_owner(owner, tile, &target_pool)) target_pool = 0;
    Item_Hold hold({}, item_pool_bit(target_pool), owner.kind == OWNER_KIND::STOCKPILE);
    if (!stack || stack->id == 0) return make_item_spawn_failure(ItemSpawnError::INVALID_ID);
    if (verify) {
        if (stack->count <= 0) return make_item_spawn_failure(ItemSpawnError::INVALID_COUNT);
        // Only whether a locator exists matters: an id that is already stored must not get a
        // second entry.
        ItemLocator existing;
        if (get_item_locator(stack->id, &existing)) return make_item_spawn_failure(ItemSpawnError::IDENTITY_CONFLICT);
    }
    if (stack->revision == 0) stack->revision = 1;

    if (owner.kind == OWNER_KIND::CHUNK_GROUP) {
        if (ItemSlotStorage* ground = resolve_item_slot_storage(owner))
            if (ItemStack* absorbing = find_absorbing_stack(ground, *stack, tile, verify))
                return merge_into(absorbing, stack, owner, tile, verify);
    }

    chunk_group_id pool_id = 0;
    if (!item_pool_id_for_owner(owner, tile, &pool_id)) return make_item_spawn_failure(ItemSpawnError::MISSING_CHUNK_GROUP);
    ItemPool* pool = get_item_pool(pool_id);
    ItemSlotStorage* storage = resolve_item_slot_storage(owner);
    if (!pool || !storage) return make_item_spawn_failure(ItemSpawnError::STORAGE_INSERT_FAILED);

    // The sizes before the add let the check below prove that exactly one entry was appended. With
    // 7 stacks in the pool, the new one must have stack index 7 and the pool must then hold 8.
    const std::size_t stacks_before = pool->stacks.size();
    const std::size_t slots_before = storage->slots.size();
    ItemSlot slot;
    slot.owner = owner;
    slot.pos = tile;
    slot.index = slot_index;
    slot.stack_id = stack->id;
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    slot.pool_id = 0;
    slot.pool_index = -1;
    if (!item_pool_add(pool_id, *stack, slot)) return make_item_spawn_failure(ItemSpawnError::STORAGE_INSERT_FAILED);
    if (!verify) return make_item_spawn_success(stack->id, ItemSpawnOperation::CREATE, stack->revision);

    ItemLocator locator;
    const bool located = get_item_locator(stack->id, &locator);
    const bool appended = located && locator.pool_id == pool_id &&
                          locator.stack_index == static_cast<s64>(stacks_before);
    const ItemStack* stored = get_item_raw(stack->id);
    const bool same_stack = stored && stored->owner_id == stack->owner_id && stored->item_type == stack->item_type &&
                            stored->count == stack->count && stored->revision == stack->revision;
    const bool grown = pool->stacks.size() == stacks_before + 1 && storage->slots.size() == slots_before + 1;
    if (appended && same_stack && slot_is(get_item_slot_raw(stack->id), owner, tile) && grown)
        return make_item_spawn_success(stack->id, ItemSpawnOperation::CREATE, stack->revision);
    // Undoes the add only when the id resolves inside the target pool, so an entry found in
    // another pool is left alone.
    if (located && locator.pool_id == pool_id && get_item_raw(stack->id)) remove_item_from_owner(stack->id);
    return make_item_spawn_failure(ItemSpawnError::IDENTITY_CONFLICT);
}

ItemSpawnResult attach_item_to_world(ChunkGroup* group, ItemStack* stack, world_tile tile) {
    if (!group) return make_item_spawn_failure(ItemSpawnError::MISSING_CHUNK_GROUP);
    // Held across the checks and the attach, which takes its own hold inside this one.
    Item_Pools_Hold hold(item_pool_bit(group->id));
    ChunkGroup* tile_group = get_chunk_group(tile);
    ChunkGroup* active = find_active_chunk_group(group->id);
    if (!tile_group || !active) return make_item_spawn_failure(ItemSpawnError::MISSING_CHUNK_GROUP);
    // The pointer is compared as well as the id, so a group object that merely shares the active
    // group's id is refused.
    if (tile_group->id != group->id || active != group) return make_item_spawn_failure(ItemSpawnError::CHUNK_GROUP_MISMATCH);
    return attach_item_stack_mutation(stack, make_chunk_group_item_owner(group->id), tile, 0, true);
}

ItemSpawnResult spawn_item_in_world(const TypeInfo* kind, world_tile tile, s64 count, player_id owner) {
    // Count and group are checked before the stack is built, so these refusals use up no item id.
    if (count <= 0) return make_item_spawn_failure(ItemSpawnError::INVALID_COUNT);
    ChunkGroup* group = get_chunk_group(tile);
    if (!group) return make_item_spawn_failure(ItemSpawnError::MISSING_CHUNK_GROUP);
    ItemStack stack = create_item_stack(kind, count, 0, owner);
    return attach_item_to_world(group, &stack, tile);
}

ItemSpawnResult spawn_berry(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world(type_of<Berry>(), tile, count, owner);
}
// Takes the owner before the tile, unlike `spawn_berry`.
ItemSpawnResult spawn_gold(player_id owner, world_tile tile, s64 count) {
    return spawn_item_in_world(type_of<Gold>(), tile, count, owner);
}
// Beds spawn with owner 0, so they merge only with beds on the tile whose owner is also 0.
ItemSpawnResult spawn_itembed(world_tile tile, s64 count) { return spawn_item_in_world(type_of<ItemBed>(), tile, count, 0); }
ItemSpawnResult spawn_itemwheat(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world(type_of<ItemWheat>(), tile, count, owner);
}
ItemSpawnResult spawn_log(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world(type_of<Log>(), tile, count, owner);
}
// Places one axe per call. A second call for the same owner and tile, with the first axe still
// there, raises that stack's count from 1 to 2 and reports UPDATE instead of CREATE.
ItemSpawnResult spawn_axe(player_id owner, world_tile tile) { return spawn_item_in_world(type_of<Axe>(), tile, 1, owner); }
ItemSpawnResult spawn_iron_ore_item(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world(type_of<IronOreItem>(), tile, count, owner);
}
ItemSpawnResult spawn_pickaxe(player_id owner, world_tile tile) {
    return spawn_item_in_world(type_of<Pickaxe>(), tile, 1, owner);
}
ItemSpawnResult spawn_raw_meat(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world(type_of<RawMeat>(), tile, count, owner);
}
ItemSpawnResult spawn_bread(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world(type_of<Bread>(), tile, count, owner);
}
ItemSpawnResult spawn_flour(world_tile tile, s64 count, player_id owner) {
    return spawn_item_in_world(type_of<Flour>(), tile, count, owner);
}
