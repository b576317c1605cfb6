#include "game/object/task_storage.h"

#include "definitions/logger.h"

void log_refused_task_id(const Task& refused, const Task& stored) {
    log(LOG_ERROR, LOG_TOPIC_TASKS, "task.store refused duplicate id=% owner=% stored_owner=%", refused.id,
        refused.owner_id, stored.owner_id);
}

Task* task_storage_find(const TaskStorage* storage, task_id id) {
    return task_id_index_find(&storage->by_id, id);
}

bool remove_task_from_storage(TaskStorage* storage, task_id id) {
    require_off_group_threads("task storage removal");
    Task_Storage_Place place;
    if (!task_id_index_erase(&storage->by_id, id, &place)) return false;
    place.free_slot(storage, place.bucket, place.slot);
    if (storage->count > 0) storage->count -= 1;
    return true;
}

void reset_task_storage(TaskStorage* storage) {
    require_off_group_threads("task storage reset");
    task_id_index_clear(&storage->by_id);
    kind_storage_reset(storage);
}
