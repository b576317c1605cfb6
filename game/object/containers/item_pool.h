#pragma once

// The item stacks of one chunk group and where each of them sits. `stacks` and `placements` run in
// parallel: placement i names the holder and slot of stack i. Removal moves the last stack into the gap,
// so an index is good only until the next removal from the same pool.

#include "game/object/records/item_stack.h"

#include <vector>

struct ItemPlacement {
    ItemOwner owner{};
    s64 slot_index = 0;  // the stack's slot in that owner's slot storage
};

struct ItemPool {
    std::vector<ItemStack> stacks;
    std::vector<ItemPlacement> placements;
};

// Where a stack lies now: the group whose pool holds it and its index there.
struct ItemLocator {
    chunk_group_id pool_id = 0;
    s64 stack_index = 0;
};
