/*
 * Turns four placement commands into a block plus its build and haul tasks through one shared
 * procedure. Each place function hands over the command's tile, a small spawn adapter and the
 * matching removal function. The checks run while nothing has changed yet; then come the spawn,
 * the lookup of the new block and the task pair. From the spawn on, a failing step has to take the
 * block away before it answers, and the recording waits until no step can refuse any more.
 */
#include "game/simulation/authoritative_construction.h"

#include "game/block/placed_blocks.h"
#include "game/block/workshop_placement.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/economy/exchange_market.h"
#include "game/object/listed_values.h"
#include "game/player/authoritative_players.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/player_task_limit.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "game/task/task_trees.h"

// spawn and removal must belong to the same block kind, because the removal is given the position
// and id that the spawn returned.
AuthoritativeCommandResult execute_authoritative_construction(const QueuedPlayerCommand& queued, world_tile tile,
                                                              Construction_Spawn spawn, Construction_Removal removal) {
    using enum AuthoritativeCommandError;
    auto failure = [&](AuthoritativeCommandError error) { return make_command_failure_result(queued, error); };

    if (queued.actor == 0) return failure(INVALID_ACTOR);
    Player* player = get_player(queued.actor);
    if (!player) return failure(MISSING_PLAYER);
    if (!player->task_manager) return failure(MISSING_TASK_MANAGER);
    const Chunk* chunk = get_chunk(tile);
    if (!chunk) return failure(MISSING_CHUNK);
    if (!is_chunk_ready(chunk)) return failure(CHUNK_NOT_READY);
    if (!can_place_block_at(chunk, tile)) return failure(POSITION_OCCUPIED);

    // The returns above need no undo; from here on each failure must also remove the block.
    const BlockSpawnResult spawned = spawn(queued);
    if (!spawned.ok) return failure(BLOCK_SPAWN_FAILED);
    // The later steps use the position and id the spawn reported, not the command's tile. The
    // pointer is needed for the record at the end.
    Block* block = get_block_from_chunk(spawned.pos, spawned.id);
    // The removal runs while the error is being chosen: when it returns true the answer is
    // BLOCK_LOOKUP_FAILED, when false ROLLBACK_FAILED.
    if (!block) return failure(removal(spawned.pos, spawned.id) ? BLOCK_LOOKUP_FAILED : ROLLBACK_FAILED);

    const ConstructionTasks tasks = create_authoritative_construction_tasks(player, spawned.pos, spawned.id);
    // The task step has already tried to undo its own root, so only the block is left to remove.
    // If that step itself answered ROLLBACK_FAILED, the error stays so even when the block goes.
    if (tasks.error != NONE) return failure(removal(spawned.pos, spawned.id) ? tasks.error : ROLLBACK_FAILED);

    // Only now that every step stands is anything published, so a refusal leaves no journal entry behind.
    record_block_committed_change(block, CommittedWorldOperation::CREATE);
    // An error of NONE comes only with a root, so the pointer needs no test here.
    record_task_tree_committed_change(tasks.root->task.id, CommittedWorldOperation::CREATE, 1);
    notify_idle_fobble_of_new_task(player);
    return make_command_success_result(queued, spawned.id, 1);
}

ConstructionTasks create_authoritative_construction_tasks(Player* player, world_tile tile, block_id block) {
    using enum AuthoritativeCommandError;
    // The construction command has checked both already; the test serves other callers of this
    // function.
    if (!player || !player->task_manager) return {nullptr, MISSING_TASK_MANAGER};
    // The root and its haul, or neither: a build task without its haul would wait for ever.
    if (!player_task_room(player, 2)) return {nullptr, BUILD_TASK_CREATION_FAILED};
    TaskManager* manager = player->task_manager;
    BuildTask build{};
    // The last argument is the parent's task id; 0 makes this a root.
    init_task_header(&build.task, manager, player->id, 0);
    build.task.location = tile;
    build.blockid = block;
    BuildTask* root = task_add_root(manager, build);
    // From here the stored task behind root counts, not the local build, which was only the
    // template for it.
    if (!root) return {nullptr, BUILD_TASK_CREATION_FAILED};
    if (add_buildsite_haul_task(manager, root)) return {root, NONE};
    // A build task without its haul would wait for materials nobody brings: the root goes again.
    if (task_remove_from_storage(&root->task)) return {nullptr, HAUL_TASK_CREATION_FAILED};
    // This is the one failure that returns a root together with an error, so callers must test
    // error and not the pointer.
    return {root, ROLLBACK_FAILED};
}

namespace {

// The spawn adapters give the kinds' differing spawn calls one signature. Each reads its own
// kind's arguments and passes the actor as the owner.
BlockSpawnResult spawn_authoritative_bed(const QueuedPlayerCommand& queued) {
    return spawn_bed(queued.actor, queued.command.spawn_bed.tile);
}

BlockSpawnResult spawn_authoritative_workshop(const QueuedPlayerCommand& queued) {
    // The workshop is the one kind that needs more than a tile: its type goes to the spawn as
    // well.
    const SpawnWorkshopCommand& args = queued.command.spawn_workshop;
    return spawn_workshop(queued.actor, args.tile, args.workshop_type);
}

BlockSpawnResult spawn_authoritative_wall(const QueuedPlayerCommand& queued) {
    return spawn_wall(queued.actor, queued.command.spawn_wall.tile);
}

BlockSpawnResult spawn_authoritative_exchange(const QueuedPlayerCommand& queued) {
    return spawn_exchange(queued.actor, queued.command.spawn_exchange.tile);
}

}  // namespace

AuthoritativeCommandResult execute_authoritative_place_bed(const QueuedPlayerCommand& queued) {
    return execute_authoritative_construction(queued, queued.command.spawn_bed.tile, spawn_authoritative_bed,
                                              remove_bed_from_world);
}

AuthoritativeCommandResult execute_authoritative_place_workshop(const QueuedPlayerCommand& queued) {
    // A type this server does not list is no workshop it can build, staff or store: its row would be
    // written with a type no load reads back. It is refused as NONE is.
    const WORKSHOP_TYPE type = queued.command.spawn_workshop.workshop_type;
    // Tested ahead of the shared checks, so a command with actor 0 and type NONE answers
    // INVALID_WORKSHOP_TYPE, not INVALID_ACTOR.
    if (type == WORKSHOP_TYPE::NONE || !enum_value_listed(type))
        return make_command_failure_result(queued, AuthoritativeCommandError::INVALID_WORKSHOP_TYPE);
    return execute_authoritative_construction(queued, queued.command.spawn_workshop.tile, spawn_authoritative_workshop,
                                              remove_workshop_from_world);
}

AuthoritativeCommandResult execute_authoritative_place_wall(const QueuedPlayerCommand& queued) {
    return execute_authoritative_construction(queued, queued.command.spawn_wall.tile, spawn_authoritative_wall,
                                              remove_wall_from_world);
}

AuthoritativeCommandResult execute_authoritative_place_exchange(const QueuedPlayerCommand& queued) {
    return execute_authoritative_construction(queued, queued.command.spawn_exchange.tile, spawn_authoritative_exchange,
                                              remove_exchange_from_world);
}
