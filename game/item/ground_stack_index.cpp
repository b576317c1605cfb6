/*
 * Lists stacks by kind and maps each id to its kind and its position in that kind's list, so that
 * adding, removing and moving need no scan. The two maps must change together, or a stored
 * position would name another stack's entry.
 */
#include "game/item/ground_stack_index.h"

void ground_stack_index_add(GroundStackIndex* index, const TypeInfo* kind, item_id id, s64 slot_index) {
    if (!index || id == 0) return;
    auto [entry, added] = index->entries.try_emplace(id);
    if (!added) {
        // The stack stays under the kind it was first entered with, even when `kind` differs.
        index->by_kind[entry->second.kind][entry->second.position].slot_index = slot_index;
        return;
    }
    std::vector<GroundStackRef>& refs = index->by_kind[kind];
    entry->second = {kind, refs.size()};
    refs.push_back({id, slot_index});
}

void ground_stack_index_remove(GroundStackIndex* index, item_id id) {
    if (!index) return;
    auto found = index->entries.find(id);
    if (found == index->entries.end()) return;
    // Copied, because erasing the map entry ends the life of what `found` refers to.
    const GroundStackIndexEntry entry = found->second;
    index->entries.erase(found);
    auto list = index->by_kind.find(entry.kind);
    if (list == index->by_kind.end()) return;
    std::vector<GroundStackRef>& refs = list->second;
    // Removing position 1 of 4 copies the entry at 3 into 1, sets that stack's position to 1 and
    // drops the tail.
    if (entry.position + 1 != refs.size()) {
        refs[entry.position] = refs.back();
        index->entries[refs[entry.position].id].position = entry.position;
    }
    refs.pop_back();
}

void ground_stack_index_moved(GroundStackIndex* index, item_id id, s64 slot_index) {
    if (!index) return;
    auto found = index->entries.find(id);
    if (found == index->entries.end()) return;
    index->by_kind[found->second.kind][found->second.position].slot_index = slot_index;
}

const std::vector<GroundStackRef>* ground_stacks_of_kind(const GroundStackIndex* index, const TypeInfo* kind) {
    if (!index) return nullptr;
    auto found = index->by_kind.find(kind);
    // A kind's list stays in the map after its last stack leaves, so an empty list also answers
    // null.
    return found == index->by_kind.end() || found->second.empty() ? nullptr : &found->second;
}

std::size_t ground_stack_index_size(const GroundStackIndex* index) { return index ? index->entries.size() : 0; }

void reset_ground_stack_index(GroundStackIndex* index) {
    if (!index) return;
    std::unordered_map<const TypeInfo*, std::vector<GroundStackRef>>().swap(index->by_kind);
    std::unordered_map<item_id, GroundStackIndexEntry>().swap(index->entries);
}
