/*
 * Lists stacks by item kind and reaches any of them by id without searching a list. Two tables
 * must agree: an id's entry gives the kind and position of its reference, so a removal that shifts
 * a reference must correct that reference's entry. Beside them lies a box around the stacks'
 * tiles, which additions widen and removals leave alone until the index is empty. Readers of the
 * box take no lock and retry when a write overlaps.
 */
#include "game/object/stack_index/ground_stack_index.h"

#include <algorithm>

namespace {

// The one writer's change: readers that overlap it see an odd or a changed sequence and read again. No
// fences (the thread sanitizer knows none): the odd mark is a read-modify-write that nothing after it passes,
// and each field is a release store, so a reader that reads one of the new fields also sees the odd mark.
void store_extent(GroundStackExtent* extent, Tile_Box box) {
    const u64 sequence = extent->sequence.fetch_add(1, std::memory_order_acq_rel);
    const bool empty = box.empty;
    // An empty box is stored inside out, low above high, so readers recognise it without a
    // separate flag.
    extent->low_x.store(empty ? std::numeric_limits<s64>::max() : box.low.x, std::memory_order_release);
    extent->low_y.store(empty ? std::numeric_limits<s64>::max() : box.low.y, std::memory_order_release);
    extent->high_x.store(empty ? std::numeric_limits<s64>::min() : box.high.x, std::memory_order_release);
    extent->high_y.store(empty ? std::numeric_limits<s64>::min() : box.high.y, std::memory_order_release);
    // From 4 the counter goes to 5 during the change and to 6 here, even again.
    extent->sequence.store(sequence + 2, std::memory_order_release);
}

}  // namespace

Tile_Box tile_box_cover(Tile_Box box, world_tile tile) {
    if (box.empty) return {tile, tile, false};
    box.low = {std::min(box.low.x, tile.x), std::min(box.low.y, tile.y)};
    box.high = {std::max(box.high.x, tile.x), std::max(box.high.y, tile.y)};
    return box;
}

Tile_Box ground_stack_index_extent(const GroundStackIndex* index) {
    if (!index) return {};
    const GroundStackExtent& extent = index->extent;
    for (;;) {
        const u64 before = extent.sequence.load(std::memory_order_acquire);
        const s64 low_x = extent.low_x.load(std::memory_order_acquire);
        const s64 low_y = extent.low_y.load(std::memory_order_acquire);
        const s64 high_x = extent.high_x.load(std::memory_order_acquire);
        const s64 high_y = extent.high_y.load(std::memory_order_acquire);
        // The acquire loads above keep this second look at the counter after them; a reader that
        // first saw 4 and now sees 5 or 6 starts over.
        if ((before & 1) != 0 || extent.sequence.load(std::memory_order_relaxed) != before) continue;
        if (low_x > high_x || low_y > high_y) return {};
        return {{low_x, low_y}, {high_x, high_y}, false};
    }
}

void ground_stack_index_cover(GroundStackIndex* index, world_tile tile) {
    if (!index) return;
    const Tile_Box box = ground_stack_index_extent(index);
    // A tile already inside leaves the counter untouched, so no reader has to retry.
    if (!box.empty && box.low.x <= tile.x && tile.x <= box.high.x && box.low.y <= tile.y && tile.y <= box.high.y)
        return;
    store_extent(&index->extent, tile_box_cover(box, tile));
}

void ground_stack_index_set_extent(GroundStackIndex* index, Tile_Box box) {
    if (index) store_extent(&index->extent, box);
}

void ground_stack_index_add(GroundStackIndex* index, const TypeInfo* kind, item_id id, s64 slot_index, world_tile tile) {
    if (!index || id == 0) return;
    ground_stack_index_cover(index, tile);
    auto [entry, added] = index->entries.try_emplace(id);
    if (!added) {
        // The entry's own kind picks the list; the `kind` argument is ignored for an id already
        // entered.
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
    const GroundStackIndexEntry entry = found->second;
    index->entries.erase(found);
    auto list = index->by_kind.find(entry.kind);
    if (list == index->by_kind.end()) return;
    std::vector<GroundStackRef>& refs = list->second;
    // Removing A from A, B, C puts C at position 0 and corrects its entry, leaving C, B. The last
    // reference must skip this: its id is already erased, and the `[]` lookup would enter it
    // again.
    if (entry.position + 1 != refs.size()) {
        refs[entry.position] = refs.back();
        index->entries[refs[entry.position].id].position = entry.position;
    }
    refs.pop_back();
    if (index->entries.empty()) store_extent(&index->extent, {});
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
    // A removal can leave a kind's list empty but still in the map, so that counts as none.
    return found == index->by_kind.end() || found->second.empty() ? nullptr : &found->second;
}

std::size_t ground_stack_index_size(const GroundStackIndex* index) { return index ? index->entries.size() : 0; }

void reset_ground_stack_index(GroundStackIndex* index) {
    if (!index) return;
    // Swapping with a new map frees the buckets, which `clear` may keep.
    std::unordered_map<const TypeInfo*, std::vector<GroundStackRef>>().swap(index->by_kind);
    std::unordered_map<item_id, GroundStackIndexEntry>().swap(index->entries);
    store_extent(&index->extent, {});
}
