#pragma once

#include "definitions/types.h"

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

    void* allocate(std::size_t size, std::size_t alignment = alignof(std::max_align_t));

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
    void reset();

    // Bytes handed out since the last reset.
    std::size_t used() const { return used_; }

private:
    struct Block {
        char* data;
        std::size_t size;
    };
    std::vector<Block> blocks_;
    std::size_t current_ = 0;  // index of the block being filled
    std::size_t offset_ = 0;   // first free byte in that block
    std::size_t used_ = 0;
    std::size_t block_size_;
};
