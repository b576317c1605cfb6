#pragma once

// Putting tasks into a player's task manager: storing a task of any kind, queueing a root, hanging a child
// under its parent, the build task with its haul, and where a task stands in its list. Nothing here records
// a committed change: the code that builds a tree records it once, whole, when it is complete.
//
// Which kind may go where is fixed by the compiler: fifteen kinds are stored (a `WalkTask` exists only for
// stored rows, which the loader stores on its own), twelve are roots (a `StockpileHaulTask` is queued by
// the stockpile code itself, the two hauls are children) and the two hauls are the only children.
//
// Threads: main thread only (checked): every caller runs in the command stage, the integrate stage or
// start-up, while the chunk groups are parked.

#include "definitions/logger.h"
#include "game/task/task_storage.h"
#include "game/object/type_info.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"

#include <concepts>

struct BuildTask;

template <class Kind>
concept Storable_Task_Kind = Task_Kind<Kind> && !std::same_as<Kind, WalkTask>;

template <class Kind>
concept Child_Task_Kind = std::same_as<Kind, BuildsiteHaulTask> || std::same_as<Kind, CraftHaulTask>;

template <class Kind>
concept Root_Task_Kind = Storable_Task_Kind<Kind> && !Child_Task_Kind<Kind> && !std::same_as<Kind, StockpileHaulTask>;

// Copies the value into the manager's storage and answers the stored task; null (nothing stored) when the
// storage refuses it (an id some player's storage holds already). Neither queues, links, logs nor publishes.
template <Storable_Task_Kind Kind>
Kind* task_add_to_storage(TaskManager* manager, const Kind& task) {
    require_off_group_threads("task store");
    if (!manager || !manager->tasks) return nullptr;
    if (!task_storage_add(manager->tasks, task)) return nullptr;
    return task_as<Kind>(task_storage_find(manager->tasks, family_base<Task>(task).id));
}

// Stores a copy of the value as a root (parent 0, QUEUED), appends its id to the queue and logs its create
// line; null, with nothing queued or logged, when the storage refuses it.
template <Root_Task_Kind Kind>
Kind* task_add_root(TaskManager* manager, const Kind& root) {
    Kind copy = root;
    copy.task.parent_id = 0;
    copy.task.state = TASK_STATE::QUEUED;
    Kind* stored = task_add_to_storage(manager, copy);
    if (!stored) return nullptr;
    task_queue_append(manager, stored->task.id);
    log(LOG_NONE, LOG_TOPIC_TASKS, "task.create root id=% type=% owner=% location=%", stored->task.id,
        type_display_name(stored->task.task_type), stored->task.owner_id, stored->task.location);
    return stored;
}

// Stores a copy of the value under the parent (QUEUED) and, when the parent is found in any player's
// storage, appends the child's id to its children and logs the create line. A child whose parent is
// missing stays stored, listed nowhere and logged nowhere; it is answered all the same. Null when the
// storage refuses it. A child never enters a queue.
template <Child_Task_Kind Kind>
Kind* task_add_child(TaskManager* manager, task_id parent_id, const Kind& child) {
    Kind copy = child;
    copy.task.parent_id = parent_id;
    copy.task.state = TASK_STATE::QUEUED;
    Kind* stored = task_add_to_storage(manager, copy);
    Task* parent = get_task(parent_id);
    if (stored && parent) {
        parent->children.push_back(stored->task.id);
        raise_task_work_generation_for(parent);
        log(LOG_NONE, LOG_TOPIC_TASKS, "task.create child id=% type=% parent=% owner=% location=%", stored->task.id,
            type_display_name(stored->task.task_type), parent_id, stored->task.owner_id, stored->task.location);
    }
    return stored;
}

// A new `BuildTask` root of the owner for the block at the tile, and with `needs_materials` one
// `BuildsiteHaulTask` under it (whose failure does not undo the root). The stored root, or null.
BuildTask* add_build_task(TaskManager* manager, world_tile location, block_id blockid, player_id owner_id,
                          bool needs_materials);

// A new `SowTask` root of the owner for the wheat field at the tile. The stored root, or null.
SowTask* add_sow_task(TaskManager* manager, world_tile location, block_id wheat, player_id owner_id);

// A new `BuildsiteHaulTask` under the build task, for its owner, tile and block; null for no build task.
BuildsiteHaulTask* add_buildsite_haul_task(TaskManager* manager, const BuildTask* build_task);

// Where the task stands in its list, as the database keeps it: for a child the position of its id in its
// parent's `children`, for a root the position in its manager's queue; 0 when the task, its parent or its
// manager cannot be found or the id is not listed (a root that left the queue when it was assigned).
s64 task_order_index(const Task* task);
