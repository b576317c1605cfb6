#pragma once

// The record behind a chunk's acting blocks (game/chunk/acting_blocks.h holds what works on it); apart so
// that the chunk record can hold one without knowing the operations.

#include "definitions/types.h"
#include "game/object/kinds.h"

#include <array>
#include <vector>

// An acting block: its storage place (bucket * bucket slots + slot), which orders the list, and its base's
// address. A place stays a block's from its add to its removal, and a stored record never moves, so both
// name the block for as long as it is stored; a block leaves the set before its removal frees the slot.
// The step reads the address, not the bucket: one memory read per acting block instead of three.
struct ActingBlockPlace {
    u32 place = 0;
    Block* block = nullptr;
};

struct ActingBlockSet {
    // Over all kinds; first, so that a chunk's step that finds it 0 reads the line it sits on and no more.
    s64 count = 0;
    // Per block kind, in BLOCK_TYPE order (index = code - 1): the kind's acting blocks by ascending place,
    // which is the kind's storage order.
    std::array<std::vector<ActingBlockPlace>, Block_Kinds::size> places;
};
