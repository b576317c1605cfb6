/*
 * Keeps two thread-local records, the nesting depth of the shared hold and the mask of pools
 * locked by this thread, which both kinds of hold consult before locking. The order is the tile
 * map's mutex first, then pools by rising id; a request that would break it stops the process
 * instead of waiting.
 */
#include "game/chunk/world_shared_hold.h"

#include "definitions/logger.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"

#include <bit>

static_assert(CHUNK_GROUP_COUNT == 8, "the pool masks have a bit for each of the eight groups");

namespace {

thread_local int hold_depth = 0;
thread_local u32 pools_held = 0;

// Pool ids start at 1, array positions at 0.
std::mutex& pool_lock(s64 id) { return world_tilemap.chunk_groups[static_cast<std::size_t>(id - 1)].item_mutex; }

void lock_pools(u32 pools) {
    for (s64 id = 1; id <= CHUNK_GROUP_COUNT; ++id)
        if (pools & (1u << id)) pool_lock(id).lock();
}

void unlock_pools(u32 pools) {
    for (s64 id = CHUNK_GROUP_COUNT; id >= 1; --id)
        if (pools & (1u << id)) pool_lock(id).unlock();
}

}  // namespace

bool world_shared_hold_is_held() { return hold_depth > 0; }

u32 held_item_pools() { return pools_held; }

World_Shared_Hold::World_Shared_Hold() {
    if (hold_depth == 0) {
        // The tile map's mutex comes before every pool lock.
        if (pools_held != 0)
            fatal_assertion("the shared-state hold asked for while holding the item lock of pool %",
                            std::countr_zero(pools_held));
        world_tilemap.mutex.lock();
        lock_pools(EVERY_ITEM_POOL);
        // With every bit set, an Item_Pools_Hold begun inside finds nothing missing and does not
        // lock a mutex its thread already owns.
        pools_held = EVERY_ITEM_POOL;
    }
    hold_depth += 1;
}

World_Shared_Hold::~World_Shared_Hold() {
    hold_depth -= 1;
    if (hold_depth == 0) {
        pools_held = 0;
        unlock_pools(EVERY_ITEM_POOL);
        world_tilemap.mutex.unlock();
    }
}

Item_Pools_Hold::Item_Pools_Hold(u32 pools) {
    const u32 missing = pools & EVERY_ITEM_POOL & ~pools_held;
    if (missing == 0) return;
    // Every pool taken now must come after every pool already held.
    const int first_missing = std::countr_zero(missing);
    // The highest pool held: for pools 2 and 5 (mask 0x24) it is 31 - 26 = 5, so asking for 3
    // stops the process and asking for 6 goes on.
    const int last_held = 31 - std::countl_zero(pools_held);
    if (pools_held != 0 && first_missing < last_held)
        fatal_assertion("the item lock of pool % asked for while holding that of pool %: out of group order",
                        first_missing, last_held);
    lock_pools(missing);
    pools_held |= missing;
    // Only the newly locked pools are remembered, so an inner hold leaves the outer one's locks in
    // place.
    taken_ = missing;
}

Item_Pools_Hold::~Item_Pools_Hold() {
    if (taken_ == 0) return;
    pools_held &= ~taken_;
    unlock_pools(taken_);
}
