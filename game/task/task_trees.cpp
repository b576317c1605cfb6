/*
 * Builds construction and sowing tasks and finds a task's position in its list. Each builder fills
 * the header, tile and block before the add, because storage copies the record and files it under
 * its block at that moment.
 */
#include "game/task/task_trees.h"

#include "game/task/task_header.h"

#include <algorithm>

BuildsiteHaulTask* add_buildsite_haul_task(TaskManager* manager, const BuildTask* build_task) {
    if (!build_task) return nullptr;
    BuildsiteHaulTask haul{};
    init_task_header(&haul.task, manager, build_task->task.owner_id, build_task->task.id);
    haul.task.location = build_task->task.location;
    haul.blockid = build_task->blockid;
    return task_add_child(manager, build_task->task.id, haul);
}

BuildTask* add_build_task(TaskManager* manager, world_tile location, block_id blockid, player_id owner_id,
                          bool needs_materials) {
    BuildTask build{};
    init_task_header(&build.task, manager, owner_id, 0);
    build.task.location = location;
    build.blockid = blockid;
    BuildTask* root = task_add_root(manager, build);
    // The haul finds its parent by id, so the root must be stored first; `root` is the stored
    // task, not the local `build`.
    if (root && needs_materials) add_buildsite_haul_task(manager, root);
    return root;
}

SowTask* add_sow_task(TaskManager* manager, world_tile location, block_id wheat, player_id owner_id) {
    SowTask sow{};
    init_task_header(&sow.task, manager, owner_id, 0);
    sow.task.location = location;
    sow.wheatid = wheat;
    return task_add_root(manager, sow);
}

// Positions count from 0, so a third child answers 2. An answer of 0 may mean first or not found;
// callers cannot tell them apart.
s64 task_order_index(const Task* task) {
    if (!task) return 0;
    require_off_group_threads("task order index");
    const std::vector<task_id>* siblings = nullptr;
    if (task->parent_id != 0) {
        if (const Task* parent = get_task(task->parent_id)) siblings = &parent->children;
    } else if (const TaskManager* manager = task_manager_for_task(task)) {
        siblings = &manager->taskqueue;
    }
    if (!siblings) return 0;
    auto found = std::find(siblings->begin(), siblings->end(), task->id);
    return found == siblings->end() ? 0 : static_cast<s64>(found - siblings->begin());
}
