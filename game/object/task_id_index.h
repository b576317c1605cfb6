#pragma once

// A task storage's index by id, laid out for lookups that mostly miss: `get_task` asks every player's
// storage in turn, so for each hit there are as many misses as there are players, and a node-based map
// costs a cache miss or two for each of them once the players hold thousands of tasks.
//
// Task ids come from one counter that every player draws from, so a player's ids lie in runs with gaps
// where other players' ids fell. The index cuts the id line into pages of 32 ids. A small open-addressing
// directory maps a page number to the page's bit mask of held ids and to a dense array of 32 task addresses;
// a miss reads one directory slot (16 bytes, a few kilobytes for a player with thousands of tasks) and a hit
// reads one address more. What only a removal needs (bucket, slot) lies in a parallel page of its own, so
// the finds' memory stays small enough to stay cached. A page is freed when its last id leaves, so memory
// follows the held ids, however far apart (ids read back after a restart may be), at worst one page per
// held id.
//
// Not thread-safe by itself: the storage's rule (changes on the main thread while the groups are parked,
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
    u32 bucket = 0;
    u32 slot = 0;
    void (*free_slot)(TaskStorage* storage, u32 bucket, u32 slot) = nullptr;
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
    std::vector<std::array<Task*, PAGE_IDS>> tasks;
    std::vector<std::array<Task_Storage_Place, PAGE_IDS>> places;
    std::vector<u32> free_pages;
    u32 used_slots = 0;
    s64 size = 0;  // held ids
    // Every held id lies within these (widened by adds, reset when the last id leaves): a player whose ids
    // are one run, as a player who made a batch of tasks, is passed over without touching the directory.
    task_id lowest = ~task_id{0};
    task_id highest = 0;
};

// The task with that id, or null.
Task* task_id_index_find(const Task_Id_Index* index, task_id id);

// Where the task with that id lies, or null.
const Task_Storage_Place* task_id_index_place(const Task_Id_Index* index, task_id id);

// Indexes the id; false, with nothing changed, when the id is already held.
bool task_id_index_insert(Task_Id_Index* index, task_id id, const Task_Storage_Place& place);

// Takes the id out and returns its place through `removed`; false, with nothing changed, when not held.
bool task_id_index_erase(Task_Id_Index* index, task_id id, Task_Storage_Place* removed);

// Every id out and the memory released.
void task_id_index_clear(Task_Id_Index* index);
