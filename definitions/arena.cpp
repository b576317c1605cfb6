#include "definitions/arena.h"

#include <cstdint>
#include <cstdlib>
#include <new>

Arena::~Arena() {
    for (Block& block : blocks_) std::free(block.data);
}

void* Arena::allocate(std::size_t size, std::size_t alignment) {
    if (size == 0) size = 1;
    while (current_ < blocks_.size()) {
        Block& block = blocks_[current_];
        // The address is aligned, not the offset: blocks are aligned only for max_align_t, and a caller
        // may ask for more.
        std::uintptr_t base = reinterpret_cast<std::uintptr_t>(block.data);
        std::size_t start = ((base + offset_ + alignment - 1) & ~std::uintptr_t(alignment - 1)) - base;
        if (start + size <= block.size) {
            offset_ = start + size;
            used_ += size;
            return block.data + start;
        }
        ++current_;
        offset_ = 0;
    }
    std::size_t capacity = block_size_;
    while (capacity < size + alignment) capacity *= 2;
    void* data = std::aligned_alloc(alignof(std::max_align_t),
                                    (capacity + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1));
    if (!data) throw std::bad_alloc();
    blocks_.push_back(Block{static_cast<char*>(data), capacity});
    current_ = blocks_.size() - 1;
    offset_ = 0;
    return allocate(size, alignment);
}

std::string_view Arena::copy(std::string_view text) {
    char* data = static_cast<char*>(allocate(text.size(), 1));
    if (!text.empty()) std::memcpy(data, text.data(), text.size());
    return {data, text.size()};
}

void Arena::reset() {
    current_ = 0;
    offset_ = 0;
    used_ = 0;
}
