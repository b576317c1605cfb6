#pragma once

// The stacks of one chunk group by item kind, so that a search for a kind looks at the stacks of that kind
// only, however many stacks of other kinds lie about. A group keeps two: its ground's stacks, and the stacks
// of its pool that lie in a stockpile's grid. An index follows its slot storage: a stack enters it when a slot
// is filled with it and leaves it when that slot goes or is emptied (the item store keeps the two in step),
// and each entry knows the stack's slot, so that a search reaches the slot, and through the slot's backlink
// the stack, without a lookup by id. A ground's dense storage moves its last slot into a gap; the store tells
// the index where the moved stack went. Moving a stack between tiles of the same ground leaves it alone.
//
// Threads: an index is part of its group's item state, so it follows the item rule beside `ChunkGroup`: read
// and written under the group's pool lock (or the shared-state hold) on the group threads, freely on the main
// thread while the groups are parked.

#include "game/object/ids.h"
#include "game/object/type_info.h"

#include <cstddef>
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

struct GroundStackIndex {
    // Per kind, the stacks in no particular order (a removal moves the last one into the gap).
    std::unordered_map<const TypeInfo*, std::vector<GroundStackRef>> by_kind;
    std::unordered_map<item_id, GroundStackIndexEntry> entries;
};

// Enters the stack under its kind with its slot; an id already entered only has its slot set.
void ground_stack_index_add(GroundStackIndex* index, const TypeInfo* kind, item_id id, s64 slot_index);
// Takes the stack out; an id not entered is left alone.
void ground_stack_index_remove(GroundStackIndex* index, item_id id);
// Records that the stack's slot is now at `slot_index`; an id not entered is left alone.
void ground_stack_index_moved(GroundStackIndex* index, item_id id, s64 slot_index);
// The kind's stacks; null when there are none. Good until the next change of the index.
const std::vector<GroundStackRef>* ground_stacks_of_kind(const GroundStackIndex* index, const TypeInfo* kind);
std::size_t ground_stack_index_size(const GroundStackIndex* index);
// Empties the index and releases its storage.
void reset_ground_stack_index(GroundStackIndex* index);
