/*
 * Maintains the id index shared by every task storage, together with the records kept beside it:
 * id lists by block, the list of storages holding item hauls, and the world and address counts.
 * The header's add template stores a record first and then calls in here to index, count and list
 * it; removal and reset take the same records back. A lookup probes the shared index and then
 * compares the storage it names. Each index entry also carries the function that frees its slot,
 * so removal need not know the kind's array.
 */
#include "game/task/task_storage.h"

#include "definitions/logger.h"

#include <algorithm>
#include <unordered_set>

namespace {

// Every task storage's tasks by id (see the note at the top of the header).
Task_Id_Index task_ids;

// The storages that hold a haul that may wait for an item; each one's `item_haul_place` is 1 + its place.
std::vector<TaskStorage*> item_haul_storages;

// Removes in constant time by moving the last storage into the gap. With places 1, 2, 3, removing
// place 1 puts the third storage at index 0 and gives it place 1. When the storage is itself the
// last, the move rewrites its own place, so the zero has to be written after it.
void forget_item_haul_storage(TaskStorage* storage) {
    if (storage->item_haul_place == 0) return;
    const std::size_t place = storage->item_haul_place - 1;
    TaskStorage* last = item_haul_storages.back();
    item_haul_storages[place] = last;
    last->item_haul_place = static_cast<u32>(place + 1);
    item_haul_storages.pop_back();
    storage->item_haul_place = 0;
}

bool holds_item_haul(const TaskStorage* storage) {
    return !bucket_array_empty(&kind_array<BuildsiteHaulTask>(storage)) ||
           !bucket_array_empty(&kind_array<CraftHaulTask>(storage));
}

bool is_item_haul(const Task* task) {
    return task->task_type == type_of<BuildsiteHaulTask>() || task->task_type == type_of<CraftHaulTask>();
}

}  // namespace

const std::vector<TaskStorage*>& task_storages_holding_item_hauls() { return item_haul_storages; }

void note_task_storage_holds_item_haul(TaskStorage* storage) {
    require_off_group_threads("task storage haul record");
    if (storage->item_haul_place != 0) return;
    item_haul_storages.push_back(storage);
    // Taken after the push, so the first storage gets 1 and 0 stays free to mean "not listed".
    storage->item_haul_place = static_cast<u32>(item_haul_storages.size());
}

void log_refused_task_id(const Task& refused, const Task& stored) {
    log(LOG_ERROR, LOG_TOPIC_TASKS, "task.store refused duplicate id=% owner=% stored_owner=%", refused.id,
        refused.owner_id, stored.owner_id);
}

Task_Id_Entry find_task_in_any_storage(task_id id) { return task_id_index_find_entry(&task_ids, id); }

std::vector<Task_Id_Entry> one_task_of_each_storage() {
    std::vector<Task_Id_Entry> found;
    std::unordered_set<const TaskStorage*> seen;
    // A storage's tasks mostly took neighbouring ids: the set is asked only when the storage changes.
    const TaskStorage* last = nullptr;
    for (const Task_Id_Index::Page_Slot& slot : task_ids.directory) {
        // `held` is a bit mask of the page's occupied entries, so a page without tasks is skipped
        // before its entries are touched.
        if (slot.held == 0) continue;
        for (u32 bit = 0; bit < Task_Id_Index::PAGE_IDS; ++bit) {
            if ((slot.held & (1u << bit)) == 0) continue;
            const Task_Id_Entry& entry = task_ids.tasks[slot.page][bit];
            if (entry.storage == last) continue;
            last = entry.storage;
            // `insert` reports true only for a storage not seen before, which keeps one entry per
            // storage even when the ids of two storages alternate.
            if (seen.insert(entry.storage).second) found.push_back(entry);
        }
    }
    return found;
}

void index_stored_task(task_id id, const Task_Storage_Place& place) {
    // The add has just found the id free, and nothing ran in between.
    if (!task_id_index_insert(&task_ids, id, place)) fatal_assertion("task id % indexed twice", id);
}

// An id held by another storage gives null here, although the index knows it. An unknown id yields
// an entry of two nulls, so null is the answer for it whatever storage is asked.
Task* task_storage_find(const TaskStorage* storage, task_id id) {
    const Task_Id_Entry entry = task_id_index_find_entry(&task_ids, id);
    return entry.storage == storage ? entry.task : nullptr;
}

namespace {

// The block a stored construction task is filed under and the list it is in; null for other kinds.
std::unordered_map<block_id, std::vector<task_id>>* block_list_of(TaskStorage* storage, const Task* task,
                                                                 block_id& block) {
    if (task->task_type == type_of<BuildTask>()) {
        block = reinterpret_cast<const BuildTask*>(task)->blockid;
        return &storage->by_block.builds;
    }
    if (task->task_type == type_of<BuildsiteHaulTask>()) {
        block = reinterpret_cast<const BuildsiteHaulTask*>(task)->blockid;
        return &storage->by_block.buildsite_hauls;
    }
    if (task->task_type == type_of<SowTask>()) {
        block = reinterpret_cast<const SowTask*>(task)->wheatid;
        return &storage->by_block.sows;
    }
    return nullptr;
}

// A block's entry goes away with its last id, so the map holds only blocks that have tasks. An
// unlisted block or id changes nothing.
void unfile(std::unordered_map<block_id, std::vector<task_id>>& list, block_id block, task_id id) {
    auto found = list.find(block);
    if (found == list.end()) return;
    std::vector<task_id>& ids = found->second;
    auto entry = std::find(ids.begin(), ids.end(), id);
    if (entry != ids.end()) ids.erase(entry);
    if (ids.empty()) list.erase(found);
}

// Looks up each id's place in the index and sorts by bucket, then slot: places (1,0), (0,7), (0,2)
// come out as (0,2), (0,7), (1,0). The place pointers lead into the index, so they are used only
// within this call, while nothing changes it.
std::vector<Task*> in_storage_order(const TaskStorage* storage,
                                    const std::unordered_map<block_id, std::vector<task_id>>& list, block_id block) {
    std::vector<Task*> tasks;
    auto found = list.find(block);
    if (found == list.end()) return tasks;
    std::vector<const Task_Storage_Place*> places;
    places.reserve(found->second.size());
    for (task_id id : found->second) {
        const Task_Storage_Place* place = task_id_index_place(&task_ids, id);
        if (place && place->storage == storage) places.push_back(place);
    }
    std::sort(places.begin(), places.end(), [](const Task_Storage_Place* a, const Task_Storage_Place* b) {
        return a->bucket != b->bucket ? a->bucket < b->bucket : a->slot < b->slot;
    });
    tasks.reserve(places.size());
    for (const Task_Storage_Place* place : places) tasks.push_back(place->task);
    return tasks;
}

}  // namespace

