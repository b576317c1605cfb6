#pragma once

#include "definitions/types.h"

#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

// A bump allocator for memory that lives until the end of the current frame. Allocation never moves
// earlier allocations: the arena grows by chaining new blocks, and `reset` makes every block reusable
// without returning memory to the system, so a steady frame allocates nothing from the heap.
class Arena {
public:
    explicit Arena(std::size_t block_size = 64 * 1024) : block_size_(block_size) {}
    Arena(const Arena&) = delete;
    Arena& operator=(const Arena&) = delete;
    ~Arena();

    // Inline: a frame takes many small blocks (every packet it builds, several per packet as it grows), and
    // a bump within the block being filled is a few instructions against a call and a walk of the blocks.
    void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t)) {
        if (size == 0) size = 1;
        if (void* data = bump(size, alignment)) return data;
        return allocate_in_next_block(size, alignment);
    }

    template <class T>
    T* allocate_array(std::size_t count) {
        return static_cast<T*>(allocate(sizeof(T) * count, alignof(T)));
    }

    // Copies the bytes into the arena; the view stays valid until the next reset.
    std::string_view copy(std::string_view text);

    // The size of blocks taken from the system from now on; a thread that owns a small arena sets it before
    // its first allocation.
    void set_block_size(std::size_t block_size) { block_size_ = block_size; }

    // Forgets every allocation. Memory is kept for the next frame.
    void reset() {
        used_ = 0;
        if (!blocks_.empty()) enter_block(0);
    }

    // Bytes handed out since the last reset.
    std::size_t used() const { return used_; }

private:
    struct Block {
        char* data;
        std::size_t size;
    };
    // Takes the bytes from the block being filled; null when they do not fit there. The address is
    // aligned, not the offset: blocks are aligned only for max_align_t, and a caller may ask for more.
    void* bump(std::size_t size, std::size_t alignment) {
        const std::uintptr_t free = reinterpret_cast<std::uintptr_t>(free_);
        const std::uintptr_t end = reinterpret_cast<std::uintptr_t>(end_);
        const std::uintptr_t start = (free + alignment - 1) & ~std::uintptr_t(alignment - 1);
        if (free_ == nullptr || start > end || size > end - start) return nullptr;
        free_ = reinterpret_cast<char*>(start + size);
        used_ += size;
        return reinterpret_cast<void*>(start);
    }
    // Moves on to the next block with room, taking a new one from the system when none is left.
    void* allocate_in_next_block(std::size_t size, std::size_t alignment);
    void enter_block(std::size_t index) {
        current_ = index;
        free_ = blocks_[index].data;
        end_ = blocks_[index].data + blocks_[index].size;
    }

    std::vector<Block> blocks_;
    std::size_t current_ = 0;  // index of the block being filled
    char* free_ = nullptr;     // first free byte in that block; null before the first block
    char* end_ = nullptr;      // end of that block
    std::size_t used_ = 0;
    std::size_t block_size_;
};
