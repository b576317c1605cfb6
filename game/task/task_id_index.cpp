/*
 * Keeps task ids in pages reached through a hashed directory. Finds test the id range, probe for
 * the page and then test the id's bit; inserts and erases keep the directory, the bit masks and
 * the two parallel page arrays in step. The directory grows before it is more than half full, so a
 * probe always meets a free slot and ends. Page contents stay where they are when directory slots
 * move, because a slot carries its page's index with it.
 */
#include "game/task/task_id_index.h"

#include <bit>

namespace {

using Page_Slot = Task_Id_Index::Page_Slot;

constexpr u64 page_number_of(task_id id) { return id >> Task_Id_Index::PAGE_BITS; }
// The low five bits choose the bit: id 70 lies in page 2 (70 >> 5) at bit 6 (70 & 31).
constexpr u32 bit_of(task_id id) { return 1u << (id & (Task_Id_Index::PAGE_IDS - 1)); }

// A player's page numbers are mostly consecutive; identity hashing would pack them into one long run that
// every miss landing inside it walks to its end, so they are scattered by a multiplicative hash.
std::size_t home_slot(u64 page_number, int shift) {
    // The product wraps at 64 bits and its top bits become the slot: with 8 slots the shift is 61,
    // which leaves 0 to 7.
    return static_cast<std::size_t>((page_number * 0x9E3779B97F4A7C15ull) >> shift);
}

// The slot that holds the page, or the free slot where it would go; the directory is not empty.
std::size_t probe(const Task_Id_Index* index, u64 page_number) {
    const Page_Slot* directory = index->directory.data();
    // The size is a power of two, so the mask wraps the probe from the last slot to the first.
    const std::size_t mask = index->directory.size() - 1;
    std::size_t at = home_slot(page_number, index->directory_shift);
    while (directory[at].held != 0 && directory[at].page_number != page_number) at = (at + 1) & mask;
    return at;
}

void grow_directory(Task_Id_Index* index) {
    const std::size_t capacity = index->directory.empty() ? 8 : index->directory.size() * 2;
    std::vector<Page_Slot> old(capacity);
    old.swap(index->directory);
    // Set before the slots are put back, since probe hashes with it; a capacity of 16 gives 60.
    index->directory_shift = 64 - std::countr_zero(capacity);
    for (const Page_Slot& slot : old)
        if (slot.held != 0) index->directory[probe(index, slot.page_number)] = slot;
}

// Empties the slot and moves later slots of its run back, so that no probe stops early at the hole.
void erase_slot(Task_Id_Index* index, std::size_t hole) {
    std::vector<Page_Slot>& directory = index->directory;
    const std::size_t mask = directory.size() - 1;
    std::size_t next = hole;
    for (;;) {
        next = (next + 1) & mask;
        if (directory[next].held == 0) break;
        // With 8 slots, a hole at 6 and an entry at 0: a home of 5 lets the entry move to 6, while
        // a home of 7 keeps it, because a probe starting at 7 would never look at 6.
        const std::size_t home = home_slot(directory[next].page_number, index->directory_shift);
        // The entry may fill the hole only if its home is not inside (hole, next], cyclically.
        const bool home_between = hole <= next ? (hole < home && home <= next) : (hole < home || home <= next);
        if (home_between) continue;
        directory[hole] = directory[next];
        hole = next;
    }
    directory[hole] = Page_Slot{};
}

}  // namespace

Task_Id_Entry task_id_index_find_entry(const Task_Id_Index* index, task_id id) {
    // An empty index has lowest above highest, so every id is turned away here and probe never
    // sees an empty directory.
    if (id < index->lowest || id > index->highest) return {};
    const Page_Slot& slot = index->directory[probe(index, page_number_of(id))];
    // Covers both misses: a free slot has no bits set, and a page that is present may lack this
    // id.
    if ((slot.held & bit_of(id)) == 0) return {};
    return index->tasks[slot.page][id & (Task_Id_Index::PAGE_IDS - 1)];
}

