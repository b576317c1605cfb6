#pragma once

// Ending a fobble's hold on a task without finishing the task: the release that completion, failure,
// re-queueing and cancellation end with, and the pause a timetable change asks for.
//
// Threads: the release runs on the thread of its caller. A fobble of another group is not touched from a
// group thread: it is sent RELEASE_TASK (and SEEK_WORK when it is to seek), which its own group applies
// after the groups finish. A release that seeks is called outside the shared-state hold (checked by the
// seek). The pause is main-thread only (checked): it frees a fobble's behaviour tree, which otherwise only
// that fobble's group touches.

#include "game/object/records/task.h"

struct Fobble;

// What a pause does to the running fobble's behaviour tree, which the behaviour trees own
// (`install_behaviour_release_hook` in game/behaviour/fobble_behaviour.h fills it): the tree is freed and
// `behaviour` cleared. Filled once at start-up by the game's installer (`install_game_rules`,
// game/behaviour/game_rules.h); read by the main thread. A pause of a fobble that has a tree
// stops the process while the hook is empty: the stopped task's tree would otherwise run on.
struct TaskReleaseHooks {
    void (*free_fobble_behaviour)(Fobble* fobble) = nullptr;
};
extern TaskReleaseHooks task_release_hooks;

// Releases the fobble (the id given, or the task's `assigned_fobble_id` for 0): what it carries goes to
// the ground under it one stack at a time (its held tool stays), it becomes IDLE without a task, then seeks
// when asked and is recorded when asked. The task is not touched. Nothing for no fobble.
void task_clear_fobble_assignment(Task* task, entity_id fobble_id, bool seek_again, bool publish);

// The release itself on a fobble of the running thread's group: cargo down, IDLE, no task; no seek, no
// record. What the RELEASE_TASK rule runs.
void release_fobble_from_task(Fobble* fobble);

// What the fobble carries besides its held tool goes to the ground under it, one stack at a time, in one
// shared-state hold; a stack the ground refuses stays carried. The number of stacks put down. A fobble of
// the running thread's group; nothing for null.
s64 put_down_fobble_cargo(Fobble* fobble);

// Whether a timetable change may stop the task now: not a craft under way at a CRAFTING workshop, not an
// exchange deposit or withdrawal, not a haul whose load is on its way. True for null.
bool task_can_pause_for_schedule_transition(const Task* task);

// Stops the task where it stands for the fobble running it: the fobble's tree is freed and its path
// emptied, the task gives back its claims and is QUEUED again without deferral (a root at the back of the
// queue, once), and the fobble is released without seeking and recorded. False, with nothing changed,
// for null or a task that cannot be paused.
bool task_pause_for_schedule_transition(Task* task, entity_id fobble_id);
