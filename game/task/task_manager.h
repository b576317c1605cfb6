#pragma once

// A player's task manager, owned by the player: the player's tasks of every kind, roots and children, in a
// storage of its own on the heap, and the queue of the player's root tasks in queue order.

#include "game/task/task_storage.h"

#include <atomic>
#include <vector>

struct Player;
struct TypeInfo;

struct TaskManager {
    std::vector<task_id> taskqueue;  // appended to only through `task_queue_append`
    TaskStorage* tasks = nullptr;  // owned; present from init_task_manager to deinit_task_manager
    // Raised by every change that can make a leaf of the player's queue takeable for some fobble (a root
    // queued, re-queued or paused, a task's state or tree changing, a deferral cleared, a retry slot taken
    // from another fobble, a removal). A fobble whose last walk of the queue found nothing keeps the value it
    // saw, and while it is unchanged (and nothing else the walk depended on moved) it need not walk again.
    // Written under the shared-state hold or while the groups are parked; read before the hold is taken.
    std::atomic<u64> work_generation{0};
};

// Gives the manager a new, empty task storage; the queue is left as it is.
void init_task_manager(TaskManager* manager);

// Tears the manager down without publishing or persisting anything: releases every stored task's children,
// then the storage and the queue. The caller then releases the manager.
void deinit_task_manager(TaskManager* manager);

// Tears every player's task manager down and empties the players table (world reset and shutdown).
void deinit_authoritative_players();

// Appends a root's id to the back of the queue and raises the manager's `work_generation`: every append
// goes through here. Nothing for no manager.
void task_queue_append(TaskManager* manager, task_id id);

// Raises `work_generation`; nothing for no manager.
void raise_task_work_generation(TaskManager* manager);
// The same for the manager that holds the task.
void raise_task_work_generation_for(const Task* task);

// Every idle worker of the player without a task looks for one in the player's queue: the groups in the
// order of the active list, each group's fobbles in storage order, each seeing the queue as the earlier
// seeks left it. The wake-up is gathered rather than run when asked on a group thread (it runs after the
// groups' step, `run_gathered_wakeups`) or on the main thread while a `Gathered_Wakeups` lives (it runs when
// the last one ends): however many times a player's fobbles are woken meanwhile, each seeks once, in the same
// order. Elsewhere it runs at once. Called outside the shared-state hold (checked), since seeks search paths.
void notify_idle_fobble_of_new_task(Player* player);
// The same for every player of the table, in the table's order. Main thread only (checked).
void notify_idle_fobbles_of_every_player();

// While one lives (on the main thread, nested or not), the wake-ups asked there are gathered; the outermost
// runs them when it ends. A command drain lives in one, so that a frame's commands cost each woken fobble
// one seek.
class Gathered_Wakeups {
public:
    Gathered_Wakeups();
    ~Gathered_Wakeups();
    Gathered_Wakeups(const Gathered_Wakeups&) = delete;
    Gathered_Wakeups& operator=(const Gathered_Wakeups&) = delete;
};

// Runs the wake-ups gathered so far, on the main thread and the groups': one pass over the fobbles of the
// active groups in list and storage order, every idle fobble without a task whose owner was woken seeking
// once. Off the group threads, outside the hold (both checked); after the groups' step.
void run_gathered_wakeups();

// A stack of the kind became available: the queued haul leaves that wait for that kind (a build-site haul
// for `Log`, a craft haul for its item kind) without a found stack lose their deferral, and the owners
// whose leaves did are woken as above, players in table order. Outside the shared-state hold (checked).
void notify_idle_fobbles_of_available_item(const TypeInfo* item_type);

// Puts `notify_idle_fobbles_of_available_item` into the resource blocks' hooks (game/block/resource_blocks.h),
// so that a felled tree's logs wake the fobbles waiting for them: once at start-up, before the groups step.
void install_item_announcement_hook();
