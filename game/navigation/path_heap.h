#pragma once

// The open set of the tile and chunk searches: a binary min-heap that holds no priorities of its own. Every
// operation takes the search's f-score lookup and reads an item's priority from it at the moment of each
// comparison, so an item whose score fell after its insertion keeps its place in the array until a later
// swap moves it; the search inserts it again with the new score. An item rises above another only on a
// strictly smaller score, so equal scores never swap, and the same item may be in the heap several times.
// These rules fix which of several equally good tiles a search expands first, and so the exact path it
// returns: creatures' paths are replicated, so the order is part of the answer.

#include "definitions/types.h"

#include <cstdlib>

template <class Item>
struct PathHeap {
    s64 count = 0;
    s64 capacity = 0;
    Item* items = nullptr;
};

constexpr u32 heap_parent_index(u32 i) { return (i - 1) / 2; }
constexpr u32 heap_right_child_index(u32 i) { return 2 * i + 2; }

// Adds the item (room for 16 first, then doubling). -1, with the heap unchanged, when growing failed.
// `f_score(item)` gives the priority, the largest f32 for an item without a score.
template <class Item, class Score>
s64 heapinsert(PathHeap<Item>* heap, Item item, const Score& f_score) {
    if (heap->count == heap->capacity) {
        const s64 capacity = heap->capacity == 0 ? 16 : heap->capacity * 2;
        // Items are plain coordinates or indices, so moving them by bytes is their copy.
        void* grown = std::realloc(static_cast<void*>(heap->items), static_cast<std::size_t>(capacity) * sizeof(Item));
        if (!grown) return -1;
        heap->items = static_cast<Item*>(grown);
        heap->capacity = capacity;
    }
    u32 i = static_cast<u32>(heap->count);
    heap->items[i] = item;
    const f32 score = f_score(item);
    while (i > 0) {
        const u32 parent = heap_parent_index(i);
        if (!(score < f_score(heap->items[parent]))) break;
        heap->items[i] = heap->items[parent];
        heap->items[parent] = item;
        i = parent;
    }
    heap->count += 1;
    return 0;
}

// Removes the item of smallest score into `out`; -1 for an empty heap.
template <class Item, class Score>
s64 heapextract(PathHeap<Item>* heap, const Score& f_score, Item* out) {
    if (heap->count == 0) return -1;
    *out = heap->items[0];
    heap->count -= 1;
    if (heap->count == 0) return 0;
    heap->items[0] = heap->items[heap->count];
    const u32 count = static_cast<u32>(heap->count);
    u32 i = 0;
    for (;;) {
        u32 smallest = i;
        const u32 left = 2 * i + 1;
        const u32 right = heap_right_child_index(i);
        if (left < count && f_score(heap->items[left]) < f_score(heap->items[smallest])) smallest = left;
        if (right < count && f_score(heap->items[right]) < f_score(heap->items[smallest])) smallest = right;
        if (smallest == i) break;
        const Item moved = heap->items[i];
        heap->items[i] = heap->items[smallest];
        heap->items[smallest] = moved;
        i = smallest;
    }
    return 0;
}

// Frees the items; the heap is empty with no room afterwards.
template <class Item>
void heapdestroy(PathHeap<Item>* heap) {
    std::free(static_cast<void*>(heap->items));
    heap->items = nullptr;
    heap->count = 0;
    heap->capacity = 0;
}
