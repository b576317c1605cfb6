#pragma once

// The construction commands SPAWN_BED, SPAWN_WORKSHOP, SPAWN_WALL and SPAWN_EXCHANGE: a block of the actor's
// in its building state on a tile, with a root `BuildTask` for it and one `BuildsiteHaulTask` child that
// brings the materials. The four share one procedure that takes the kind's spawn and removal; every step
// after the block exists is undone when a later one fails, and nothing is recorded before all succeeded.
//
// Threads: main thread only, in the command stage, while the groups are parked.

#include "game/block/block_spawn.h"
#include "game/simulation/authoritative_command_result.h"

struct BuildTask;
struct Player;

// A kind's placement of the block the command asks for (owner the actor), and its undo of that placement:
// true when the block is gone.
using Construction_Spawn = BlockSpawnResult (*)(const QueuedPlayerCommand& queued);
using Construction_Removal = bool (*)(world_tile tile, block_id id);

// Checks, first failing first: actor 0 (INVALID_ACTOR), no player (MISSING_PLAYER), no task manager
// (MISSING_TASK_MANAGER), the tile's chunk not loaded (MISSING_CHUNK) or not READY (CHUNK_NOT_READY), no
// block may stand on the tile (POSITION_OCCUPIED), the spawn refused (BLOCK_SPAWN_FAILED), the new block not
// found (BLOCK_LOOKUP_FAILED once removed again), the tasks refused (their error once the block is removed
// again). A removal that fails answers ROLLBACK_FAILED and leaves the block. Success: the block's CREATE and
// the tree's CREATE at revision 1 are recorded, the player's idle workers are told, value the block's id,
// count 1.
AuthoritativeCommandResult execute_authoritative_construction(const QueuedPlayerCommand& queued, world_tile tile,
                                                              Construction_Spawn spawn, Construction_Removal removal);

AuthoritativeCommandResult execute_authoritative_place_bed(const QueuedPlayerCommand& queued);
// A workshop type of NONE, or one this server does not list, is refused (INVALID_WORKSHOP_TYPE) before any
// other check.
AuthoritativeCommandResult execute_authoritative_place_workshop(const QueuedPlayerCommand& queued);
AuthoritativeCommandResult execute_authoritative_place_wall(const QueuedPlayerCommand& queued);
AuthoritativeCommandResult execute_authoritative_place_exchange(const QueuedPlayerCommand& queued);

struct ConstructionTasks {
    BuildTask* root = nullptr;
    AuthoritativeCommandError error = AuthoritativeCommandError::NONE;
};

// The player's new `BuildTask` root for the block at the tile, queued last, with its `BuildsiteHaulTask`.
// No player or task manager: MISSING_TASK_MANAGER; no room in the player's task store for the two (its
// bound, game/task/player_task_limit.h) or the root refused: BUILD_TASK_CREATION_FAILED; the haul
// refused: the root leaves queue and storage again, HAUL_TASK_CREATION_FAILED, or, when it cannot leave,
// ROLLBACK_FAILED with the root still in place. Records nothing.
ConstructionTasks create_authoritative_construction_tasks(Player* player, world_tile tile, block_id block);