const Task_Storage_Place* task_id_index_place(const Task_Id_Index* index, task_id id) {
    if (id < index->lowest || id > index->highest) return nullptr;
    const Page_Slot& slot = index->directory[probe(index, page_number_of(id))];
    if ((slot.held & bit_of(id)) == 0) return nullptr;
    // Points into the index itself: an insert that adds a page may move it, and erasing the id
    // clears it.
    return &index->places[slot.page][id & (Task_Id_Index::PAGE_IDS - 1)];
}

bool task_id_index_insert(Task_Id_Index* index, task_id id, const Task_Storage_Place& place) {
    // Growth comes before the probe because it replaces the directory, which would leave the slot
    // reference dangling. With 8 slots the fifth page triggers it: (4 + 1) * 2 is more than 8.
    if ((index->used_slots + 1) * 2 > index->directory.size()) grow_directory(index);
    Page_Slot& slot = index->directory[probe(index, page_number_of(id))];
    if (slot.held & bit_of(id)) return false;
    if (slot.held == 0) {
        slot.page_number = page_number_of(id);
        // Freed pages are used again before the arrays grow; their entries were cleared as each id
        // left.
        if (!index->free_pages.empty()) {
            slot.page = index->free_pages.back();
            index->free_pages.pop_back();
        } else {
            // Both arrays grow together, so one page number serves for tasks and places.
            slot.page = static_cast<u32>(index->tasks.size());
            index->tasks.emplace_back();
            index->places.emplace_back();
        }
        index->used_slots += 1;
    }
    slot.held |= bit_of(id);
    if (id < index->lowest) index->lowest = id;
    if (id > index->highest) index->highest = id;
    index->tasks[slot.page][id & (Task_Id_Index::PAGE_IDS - 1)] = Task_Id_Entry{place.task, place.storage};
    index->places[slot.page][id & (Task_Id_Index::PAGE_IDS - 1)] = place;
    index->size += 1;
    return true;
}

bool task_id_index_erase(Task_Id_Index* index, task_id id, Task_Storage_Place* removed) {
    if (index->directory.empty()) return false;
    const std::size_t at = probe(index, page_number_of(id));
    Page_Slot& slot = index->directory[at];
    if ((slot.held & bit_of(id)) == 0) return false;
    const u32 in_page = id & (Task_Id_Index::PAGE_IDS - 1);
    // Copied out before the entry is cleared below.
    if (removed) *removed = index->places[slot.page][in_page];
    index->tasks[slot.page][in_page] = Task_Id_Entry{};
    index->places[slot.page][in_page] = Task_Storage_Place{};
    slot.held &= ~bit_of(id);
    index->size -= 1;
    // The bounds are not narrowed while ids remain: with 10 and 90 held, erasing 90 leaves highest
    // at 90, which costs later misses a probe but hides no held id.
    if (index->size == 0) {
        index->lowest = ~task_id{0};
        index->highest = 0;
    }
    if (slot.held == 0) {
        // The page number is saved first, since erase_slot overwrites the slot this reference
        // names.
        index->free_pages.push_back(slot.page);
        erase_slot(index, at);
        index->used_slots -= 1;
    }
    return true;
}

void task_id_index_clear(Task_Id_Index* index) {
    // Swapping with an empty temporary frees the memory, where clear() would keep the capacity.
    std::vector<Page_Slot>().swap(index->directory);
    index->directory_shift = 64;
    std::vector<std::array<Task_Id_Entry, Task_Id_Index::PAGE_IDS>>().swap(index->tasks);
    std::vector<std::array<Task_Storage_Place, Task_Id_Index::PAGE_IDS>>().swap(index->places);
    std::vector<u32>().swap(index->free_pages);
    index->used_slots = 0;
    index->size = 0;
    index->lowest = ~task_id{0};
    index->highest = 0;
}