std::vector<Task*> task_storage_build_tasks_of_block(const TaskStorage* storage, block_id block) {
    return in_storage_order(storage, storage->by_block.builds, block);
}

std::vector<Task*> task_storage_buildsite_hauls_of_block(const TaskStorage* storage, block_id block) {
    return in_storage_order(storage, storage->by_block.buildsite_hauls, block);
}

std::vector<Task*> task_storage_sow_tasks_of_wheat(const TaskStorage* storage, block_id wheat) {
    return in_storage_order(storage, storage->by_block.sows, wheat);
}

// Call it after the new block is written: the new key is read from the task, while the old one
// must be passed in because the task no longer carries it.
void task_storage_reindex_block(TaskStorage* storage, const Task* task, block_id old_block) {
    if (!storage || !task) return;
    block_id block = 0;
    auto* list = block_list_of(storage, task, block);
    if (!list || block == old_block) return;
    unfile(*list, old_block, task->id);
    (*list)[block].push_back(task->id);
}

bool remove_task_from_storage(TaskStorage* storage, task_id id) {
    require_off_group_threads("task storage removal");
    // The null test comes first because an unknown id also has a null storage and would otherwise
    // compare equal.
    if (!storage || task_id_index_find_entry(&task_ids, id).storage != storage) return false;
    Task_Storage_Place place;
    // Erasing hands the place out, which the steps below still need to reach the record and free
    // it.
    task_id_index_erase(&task_ids, id, &place);
    block_id block = 0;
    if (auto* list = block_list_of(storage, place.task, block)) unfile(*list, block, id);
    // The block and the kind are read from the record, so both must be taken before its slot is
    // freed.
    const bool haul = is_item_haul(place.task);
    place.free_slot(storage, place.bucket, place.slot);
    // Asked after the slot is freed, so that the haul just removed no longer counts as held.
    if (haul && !holds_item_haul(storage)) forget_item_haul_storage(storage);
    if (storage->count > 0) {
        storage->count -= 1;
        count_task_storage_change(storage, -1);
    }
    return true;
}

void reset_task_storage(TaskStorage* storage) {
    require_off_group_threads("task storage reset");
    for_each_type(Task_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(storage), [&](Kind& task) {
            const task_id id = family_base<Task>(task).id;
            // Ids are read from the records, so they leave the index before the arrays are
            // released; an id indexed for another storage is left alone.
            if (task_id_index_find_entry(&task_ids, id).storage == storage) task_id_index_erase(&task_ids, id, nullptr);
        });
    });
    // The last storage emptied gives the index's memory back.
    if (task_ids.size == 0) task_id_index_clear(&task_ids);
    // Swapping with an empty temporary releases the map's memory too, where `clear` may keep its
    // buckets.
    std::unordered_map<block_id, std::vector<task_id>>().swap(storage->by_block.builds);
    std::unordered_map<block_id, std::vector<task_id>>().swap(storage->by_block.buildsite_hauls);
    std::unordered_map<block_id, std::vector<task_id>>().swap(storage->by_block.sows);
    // Must precede the storage's reset, which sets `count` to 0 and would leave these tasks in the
    // totals.
    count_task_storage_change(storage, -static_cast<s64>(storage->count));
    kind_storage_reset(storage);
    forget_item_haul_storage(storage);
}

s64 world_task_count = 0;

namespace {

std::unordered_map<u32, s64> tasks_by_address;

}  // namespace

s64 address_task_count(u32 address) {
    auto at = tasks_by_address.find(address);
    return at == tasks_by_address.end() ? 0 : at->second;
}

void count_task_storage_change(const TaskStorage* storage, s64 change) {
    world_task_count += change;
    if (storage->owner_address == 0) return;
    s64& held = tasks_by_address[storage->owner_address];
    held += change;
    // An address without tasks keeps no entry. `held` refers into the map, so it must not be used
    // after this.
    if (held == 0) tasks_by_address.erase(storage->owner_address);
}

void set_task_storage_address(TaskStorage* storage, u32 address) {
    require_off_group_threads("task storage address");
    if (!storage || storage->owner_address == address) return;
    const s64 held = static_cast<s64>(storage->count);
    // The count is taken off under the old address and added under the new, so the address changes
    // between the two calls. With 5 tasks in a world of 100, the world count goes to 95 and back
    // to 100.
    count_task_storage_change(storage, -held);
    storage->owner_address = address;
    count_task_storage_change(storage, held);
}
