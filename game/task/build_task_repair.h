#pragma once

// Bringing blocks under construction and their tasks back into agreement when a chunk comes back. Blocks
// and tasks are stored apart (tasks are read once at start-up, a chunk's blocks when it is hydrated), so a
// building block may come back finished in all but its flag, without its build task, with two of them,
// with a haul its build task does not list, or with a haul nothing needs any more. Every decision is
// logged with the Tasks topic; the changes reach replication and persistence through the committed
// changes they record (a cancelled haul through its cancellation).
//
// A wheat field is finished by sowing, not by building: building one would finish it without setting it
// growing. A field still to be sown is left to its `SowTask` (one is made when it has none, and a build task
// of the field is cancelled), and a field found finished but never set growing is set growing.
//
// Threads: main thread only (checked), in the integrate stage while the chunk groups are parked.

#include "game/object/ids.h"
#include "game/object/records/task_kinds.h"

struct Block;
struct Chunk;
struct TaskManager;

// Repairs every block of the chunk that is not DESTROYED, kinds in code order, storage order within a
// kind, and logs one summary line when any was repaired. The number repaired; 0 for null.
s64 repair_build_tasks_for_chunk(Chunk* chunk);

// One block: a BUILDING block with an owner that is finished in all but its flag is completed (a wheat
// field then grows); otherwise it gets its one active `BuildTask` (created when missing, the owner's idle
// workers told) and, while it needs material, one active haul under it; hauls no longer needed are
// cancelled. A wheat field gets its active `SowTask` instead (created when missing, its active build tasks
// cancelled), and an owned finished field with no growth state is set GROWING. True when the block or its
// tasks changed; a created tree is published once as a CREATE with revision 1.
bool repair_build_task_for_block(Block* block);

// The build task's active haul: its first matching listed child (further ones logged as duplicates), else
// the first matching haul of the manager that names it as parent without being listed, which is appended to
// its children and published as an UPDATE of the parent. Null when none.
BuildsiteHaulTask* find_or_relink_active_buildsite_haul_task(TaskManager* manager, BuildTask* build);

// Cancels every active haul of the build task, listed or naming it as parent, with "build materials already
// delivered"; the build task stays. The number cancelled.
s64 cancel_redundant_buildsite_haul_tasks(TaskManager* manager, BuildTask* build);
