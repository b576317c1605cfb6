#include "game/object/task_storage.h"

#include "definitions/logger.h"

namespace {

// Every task storage's tasks by id (see the note at the top of the header).
Task_Id_Index task_ids;

}  // namespace

void log_refused_task_id(const Task& refused, const Task& stored) {
    log(LOG_ERROR, LOG_TOPIC_TASKS, "task.store refused duplicate id=% owner=% stored_owner=%", refused.id,
        refused.owner_id, stored.owner_id);
}

Task_Id_Entry find_task_in_any_storage(task_id id) { return task_id_index_find_entry(&task_ids, id); }

void index_stored_task(task_id id, const Task_Storage_Place& place) {
    // The add has just found the id free, and nothing ran in between.
    if (!task_id_index_insert(&task_ids, id, place)) fatal_assertion("task id % indexed twice", id);
}

Task* task_storage_find(const TaskStorage* storage, task_id id) {
    const Task_Id_Entry entry = task_id_index_find_entry(&task_ids, id);
    return entry.storage == storage ? entry.task : nullptr;
}

bool remove_task_from_storage(TaskStorage* storage, task_id id) {
    require_off_group_threads("task storage removal");
    if (!storage || task_id_index_find_entry(&task_ids, id).storage != storage) return false;
    Task_Storage_Place place;
    task_id_index_erase(&task_ids, id, &place);
    place.free_slot(storage, place.bucket, place.slot);
    if (storage->count > 0) storage->count -= 1;
    return true;
}

void reset_task_storage(TaskStorage* storage) {
    require_off_group_threads("task storage reset");
    for_each_type(Task_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(storage), [&](Kind& task) {
            const task_id id = family_base<Task>(task).id;
            if (task_id_index_find_entry(&task_ids, id).storage == storage) task_id_index_erase(&task_ids, id, nullptr);
        });
    });
    // The last storage emptied gives the index's memory back.
    if (task_ids.size == 0) task_id_index_clear(&task_ids);
    kind_storage_reset(storage);
}
