#pragma once

#include "definitions/types.h"

#include <concepts>
#include <utility>
#include <vector>

// A binary heap of pointers to elements that live elsewhere. `Order::before(a, b)` tells whether `a`
// belongs nearer the top than `b`; it is strict, so elements that compare equal are never swapped against
// each other. Elements are identified by address only: the heap stores and compares pointers and never
// allocates or frees an element. An element with a `u32 heap_position` member has it kept equal to its
// index in the tree while it is in the heap, so finding it (a removal from the middle, a repeated insert)
// costs no scan; any other element is found by a linear scan. A position left behind by an element that
// went is never trusted: it is checked against the tree.
template <class T, class Order>
struct Heap {
    // Heap order: index 0 is the top, the children of i are 2i + 1 and 2i + 2.
    std::vector<T*> tree;
};

// Orderings over elements with a signed 64-bit `price`: the best bid is the highest, the best ask the lowest.
struct Highest_Price_First {
    template <class T>
    static bool before(const T* a, const T* b) { return a->price > b->price; }
};
struct Lowest_Price_First {
    template <class T>
    static bool before(const T* a, const T* b) { return a->price < b->price; }
};

// An element taken from the top; `found` is false (and `element` null) when the heap was empty.
template <class T>
struct Heap_Top {
    T* element = nullptr;
    bool found = false;
};

constexpr u32 HEAP_INITIAL_CAPACITY = 8;

template <class T>
concept Heap_Positioned = requires(T* element) {
    { element->heap_position } -> std::same_as<u32&>;
};

// Puts the element at the index, and tells it where it is when it keeps its position.
template <class T>
void heap_place(std::vector<T*>& tree, u32 index, T* element) {
    tree[index] = element;
    if constexpr (Heap_Positioned<T>) element->heap_position = index;
}

template <class T>
void heap_swap(std::vector<T*>& tree, u32 a, u32 b) {
    T* first = tree[a];
    heap_place(tree, a, tree[b]);
    heap_place(tree, b, first);
}

// Returns the index where the entry comes to rest.
template <class T, class Order>
u32 heap_sift_up(Heap<T, Order>* heap, u32 index) {
    std::vector<T*>& tree = heap->tree;
    while (index > 0) {
        const u32 parent = (index - 1) / 2;
        if (!Order::before(tree[index], tree[parent])) break;
        heap_swap(tree, index, parent);
        index = parent;
    }
    return index;
}

template <class T, class Order>
void heap_sift_down(Heap<T, Order>* heap, u32 index) {
    std::vector<T*>& tree = heap->tree;
    const u32 count = static_cast<u32>(tree.size());
    for (;;) {
        const u32 left = 2 * index + 1;
        const u32 right = 2 * index + 2;
        u32 best = index;
        if (left < count && Order::before(tree[left], tree[best])) best = left;
        // Strict comparison: with equal children the left one moves up.
        if (right < count && Order::before(tree[right], tree[best])) best = right;
        if (best == index) return;
        heap_swap(tree, index, best);
        index = best;
    }
}

// The position of `element` in heap order, or the element count when it is not in the heap.
template <class T, class Order>
u32 heap_index_of(const Heap<T, Order>* heap, const T* element) {
    const u32 count = static_cast<u32>(heap->tree.size());
    if constexpr (Heap_Positioned<T>) {
        const u32 position = element->heap_position;
        return position < count && heap->tree[position] == element ? position : count;
    }
    for (u32 i = 0; i < count; i += 1) {
        if (heap->tree[i] == element) return i;
    }
    return count;
}

// Adds `element`; false, with no change, when that pointer is already in the heap.
template <class T, class Order>
bool heap_insert(Heap<T, Order>* heap, T* element) {
    std::vector<T*>& tree = heap->tree;
    if (heap_index_of(heap, element) < tree.size()) return false;
    if (tree.size() == tree.capacity()) {
        tree.reserve(tree.capacity() == 0 ? HEAP_INITIAL_CAPACITY : tree.capacity() * 2);
    }
    tree.push_back(element);
    heap_place(tree, static_cast<u32>(tree.size() - 1), element);
    heap_sift_up(heap, static_cast<u32>(tree.size() - 1));
    return true;
}

template <class T, class Order>
Heap_Top<T> heap_peek(const Heap<T, Order>* heap) {
    if (heap->tree.empty()) return {};
    return {heap->tree[0], true};
}

// Removes and returns the top.
template <class T, class Order>
Heap_Top<T> heap_extract(Heap<T, Order>* heap) {
    std::vector<T*>& tree = heap->tree;
    if (tree.empty()) return {};
    T* top = tree[0];
    T* last = tree.back();
    tree.pop_back();
    if (!tree.empty()) {
        heap_place(tree, 0, last);
        heap_sift_down(heap, 0);
    }
    return {top, true};
}

// Removes `element` from anywhere in the heap; false, with no change, when it is not there.
template <class T, class Order>
bool heap_remove(Heap<T, Order>* heap, T* element) {
    std::vector<T*>& tree = heap->tree;
    const u32 index = heap_index_of(heap, element);
    if (index == tree.size()) return false;
    T* last = tree.back();
    tree.pop_back();
    if (index == tree.size()) return true;
    heap_place(tree, index, last);
    // The entry moved in from the end may beat its new parent or lose to its new children.
    heap_sift_down(heap, heap_sift_up(heap, index));
    return true;
}
