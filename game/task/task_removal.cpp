#include "game/task/task_removal.h"

#include "definitions/logger.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/task_header.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"

#include <algorithm>

void task_unlink_from_parent(Task* task, entity_id fallback_fobble_id) {
    if (!task || task->parent_id == 0) return;
    if (on_group_thread()) require_shared_hold("task parent unlink");
    Task* parent = get_task(task->parent_id);
    if (parent && task_children_contain(parent, task->id)) {
        parent->children.erase(std::find(parent->children.begin(), parent->children.end(), task->id));
        const entity_id fobble = task->assigned_fobble_id != 0 ? task->assigned_fobble_id : fallback_fobble_id;
        if (!record_task_committed_change(parent, CommittedWorldOperation::UPDATE, fobble))
            fatal_assertion("task parent unlink publication failed parent=% child=%", parent->id, task->id);
        // A parent with one child fewer may have become its tree's next runnable task.
        raise_task_work_generation_for(parent);
    }
    task->parent_id = 0;
}

bool task_remove_from_storage(Task* task) {
    if (!task) return false;
    require_off_group_threads("task removal");
    TaskManager* manager = task_manager_for_task(task);
    if (!manager || !manager->tasks) return false;
    const task_id id = task->id;
    if (task_storage_find(manager->tasks, id) != task) return false;
    auto queued = std::find(manager->taskqueue.begin(), manager->taskqueue.end(), id);
    const bool was_queued = queued != manager->taskqueue.end();
    if (was_queued) manager->taskqueue.erase(queued);
    // A finished task that stood alone (out of the queue, in no tree) takes nothing from anyone's choice; any
    // other removal changes the queue or a tree, and the seeks look again.
    if (was_queued || task->parent_id != 0 || !task->children.empty()) raise_task_work_generation(manager);
    // The storage ends the record only when its slot is reused, so the children go now.
    std::vector<task_id>().swap(task->children);
    return remove_task_from_storage(manager->tasks, id);
}
