#pragma once

// The record behind a chunk's acting blocks (game/chunk/acting_blocks.h holds what works on it); apart so
// that the chunk record can hold one without knowing the operations.

#include "definitions/types.h"
#include "game/object/kinds.h"

#include <array>
#include <vector>

struct ActingBlockSet {
    // Per block kind, in BLOCK_TYPE order (index = code - 1): the storage places (bucket * bucket slots +
    // slot) of the kind's acting blocks, ascending, which is the kind's storage order. A place stays a
    // block's from its add to its removal, so it names the block for as long as the block is stored.
    std::array<std::vector<u32>, Block_Kinds::size> places;
    s64 count = 0;  // over all kinds
};
