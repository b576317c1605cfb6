#pragma once

// A player's task manager, owned by the player: the player's tasks of every kind, roots and children, in a
// storage of its own on the heap, and the queue of the player's root tasks in queue order.

#include "game/object/task_storage.h"

#include <vector>

struct Player;
struct TypeInfo;

struct TaskManager {
    std::vector<task_id> taskqueue;
    TaskStorage* tasks = nullptr;  // owned; present from init_task_manager to deinit_task_manager
};

// Gives the manager a new, empty task storage; the queue is left as it is.
void init_task_manager(TaskManager* manager);

// Tears the manager down without publishing or persisting anything: releases every stored task's children,
// then the storage and the queue. The caller then releases the manager.
void deinit_task_manager(TaskManager* manager);

// Every idle worker of the player without a task looks for one in the player's queue.
void notify_idle_fobble_of_new_task(Player* player);

// Items of the kind came to lie free in the world (a felled tree's logs): the hauls of every player that
// wait for that kind stop waiting and idle workers look for work. Called inside the caller's shared-state
// hold, from the group thread that placed the items or the main thread.
void notify_idle_fobbles_of_available_item(const TypeInfo* item_type);
