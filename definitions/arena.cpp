/*
 * Serves requests that outgrow the arena's current block from kept blocks, then from a new one;
 * all are freed only on destruction.
 */
#include "definitions/arena.h"

#include <cstdint>
#include <cstdlib>
#include <new>

Arena::~Arena() {
    for (Block& block : blocks_) std::free(block.data);
}

void* Arena::allocate_in_next_block(std::size_t size, std::size_t alignment) {
    // Blocks kept from earlier frames come first, in order.
    while (!blocks_.empty() && current_ + 1 < blocks_.size()) {
        // A block too small for this request is skipped until the next reset.
        enter_block(current_ + 1);
        if (void* data = bump(size, alignment)) return data;
    }
    // Counting the alignment covers the worst padding, so the last bump fits: 100000 bytes aligned
    // to 16 double 65536 to 131072.
    std::size_t capacity = block_size_;
    while (capacity < size + alignment) capacity *= 2;
    void* data = std::aligned_alloc(alignof(std::max_align_t),
                                    (capacity + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1));
    if (!data) throw std::bad_alloc();
    blocks_.push_back(Block{static_cast<char*>(data), capacity});
    enter_block(blocks_.size() - 1);
    return bump(size, alignment);
}

std::string_view Arena::copy(std::string_view text) {
    // Empty text still takes one byte, so the view's pointer is not null.
    char* data = static_cast<char*>(allocate(text.size(), 1));
    if (!text.empty()) std::memcpy(data, text.data(), text.size());
    return {data, text.size()};
}
