#include "game/task/task_manager.h"

#include "game/chunk/thread_roles.h"

void init_task_manager(TaskManager* manager) {
    require_off_group_threads("task manager set-up");
    manager->tasks = new TaskStorage();
}

void deinit_task_manager(TaskManager* manager) {
    if (!manager) return;
    require_off_group_threads("task manager teardown");
    if (TaskStorage* storage = manager->tasks) {
        for_each_type(Task_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(storage), [](Kind& task) {
                std::vector<task_id>().swap(family_base<Task>(task).children);
            });
        });
        reset_task_storage(storage);
        delete storage;
        manager->tasks = nullptr;
    }
    std::vector<task_id>().swap(manager->taskqueue);
}

// Workers do not seek tasks yet (no worker has a task-seeking behaviour), so there is no idle worker to
// wake.
void notify_idle_fobble_of_new_task(Player*) {}

// No haul waits for items yet and workers do not seek tasks, so nothing waits to be woken.
void notify_idle_fobbles_of_available_item(const TypeInfo*) {}
