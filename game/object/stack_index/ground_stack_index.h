#pragma once

// The stacks of one chunk group by item kind, so that a search for a kind looks at the stacks of that kind
// only, however many stacks of other kinds lie about. A group keeps two: its ground's stacks, and the stacks
// of its pool that lie in a stockpile's grid. An index follows its slot storage: a stack enters it when a slot
// is filled with it and leaves it when that slot goes or is emptied (the item store keeps the two in step),
// and each entry knows the stack's slot, so that a search reaches the slot, and through the slot's backlink
// the stack, without a lookup by id. A ground's dense storage moves its last slot into a gap; the store tells
// the index where the moved stack went. Moving a stack between tiles of the same ground leaves it alone.
//
// Each index also keeps the extent of its stacks' tiles, a box that every stack of the index lies in: it
// widens when a stack enters or its slot moves to another tile, becomes empty when the last stack leaves, and
// is fitted to the stacks again by the main thread's walk over the grounds each frame. A nearest-stack search
// compares its best distance so far with the distance to a ground's box and passes over a ground that cannot
// hold anything nearer, without taking that ground's lock.
//
// Threads: an index is part of its group's item state, so it follows the item rule beside `ChunkGroup`: read
// and written under the group's pool lock (or the shared-state hold) on the group threads, freely on the main
// thread while the groups are parked. The extent alone may be read without the lock, on any thread: its
// writers hold the lock, and a reader gets a box that was whole at one moment (a sequence counter tells a
// reader that met a change to read again), which is what a read under the lock at that moment would give.

#include "engine/math/vec2l.h"
#include "game/object/ids.h"
#include "game/object/type_info.h"

#include <atomic>
#include <cstddef>
#include <limits>
#include <unordered_map>
#include <vector>

// A stack and the index of its slot in the holder's slot storage.
struct GroundStackRef {
    item_id id = 0;
    s64 slot_index = 0;
};

struct GroundStackIndexEntry {
    const TypeInfo* kind = nullptr;
    std::size_t position = 0;  // in `by_kind[kind]`
};

// A box of tiles, both corners inside; `empty` when it holds no tile.
struct Tile_Box {
    world_tile low;
    world_tile high;
    bool empty = true;
};

// The box grown to hold the tile.
Tile_Box tile_box_cover(Tile_Box box, world_tile tile);

// A `Tile_Box` that one writer changes (under the index's lock) while any thread reads it. Every search of
// every group reads it, so it has a cache line of its own: the index's tables beside it change with each
// stack that comes or goes, and sharing their line would make each such change and each read wait for the
// other's core.
struct alignas(64) GroundStackExtent {
    std::atomic<u64> sequence{0};  // odd while a change is under way
    std::atomic<s64> low_x{std::numeric_limits<s64>::max()};
    std::atomic<s64> low_y{std::numeric_limits<s64>::max()};
    std::atomic<s64> high_x{std::numeric_limits<s64>::min()};
    std::atomic<s64> high_y{std::numeric_limits<s64>::min()};

    GroundStackExtent() = default;
    // A copy (an exchange's custody indexes travel with the block record) is made by the main thread with the
    // groups parked, so plain loads see the box whole.
    GroundStackExtent(const GroundStackExtent& other) { *this = other; }
    GroundStackExtent& operator=(const GroundStackExtent& other) {
        sequence.store(0, std::memory_order_relaxed);
        low_x.store(other.low_x.load(std::memory_order_relaxed), std::memory_order_relaxed);
        low_y.store(other.low_y.load(std::memory_order_relaxed), std::memory_order_relaxed);
        high_x.store(other.high_x.load(std::memory_order_relaxed), std::memory_order_relaxed);
        high_y.store(other.high_y.load(std::memory_order_relaxed), std::memory_order_relaxed);
        return *this;
    }
};

struct GroundStackIndex {
    // Per kind, the stacks in no particular order (a removal moves the last one into the gap).
    std::unordered_map<const TypeInfo*, std::vector<GroundStackRef>> by_kind;
    std::unordered_map<item_id, GroundStackIndexEntry> entries;
    GroundStackExtent extent;
};

// Enters the stack under its kind with its slot on `tile`; an id already entered only has its slot set (the
// extent widens to the tile either way).
void ground_stack_index_add(GroundStackIndex* index, const TypeInfo* kind, item_id id, s64 slot_index, world_tile tile);
// Widens the extent to a tile an entered stack's slot moved to.
void ground_stack_index_cover(GroundStackIndex* index, world_tile tile);
// The box every entered stack's tile lies in; empty for an empty index or null.
Tile_Box ground_stack_index_extent(const GroundStackIndex* index);
// Sets the extent to a box that holds every entered stack's tile (the main thread's fit).
void ground_stack_index_set_extent(GroundStackIndex* index, Tile_Box box);
// Takes the stack out; an id not entered is left alone.
void ground_stack_index_remove(GroundStackIndex* index, item_id id);
// Records that the stack's slot is now at `slot_index`; an id not entered is left alone.
void ground_stack_index_moved(GroundStackIndex* index, item_id id, s64 slot_index);
// The kind's stacks; null when there are none. Good until the next change of the index.
const std::vector<GroundStackRef>* ground_stacks_of_kind(const GroundStackIndex* index, const TypeInfo* kind);
std::size_t ground_stack_index_size(const GroundStackIndex* index);
// Empties the index and releases its storage.
void reset_ground_stack_index(GroundStackIndex* index);
