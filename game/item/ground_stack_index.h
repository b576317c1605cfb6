#pragma once

// The ground stacks of one chunk group by item kind, so that a search for a kind looks at the stacks of that
// kind only, however many stacks of other kinds lie about. The index follows the ground slot storage: a stack
// enters it when a ground slot is made for it and leaves it when that slot goes (the item store keeps the
// two in step); moving a stack between tiles of the same ground leaves it alone. It holds ids, never slot or
// pool indices, because removals from a pool or a dense slot storage move other stacks.
//
// Threads: it is part of the ground, so it follows the item rule beside `ChunkGroup`: read and written under
// the shared-state hold on the group threads, freely on the main thread while the groups are parked.

#include "game/object/ids.h"
#include "game/object/type_info.h"

#include <cstddef>
#include <unordered_map>
#include <vector>

struct GroundStackIndexEntry {
    const TypeInfo* kind = nullptr;
    std::size_t position = 0;  // in `by_kind[kind]`
};

struct GroundStackIndex {
    // Per kind, the ids in no particular order (a removal moves the last id into the gap).
    std::unordered_map<const TypeInfo*, std::vector<item_id>> by_kind;
    std::unordered_map<item_id, GroundStackIndexEntry> entries;
};

// Enters the stack under its kind; an id already entered is left where it is.
void ground_stack_index_add(GroundStackIndex* index, const TypeInfo* kind, item_id id);
// Takes the stack out; an id not entered is left alone.
void ground_stack_index_remove(GroundStackIndex* index, item_id id);
// The ids of the kind's stacks; null when there are none. Good until the next change of the index.
const std::vector<item_id>* ground_stacks_of_kind(const GroundStackIndex* index, const TypeInfo* kind);
std::size_t ground_stack_index_size(const GroundStackIndex* index);
// Empties the index and releases its storage.
void reset_ground_stack_index(GroundStackIndex* index);
