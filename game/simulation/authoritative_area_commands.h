#pragma once

// The area commands: SPAWN_WHEATS sows wheat on every free grass tile of a rectangle, GATHER sends the
// actor's workers to every ripe bush in it, REAP_WHEATS to every ripe wheat field, one root task per tile.
//
// The three share one walk: the corners in any order give the same rectangle, rows from the lowest y up,
// each row from the lowest x; a tile that cannot take a task is skipped; each task's tree (and a new
// wheat's block) is recorded as it is made. Checks before the walk, first failing first: actor 0
// (INVALID_ACTOR), no player (MISSING_PLAYER), no task manager (MISSING_TASK_MANAGER), corners in two
// chunks or more than 1 024 tiles (INVALID_AREA), the chunk not loaded (MISSING_CHUNK) or not READY
// (CHUNK_NOT_READY). After it: with a task made, the actor's idle workers are told once, value the first
// target in walk order that got a task (a block id, never a task's), count the tasks; with none, the
// kind's creation error when a creation failed, else NO_VALID_TARGETS. A wheat that was placed but got no
// task is removed again; when that removal fails the walk ends at once with ROLLBACK_FAILED, the earlier
// tiles' wheat and tasks kept (and recorded) and no worker told.
//
// A tile that would take the actor's task store past its bound (game/task/player_task_limit.h) is a failed
// creation, found before a wheat is placed: a walk that reaches the bound midway keeps the tasks made up to
// it and succeeds with their count; one at the bound from its first suitable tile answers the creation error.
//
// Threads: main thread only, in the command stage, while the groups are parked: the other players' tasks
// and the blocks have no other writer meanwhile.

#include "game/simulation/authoritative_command_result.h"

AuthoritativeCommandResult execute_authoritative_sow_wheat_area(const QueuedPlayerCommand& queued);
// A bush counts when it is GROWN and no player has an active gather task for it.
AuthoritativeCommandResult execute_authoritative_gather_berry_area(const QueuedPlayerCommand& queued);
// A wheat counts when it is GROWN, neither BUILDING nor DESTROYED, and no player has an active reap task
// for it.
AuthoritativeCommandResult execute_authoritative_reap_wheat_area(const QueuedPlayerCommand& queued);
