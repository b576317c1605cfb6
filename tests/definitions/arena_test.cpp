#include "definitions/arena.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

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

// Blocks are kept across resets and filled again in the same order, so the same allocations after a reset
// land where they did before; an allocation that does not fit the block being filled goes on in the next
// one, and no two allocations overlap.
TEST(Arena, ResetFillsTheKeptBlocksAgainInOrder) {
    Arena arena(256);
    const std::size_t sizes[] = {100, 100, 100, 300, 10, 200, 0, 1};
    std::vector<char*> first;
    std::size_t total = 0;
    for (std::size_t size : sizes) {
        first.push_back(static_cast<char*>(arena.allocate(size, 8)));
        total += size == 0 ? 1 : size;
    }
    EXPECT_EQ(arena.used(), total);
    for (std::size_t i = 0; i < first.size(); ++i) {
        for (std::size_t j = i + 1; j < first.size(); ++j) {
            const std::size_t size_i = sizes[i] == 0 ? 1 : sizes[i];
            const std::size_t size_j = sizes[j] == 0 ? 1 : sizes[j];
            EXPECT_TRUE(first[i] + size_i <= first[j] || first[j] + size_j <= first[i]) << i << " and " << j;
        }
    }
    arena.reset();
    EXPECT_EQ(arena.used(), 0u);
    for (std::size_t i = 0; i < first.size(); ++i) EXPECT_EQ(arena.allocate(sizes[i], 8), first[i]) << i;
    EXPECT_EQ(arena.used(), total);
}

}  // namespace
