#pragma once

// One player's tasks of every kind, roots and children alike: one bucket array per task kind and a running
// count, made by the storage rule from the task kind list; every operation visits the kinds in TASK_TYPE
// code order. The storage reads nothing of a task but its id: trees, queues and states are the task code's.
// It never releases a stored task's `children`; whoever removes tasks or resets the storage does.
//
// Unlike the other storages its tasks are indexed by id: group threads look tasks up by id in every fobble
// step, and a scan over every stored task there would cost as much as the player has tasks. There is one
// index for every task storage (game/task/task_id_index.h), which names the storage of each task, so a
// lookup is one probe however many players there are. It changes where every store and removal passes
// (add, removal, reset), so row injection and teardown keep it too. Because an id that two tasks shared
// would hide one of them from every lookup, an id that any storage already holds is refused (see
// `task_storage_add`), so the index answers exactly what a scan in kind-code order would.
//
// Threads: adds, removals and the reset run on the main thread while the chunk groups are parked (checked);
// the groups only find tasks and change them in place, so finds need no lock.

#include "game/chunk/thread_roles.h"
#include "game/object/kind_storage.h"
#include "game/object/kinds.h"
#include "game/task/task_id_index.h"
#include "game/object/records/task_kinds.h"

#include <type_traits>
#include <unordered_map>
#include <vector>

// The construction tasks of each block: `BuildTask`s and `BuildsiteHaulTask`s by their `blockid`, and the
// `SowTask`s of a wheat field by their `wheatid` (sowing is what finishes a field), which a task keeps from
// its creation. When a chunk comes back every building block asks for its tasks; a walk of the player's
// whole storage per block would cost as much as the player has construction tasks.
struct Task_Block_Index {
    std::unordered_map<block_id, std::vector<task_id>> builds;
    std::unordered_map<block_id, std::vector<task_id>> buildsite_hauls;
    std::unordered_map<block_id, std::vector<task_id>> sows;
};

struct TaskStorage : Kind_Storage<Task, Task_Kinds> {
    Task_Block_Index by_block;
    // The address the owner's account was created from (0: none): the store's tasks count toward that
    // address's share of the world's task budget (game/player/world_budgets.h).
    u32 owner_address = 0;
    // 1 + the storage's place in the record of storages that hold hauls waiting for items (below); 0 while
    // it holds none.
    u32 item_haul_place = 0;
};

// The kinds of haul that may wait for a stack to become available: a build site's haul waits for logs, a
// craft's haul for its goods. Every felled tree wakes the players whose storage holds one, from a group's
// thread under the shared-state hold; a walk over every account to find those few held every group up.
template <class Kind>
concept Item_Waiting_Haul_Kind = std::is_same_v<Kind, BuildsiteHaulTask> || std::is_same_v<Kind, CraftHaulTask>;

// The storages that hold at least one task of those kinds, each once, in no promised order: kept where a
// storage's tasks change (add, removal, reset), so on the main thread while the groups are parked; any
// thread may read it meanwhile (the group threads under the shared-state hold).
const std::vector<TaskStorage*>& task_storages_holding_item_hauls();
// Lists the storage, which has just stored a haul of those kinds; nothing when it is listed already.
void note_task_storage_holds_item_haul(TaskStorage* storage);

// The tasks every store holds together, and those the stores of the accounts created from one address
// hold: kept wherever a store's count changes (add, removal, reset), so that a budget's check is one
// read, not a walk over every player.
extern s64 world_task_count;
s64 address_task_count(u32 address);
// Moves the store's tasks from the count of its address to that of `address`.
void set_task_storage_address(TaskStorage* storage, u32 address);
// Keeps the world's and the address's counts with a change of the store's own count.
void count_task_storage_change(const TaskStorage* storage, s64 change);

// The kinds the block index keeps.
template <class Kind>
concept Block_Indexed_Task_Kind =
    std::is_same_v<Kind, BuildTask> || std::is_same_v<Kind, BuildsiteHaulTask> || std::is_same_v<Kind, SowTask>;

// The block an indexed task is filed under.
template <Block_Indexed_Task_Kind Kind>
block_id task_indexed_block(const Kind& task) {
    if constexpr (std::is_same_v<Kind, SowTask>) return task.wheatid;
    else return task.blockid;
}

