#pragma once

// The target commands: SELECT_ORE, SELECT_TREE and SELECT_HUNT_TARGET aim the actor's workers at one iron
// ore, tree or prey with one new root task. Each checks, first failing first: actor 0 (INVALID_ACTOR), no
// player (MISSING_PLAYER), no task manager (MISSING_TASK_MANAGER); then the target and its chunk; then an
// active task of the kind already on the target (TARGET_ALREADY_ASSIGNED); then the task's creation (the
// kind's creation error, also for an actor whose task store is at its bound, game/task/player_task_limit.h). Success records the tree's CREATE at revision 1, tells the actor's idle workers,
// and answers value the target's id (not the task's), count 1. A refusal changes nothing.
//
// Threads: main thread only, in the command stage, while the groups are parked: the other players' tasks
// have no other writer meanwhile.

#include "game/simulation/authoritative_command_result.h"

// The tile's chunk not loaded (MISSING_CHUNK) or not READY (CHUNK_NOT_READY), looked at before the ore; no
// ore of that id in that chunk, a destroyed one, one on another tile or one mined out (health 0 or less):
// INVALID_RESOURCE_TARGET. Only the actor's own mine tasks count as duplicates: two players may mine one ore.
AuthoritativeCommandResult execute_authoritative_mine_ore_target(const QueuedPlayerCommand& queued);
// As the ore, for a tree; any player's woodcut task counts as a duplicate.
AuthoritativeCommandResult execute_authoritative_cut_tree_target(const QueuedPlayerCommand& queued);
// The prey is looked at first, live (not through the frame's creature view): none, a destroyed one or one
// that is no wild living cow or pig gives INVALID_RESOURCE_TARGET; then the chunk of the tile it stands on
// (its position rounded down) not loaded (MISSING_CHUNK) or not READY (CHUNK_NOT_READY); any player's hunt
// task counts as a duplicate.
AuthoritativeCommandResult execute_authoritative_hunt_target(const QueuedPlayerCommand& queued);
