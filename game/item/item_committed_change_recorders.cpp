#include "game/item/item_committed_change_recorders.h"

#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/item/item_store.h"

namespace {

using enum CommittedWorldOperation;

}  // namespace

bool record_item_committed_change(ItemStack* stack, CommittedWorldOperation operation) {
    // The stack lies in a pool that other groups may change, so the pointer comes from the caller's hold of
    // that pool's lock; the journal's lock comes after it.
    if (!stack || operation == NONE) return false;
    ItemLocator locator;
    const bool located = get_item_locator(stack->id, &locator);
    if (located) require_item_pool_hold(locator.pool_id, "item publication");
    revision_at_least_one(&stack->revision);
    ChunkGroup* group = located ? find_active_chunk_group(locator.pool_id) : nullptr;
    return record_committed_world_change(committed_change_journal_of(group),
                                         {CommittedWorldObjectKind::ITEM, operation, stack->id, stack->revision, 0});
}

bool record_item_spawn_committed_change(const ItemSpawnResult& result) {
    // In the placement's own hold: another group could otherwise reserve or move the new stack in between
    // and the publication would find its revision moved on. The lookup checks that the pool's lock is held.
    if (!result.ok || result.operation == ItemSpawnOperation::NONE) return false;
    ItemStack* stack = get_item_raw(result.id);
    if (!stack) return false;
    if (result.revision != 0 && result.revision != stack->revision) return false;
    switch (result.operation) {
        case ItemSpawnOperation::CREATE: return record_item_committed_change(stack, CREATE);
        case ItemSpawnOperation::UPDATE: return record_item_committed_change(stack, UPDATE);
        case ItemSpawnOperation::NONE: break;
    }
    return false;
}

bool rollback_unpublished_item_spawn(const ItemSpawnResult& result, s64 count) {
    if (!result.ok || count <= 0) return false;
    ItemStack* stack = get_item_raw(result.id);
    if (!stack || stack->revision != result.revision) return false;
    switch (result.operation) {
        case ItemSpawnOperation::CREATE: return remove_item_from_owner(result.id);
        case ItemSpawnOperation::UPDATE:
            if (count >= stack->count) return false;
            stack->count -= count;
            if (stack->revision > 1) stack->revision -= 1;
            return true;
        case ItemSpawnOperation::NONE: break;
    }
    return false;
}