// The block index's list for the kind, or null for a kind it does not keep.
template <class Kind>
std::unordered_map<block_id, std::vector<task_id>>* task_block_index_of(TaskStorage* storage) {
    if constexpr (std::is_same_v<Kind, BuildTask>) return &storage->by_block.builds;
    else if constexpr (std::is_same_v<Kind, BuildsiteHaulTask>) return &storage->by_block.buildsite_hauls;
    else if constexpr (std::is_same_v<Kind, SowTask>) return &storage->by_block.sows;
    else return nullptr;
}

template <class Kind>
concept Task_Kind = Kind_Of<Kind, Task_Kinds>;

// The task with that id in any task storage and the storage that holds it, or two nulls: one probe of
// the index. What an add checks before it stores a task.
Task_Id_Entry find_task_in_any_storage(task_id id);

// One task of every storage that holds any, each storage once, in no promised order: how the stores that
// hold tasks are found without a walk over every player. Main thread, as every change of the storages.
std::vector<Task_Id_Entry> one_task_of_each_storage();

// Indexes a task that a storage has just stored under an id no storage held.
void index_stored_task(task_id id, const Task_Storage_Place& place);

// The task with that id in any storage that a player of the players table owns, or null. Defined with the
// lookups, which know the players table.
Task* task_stored_by_any_player(task_id id);

// Logs the refusal of a task whose id is already stored, naming both owners (topic Tasks, error).
void log_refused_task_id(const Task& refused, const Task& stored);

// Copies the task into its kind's array and indexes it. Refused (false, nothing stored) when any storage
// (this one, a player's, any other) already holds a task with the id; the refusal is logged.
template <Task_Kind Kind>
bool task_storage_add(TaskStorage* storage, const Kind& task) {
    require_off_group_threads("task storage add");
    const Task& header = family_base<Task>(task);
    if (const Task* stored = find_task_in_any_storage(header.id).task) {
        log_refused_task_id(header, *stored);
        return false;
    }
    Bucket_Slot<Kind> place = bucket_array_emplace(&kind_array<Kind>(storage), task);
    storage->count += 1;
    count_task_storage_change(storage, 1);
    index_stored_task(header.id, Task_Storage_Place{&family_base<Task>(*place.record), storage, place.bucket, place.slot,
                                                    [](TaskStorage* owner, u32 bucket, u32 slot) {
                                                        bucket_array_remove(&kind_array<Kind>(owner), bucket, slot);
                                                    }});
    if constexpr (Block_Indexed_Task_Kind<Kind>) {
        (*task_block_index_of<Kind>(storage))[task_indexed_block(task)].push_back(header.id);
    }
    if constexpr (Item_Waiting_Haul_Kind<Kind>) note_task_storage_holds_item_haul(storage);
    return true;
}

// The task with that id, or null; no scan.
Task* task_storage_find(const TaskStorage* storage, task_id id);

// Frees the slot of the task with that id; false, with nothing changed, when none has it. The owner's
// queue and the parent's children are not touched.
bool remove_task_from_storage(TaskStorage* storage, task_id id);

// The block's stored `BuildTask`s, its `BuildsiteHaulTask`s, or a wheat field's `SowTask`s, in storage
// order (buckets in order, slots in order): the order a walk of the kind's array would meet them, whatever
// order they were added in. Every task filed under the block is listed, active or not.
std::vector<Task*> task_storage_build_tasks_of_block(const TaskStorage* storage, block_id block);
std::vector<Task*> task_storage_buildsite_hauls_of_block(const TaskStorage* storage, block_id block);
std::vector<Task*> task_storage_sow_tasks_of_wheat(const TaskStorage* storage, block_id wheat);

// Files a stored construction task again after its block (`blockid`, a sowing's `wheatid`) was rewritten in
// place (a row applied to the live task). Nothing for other kinds or an unchanged block.
void task_storage_reindex_block(TaskStorage* storage, const Task* task, block_id old_block);

// Every bucket released, the storage's ids out of the id index and its block index emptied, then `count` 0.
void reset_task_storage(TaskStorage* storage);
