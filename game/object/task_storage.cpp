#include "game/object/task_storage.h"

Task* task_storage_find(const TaskStorage* storage, task_id id) { return kind_storage_find(storage, id); }

bool remove_task_from_storage(TaskStorage* storage, task_id id) { return kind_storage_remove(storage, id); }

void reset_task_storage(TaskStorage* storage) { kind_storage_reset(storage); }
