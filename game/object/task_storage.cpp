#include "game/object/task_storage.h"

#include "definitions/logger.h"

void log_refused_task_id(const Task& refused, const Task& stored) {
    log(LOG_ERROR, LOG_TOPIC_TASKS, "task.store refused duplicate id=% owner=% stored_owner=%", refused.id,
        refused.owner_id, stored.owner_id);
}

Task* task_storage_find(const TaskStorage* storage, task_id id) {
    auto found = storage->by_id.find(id);
    return found == storage->by_id.end() ? nullptr : found->second.task;
}

bool remove_task_from_storage(TaskStorage* storage, task_id id) {
    require_off_group_threads("task storage removal");
    auto found = storage->by_id.find(id);
    if (found == storage->by_id.end()) return false;
    const Task_Storage_Place place = found->second;
    storage->by_id.erase(found);
    place.free_slot(storage, place.bucket, place.slot);
    if (storage->count > 0) storage->count -= 1;
    return true;
}

void reset_task_storage(TaskStorage* storage) {
    require_off_group_threads("task storage reset");
    std::unordered_map<task_id, Task_Storage_Place>().swap(storage->by_id);
    kind_storage_reset(storage);
}
