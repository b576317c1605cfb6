#pragma once

// Once a frame, right after the command queue is drained, every built idle workshop gives its first waiting
// order a craft task tree: a root `CraftTask` at the workshop, queued for the workshop's owner, with one
// `CraftHaulTask` child per recipe input the workshop does not hold in full, for the whole shortfall. The
// tree is published once, whole, and the owner's idle workers are told to seek.
//
// Threads: main thread, in the command stage, while the chunk groups are parked (checked); task ids come
// from the plain task id counter.

#include "game/object/records/workshop.h"
#include "game/object/records/task_kinds.h"

struct Player;
struct TaskManager;

// READY chunks in chunk-storage order, each one's workshops in block-storage order; a workshop destroyed,
// under construction or not IDLE is passed over. Its orders are walked from the first, skipping those not
// waiting, of kind NONE or MANY with an amount below 1; the first left is its candidate, and no later order
// is looked at this frame. A workshop whose owner is missing or has no task manager, or whose candidate
// gets no tree, is left for the frame. Otherwise the order turns INPROGRESS (CRAFT_ORDER UPDATE), the tree
// is published (TASK_TREE CREATE at revision 1) and the owner's idle workers seek. At most one tree per
// workshop and frame. Returns the trees created.
s64 schedule_authoritative_workshop_crafts();

// The stored root of a new tree for the order, or null: a null argument, no recipe for the order's item or
// one of another workshop type, the root refused by the storage, or a child refused (the tree is rolled
// back first; a failed rollback stops the process). Children are in recipe-row order; what other trees of
// the workshop are hauling does not count as held. Nothing is recorded; ids taken are not given back.
CraftTask* create_authoritative_craft_task_tree(Player* owner, Workshop* workshop, CraftOrder* order);

// Removes an unpublished tree: its children in order (each found in the storage, its own children list
// released), then the root from the queue and the storage. True when every removal succeeded; false for a
// null manager, storage or root.
bool rollback_authoritative_craft_task_tree(TaskManager* manager, Task* root);
