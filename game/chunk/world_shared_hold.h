#pragma once

// The holds under which a chunk-group thread touches state that another group can also touch (the rule is
// written beside `ChunkGroup`).
//
// `World_Shared_Hold` is the hold on the tile map's `mutex`, followed by every pool's item lock. The first hold
// on a thread takes them and the last one to end releases them, so an operation that needs the hold may be
// called both on its own and from inside a larger operation that already holds it: only the outermost one
// takes the locks.
//
// `Item_Pools_Hold` takes the item locks of the pools named by a mask (bit g for group g) that the thread does
// not hold yet, in group-id order, and releases those it took. A thread that already holds a pool's lock (or
// the shared-state hold) does not take it again. Asking for a pool below one the thread already holds would
// break the lock order, and so the deadlock freedom, and stops the process: an outer operation takes the
// locks of everything its inner steps touch.

#include "game/chunk/chunk.h"

class World_Shared_Hold {
public:
    World_Shared_Hold();
    ~World_Shared_Hold();
    World_Shared_Hold(const World_Shared_Hold&) = delete;
    World_Shared_Hold& operator=(const World_Shared_Hold&) = delete;
};

// The bit of a pool in a pool mask; 0 for an id that names no group.
inline constexpr u32 item_pool_bit(chunk_group_id id) { return id >= 1 && id <= 8 ? 1u << id : 0u; }
inline constexpr u32 EVERY_ITEM_POOL = 0x1FEu;

class Item_Pools_Hold {
public:
    explicit Item_Pools_Hold(u32 pools);
    ~Item_Pools_Hold();
    Item_Pools_Hold(const Item_Pools_Hold&) = delete;
    Item_Pools_Hold& operator=(const Item_Pools_Hold&) = delete;

private:
    u32 taken_ = 0;
};

// The pools whose item locks the running thread holds (every pool inside the shared-state hold).
u32 held_item_pools();
