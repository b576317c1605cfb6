#include "definitions/arena.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

// Blocks come from the heap aligned only for max_align_t; larger alignments must still be met, in the
// block being filled and in a fresh one.
TEST(Arena, AllocationsMeetAlignmentsAboveTheBlocks) {
    Arena arena(1024);
    for (int round = 0; round < 2; round++) {
        for (std::size_t alignment : {1u, 8u, 16u, 64u, 256u, 4096u}) {
            arena.allocate(1, 1);
            void* data = arena.allocate(24, alignment);
            EXPECT_EQ(0u, reinterpret_cast<std::uintptr_t>(data) % alignment) << alignment;
        }
        arena.reset();
    }
}

}  // namespace
