#pragma once

// The index by id of the tasks of every task storage, laid out for a lookup in one probe: `get_task` is
// asked in every fobble step of every group thread, and before this index each player's storage kept one
// of its own, so a lookup probed one per player, most of them misses, each a cache miss or two once the
// players held thousands of tasks. Task ids come from one counter and a storage refuses an id that any
// storage holds, so one index answers for all of them, naming the storage that holds each task.
//
// The index cuts the id line into pages of 32 ids. A small open-addressing directory maps a page number to
// the page's bit mask of held ids and to a dense array of 32 (task, storage) pairs; a miss reads one
// directory slot (16 bytes) and a hit reads one pair more. What only a removal needs (bucket, slot) lies in
// a parallel page of its own, so the finds' memory stays small enough to stay cached. A page is freed when
// its last id leaves, so memory follows the held ids, however far apart (ids read back after a restart may
// be), at worst one page per held id.
//
// Not thread-safe by itself: the storages' rule (changes on the main thread while the groups are parked,
// finds from anywhere) is what makes lock-free finds sound.

#include "definitions/types.h"
#include "game/object/ids.h"

#include <array>
#include <vector>

struct Task;
struct TaskStorage;

// Where an indexed task lies, and how to free its slot without a search.
struct Task_Storage_Place {
    Task* task = nullptr;
    TaskStorage* storage = nullptr;  // the storage that holds it
    u32 bucket = 0;
    u32 slot = 0;
    void (*free_slot)(TaskStorage* storage, u32 bucket, u32 slot) = nullptr;
};

// What a find answers: the task and the storage that holds it; both null for an id not held.
struct Task_Id_Entry {
    Task* task = nullptr;
    TaskStorage* storage = nullptr;
};

struct Task_Id_Index {
    static constexpr u32 PAGE_BITS = 5;
    static constexpr u32 PAGE_IDS = 1u << PAGE_BITS;

    // A directory slot; `held` 0 marks a free slot, since a page whose last id leaves is dropped.
    struct Page_Slot {
        u64 page_number = 0;
        u32 held = 0;  // bit n: id page_number * PAGE_IDS + n is held
        u32 page = 0;  // index into `tasks` and `places`
    };

    std::vector<Page_Slot> directory;  // power-of-two size, at most half used, linear probing
    int directory_shift = 64;          // 64 - log2(directory size), for the slot hash
    std::vector<std::array<Task_Id_Entry, PAGE_IDS>> tasks;
    std::vector<std::array<Task_Storage_Place, PAGE_IDS>> places;
    std::vector<u32> free_pages;
    u32 used_slots = 0;
    s64 size = 0;  // held ids
    // Every held id lies within these (widened by adds, reset when the last id leaves): an id outside them
    // is answered without touching the directory.
    task_id lowest = ~task_id{0};
    task_id highest = 0;
};

// The task with that id and its storage, or two nulls.
Task_Id_Entry task_id_index_find_entry(const Task_Id_Index* index, task_id id);

// The task with that id, or null.
inline Task* task_id_index_find(const Task_Id_Index* index, task_id id) { return task_id_index_find_entry(index, id).task; }

// Where the task with that id lies, or null.
const Task_Storage_Place* task_id_index_place(const Task_Id_Index* index, task_id id);

// Indexes the id; false, with nothing changed, when the id is already held.
bool task_id_index_insert(Task_Id_Index* index, task_id id, const Task_Storage_Place& place);

// Takes the id out and returns its place through `removed`; false, with nothing changed, when not held.
bool task_id_index_erase(Task_Id_Index* index, task_id id, Task_Storage_Place* removed);

// Every id out and the memory released.
void task_id_index_clear(Task_Id_Index* index);
