#pragma once

// How a free fobble finds work: it walks its owner's queue of root tasks front to back and takes the first
// leaf it can reach and equip for. A leaf it cannot take now waits on time only: a 1.0 s retry slot for a
// fobble without a chunk route to it, a 10.0 s retry slot after that fobble's walk to it failed or while
// its owner's material lies out of that fobble's reach, and a 10.0 s deferral for everyone while its
// material is missing; a leaf whose REQUIRED tool is missing is tried again at every seek. The queue rotates: a root that just gave work, or waits for material, goes to
// the back.
//
// Threads: the seek runs on the main thread and on a group thread for a fobble of that group (checked). It
// walks the queue inside the shared-state hold, where the chunk route is a lookup of the chunks' component
// labels (game/navigation/chunk_components.h), and lets go of it around each search of paths (the walk to the
// work, the owned-tool and material searches: they check that the hold is not held); back in the hold
// it checks that the root at its place and its leaf are still the ones it tested, else it gives back a tool
// reserved meanwhile and tests that place again. It assigns inside the hold. So the seek is called outside
// the hold (checked). The other procedures here take the hold themselves when the caller does not hold it.

#include "game/object/records/task.h"

struct Fobble;

inline constexpr f64 TASK_ROUTE_RETRY_SECONDS = 1.0;
inline constexpr f64 TASK_MATERIAL_DEFERRAL_SECONDS = 10.0;
// More than this many tiles from the fobble, a tree is not worth walking to for wood.
inline constexpr f64 WOODCUT_TASK_TILE_RANGE = 128.0;

// The next runnable task of the tree under the task: depth first in child order, an unfinished child
// blocking its later siblings and its parent; the task itself when all its children are done and it is
// QUEUED. Null for null and for a finished task. Missing children are skipped.
Task* get_next_subtask(Task* task);
Task* get_next_subtask(task_id id);

// An `EatTask` or `SleepTask`: given only by the timetable, never by a seek.
bool task_is_personal(const Task* task);

// Whether a slot names the fobble with a `retry_at` later than now.
bool task_retry_blocks_fobble(const Task* task, entity_id fobble_id, f64 now);

// Writes the fobble's slot: its own slot renewed, else the first empty one, else the one with the
// earliest `retry_at` (the first on a tie). Taking a slot from another fobble whose time has not passed
// opens the task to that fobble again, so it raises the owner's work generation.
void record_task_assignment_retry(Task* task, entity_id fobble_id, f64 now, f64 delay);

// `next_assignment_attempt_time` = now + 10.0.
void defer_task_assignment(Task* task, f64 now);

// Whether a route over generated chunks joins the chunk under the fobble to the chunk of the task's
// location; false for null. A lookup, no search: callable inside the hold.
bool task_has_generated_chunk_route(const Task* task, const Fobble* fobble);

// Looks for work for the fobble and assigns at most one task. A DESTROYED fobble takes no work. A walk that
// found nothing is not repeated while the owner's work generation, the fobble's position and the time of
// the earliest deferral or slot it met stand, unless that walk met a REQUIRED-tool refusal.
void fobble_seek_task(Fobble* fobble);

// How many seeks were asked for since start-up (every call for a live fobble, whether it walks or not), for
// tests and benchmarks. A relaxed count.
s64 task_seeks_asked();

// QUEUED to ASSIGNED: takes the task out of its owner's queue, names the fobble on both and records both.
// False for null, a task not QUEUED, a DESTROYED fobble and a personal task of another fobble.
bool task_assign(Task* task, Fobble* fobble);

// Whether seeks may skip a walk whose outcome cannot have changed; on by default. Tests turn it off to
// compare against the plain walk.
extern bool task_seek_shortcut_enabled;
