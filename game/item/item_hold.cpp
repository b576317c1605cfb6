#include "game/item/item_hold.h"

#include "game/chunk/thread_roles.h"
#include "game/item/item_store.h"

namespace {

// The pools a stack's operation needs: the pool holding it and its holder's pool (the same one unless a
// migration left them apart). `stockpiled` is set for a stack in a stockpile's grid. Reads the pool only
// when its lock is held.
u32 pools_of_stack(item_id id, bool* stockpiled) {
    ItemLocator locator;
    if (!get_item_locator(id, &locator)) return 0;
    const u32 pool_bit = item_pool_bit(locator.pool_id);
    if ((held_item_pools() & pool_bit) == 0) return pool_bit;
    const ItemPool* pool = get_item_pool(locator.pool_id);
    // A stack moving between pools keeps naming its old place until it arrives (`item_pool_remove_at`),
    // where another stack may lie by now: only the stack's own entry names its holder.
    if (!pool || locator.stack_index < 0 || static_cast<std::size_t>(locator.stack_index) >= pool->placements.size() ||
        pool->stacks[static_cast<std::size_t>(locator.stack_index)].id != id)
        return pool_bit;
    const ItemOwner holder = pool->placements[static_cast<std::size_t>(locator.stack_index)].owner;
    if (holder.kind == OWNER_KIND::STOCKPILE) {
        *stockpiled = true;
        return pool_bit;
    }
    chunk_group_id holder_pool = 0;
    return pool_bit | (item_pool_id_for_owner(holder, {}, &holder_pool) ? item_pool_bit(holder_pool) : 0u);
}

}  // namespace

Item_Hold::Item_Hold(std::initializer_list<item_id> ids, u32 also, bool world) {
    if (world || world_shared_hold_is_held()) {
        world_.emplace();
        return;
    }
    u32 wanted = also;
    for (item_id id : ids) {
        ItemLocator locator;
        if (get_item_locator(id, &locator)) wanted |= item_pool_bit(locator.pool_id);
    }
    // Each round either finds everything held or adds a pool; after every pool, only the hold is left.
    for (int round = 0; round <= 8; ++round) {
        pools_.emplace(wanted);
        u32 needed = 0;
        bool stockpiled = false;
        for (item_id id : ids) needed |= pools_of_stack(id, &stockpiled);
        if (stockpiled) break;
        if ((needed & ~held_item_pools()) == 0) return;
        pools_.reset();
        wanted |= needed;
    }
    pools_.reset();
    world_.emplace();
}
