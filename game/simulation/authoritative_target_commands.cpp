/*
 * Turns one queued order to mine, cut or hunt into at most one new root task. The three executors
 * share a shape: `check_task_actor` yields the player, the executor resolves its own target, and
 * `assign_target` does the rest through two callbacks, one for the duplicate lookup and one for
 * the constructor. The checks come before the task is made, so a failing one returns with nothing
 * to undo.
 */
#include "game/simulation/authoritative_target_commands.h"

#include "game/object/records/block_kinds.h"
#include "game/chunk/chunk_geometry.h"
#include "game/entity/entity_lookups.h"
#include "game/entity/huntable.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_task_constructors.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/object/records/task_kinds.h"
#include "game/task/player_task_limit.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"

namespace {

using enum AuthoritativeCommandError;

// What every target command does once its target is chosen: refuse a duplicate, make the task, publish
// it and tell the workers. `is_duplicate` () and `create` () answer for the command's target.
template <class Is_Duplicate, class Create>
AuthoritativeCommandResult assign_target(const QueuedPlayerCommand& queued, Player* player, u64 target,
                                         AuthoritativeCommandError creation_error, Is_Duplicate&& is_duplicate,
                                         Create&& create) {
    // Asked before the room check: a player at the task bound who picks a target already taken
    // hears of the duplicate, not of a failed creation.
    if (is_duplicate()) return make_command_failure_result(queued, TARGET_ALREADY_ASSIGNED);
    // Room for one more task is asked before `create`, because a constructor whose storage refuses
    // the task has already spent a task id.
    if (!player_task_room(player, 1)) return make_command_failure_result(queued, creation_error);
    Task* task = create();
    if (!task) return make_command_failure_result(queued, creation_error);
    // The constructors record nothing themselves, so without this line the new tree would be
    // missing from the committed changes.
    record_task_tree_committed_change(task->id, CommittedWorldOperation::CREATE, 1);
    // Comes after the task is queued, so that a worker told of it has something to find.
    notify_idle_fobble_of_new_task(player);
    return make_command_success_result(queued, target, 1);
}

// The actor's player, or the first failing check of actor, player and task manager.
struct Actor_Check {
    // In what `check_task_actor` returns, non-null exactly when `error` is NONE; the executors
    // test the error alone and then use the pointer.
    Player* player = nullptr;
    AuthoritativeCommandError error = NONE;
};

// Each check guards the next: the manager is read only from a player that was found. The mine
// command's duplicate lookup relies on the manager being present.
Actor_Check check_task_actor(const QueuedPlayerCommand& queued) {
    if (queued.actor == 0) return {nullptr, INVALID_ACTOR};
    Player* player = get_player(queued.actor);
    if (!player) return {nullptr, MISSING_PLAYER};
    if (!player->task_manager) return {nullptr, MISSING_TASK_MANAGER};
    return {player, NONE};
}

// The ore and tree commands call this before looking for the block, so a chunk that is absent or
// not ready gets its own error instead of INVALID_RESOURCE_TARGET.
AuthoritativeCommandError check_tile_chunk(world_tile tile) {
    const Chunk* chunk = get_chunk(tile);
    if (!chunk) return MISSING_CHUNK;
    if (!is_chunk_ready(chunk)) return CHUNK_NOT_READY;
    return NONE;
}

// A resource block the command may aim at: standing (not destroyed), on the command's tile, not used up.
template <class Kind>
Kind* standing_resource(const BlockTargetCommand& args) {
    Kind* block = get_kind_from_chunk<Kind>(args.tile, args.block_id);
    // The tile picks the chunk and the id picks the block, so the two can disagree: an ore on (3,
    // 4) ordered with tile (3, 5) of the same chunk is found, then refused here.
    if (!block || block->block.pos != args.tile || block->block.health <= 0) return nullptr;
    return block;
}

}  // namespace

AuthoritativeCommandResult execute_authoritative_mine_ore_target(const QueuedPlayerCommand& queued) {
    const Actor_Check actor = check_task_actor(queued);
    if (actor.error != NONE) return make_command_failure_result(queued, actor.error);
    const BlockTargetCommand& args = queued.command.select_ore;
    if (const AuthoritativeCommandError error = check_tile_chunk(args.tile); error != NONE)
        return make_command_failure_result(queued, error);
    IronOre* ore = standing_resource<IronOre>(args);
    if (!ore) return make_command_failure_result(queued, INVALID_RESOURCE_TARGET);
    // Both lambdas run inside this call, so capturing `actor` and `ore` by reference is sound;
    // they must not be kept for later.
    return assign_target(
        queued, actor.player, ore->block.id, MINE_TASK_CREATION_FAILED,
        [&] { return find_active_mine_ore_task_of_manager(actor.player->task_manager, ore->block.id) != nullptr; },
        [&]() -> Task* {
            MineOreTask* task = create_authoritative_mine_ore_task(actor.player, ore);
            // Null has to stay null: `assign_target` reads it as a refused creation, so the
            // header's address is taken only from a real task.
            return task ? &task->task : nullptr;
        });
}

AuthoritativeCommandResult execute_authoritative_cut_tree_target(const QueuedPlayerCommand& queued) {
    const Actor_Check actor = check_task_actor(queued);
    if (actor.error != NONE) return make_command_failure_result(queued, actor.error);
    const BlockTargetCommand& args = queued.command.select_tree;
    if (const AuthoritativeCommandError error = check_tile_chunk(args.tile); error != NONE)
        return make_command_failure_result(queued, error);
    Tree* tree = standing_resource<Tree>(args);
    if (!tree) return make_command_failure_result(queued, INVALID_RESOURCE_TARGET);
    // The lookup gets the tree's id and no player: with player 1 already cutting tree 40, player
    // 2's order for tree 40 is refused.
    return assign_target(
        queued, actor.player, tree->block.id, WOODCUT_TASK_CREATION_FAILED,
        [&] { return find_active_woodcut_task_for_tree(tree->block.id) != nullptr; },
        [&]() -> Task* {
            WoodCutTask* task = create_authoritative_woodcut_task(actor.player, tree);
            return task ? &task->task : nullptr;
        });
}

AuthoritativeCommandResult execute_authoritative_hunt_target(const QueuedPlayerCommand& queued) {
    const Actor_Check actor = check_task_actor(queued);
    if (actor.error != NONE) return make_command_failure_result(queued, actor.error);
    Entity* prey = get_entity(queued.command.select_hunt_target.entity_id);
    // Stands between a failed lookup and the reads of `prey->p` and `prey->id` below.
    if (!is_huntable_entity(prey)) return make_command_failure_result(queued, INVALID_RESOURCE_TARGET);
    // The command carries only an entity id, so the tile comes from where the prey is now; that is
    // why the target is checked before the chunk here, the reverse of the ore and tree commands.
    if (const AuthoritativeCommandError error = check_tile_chunk(world_to_tile(prey->p)); error != NONE)
        return make_command_failure_result(queued, error);
    return assign_target(
        queued, actor.player, prey->id, HUNT_TASK_CREATION_FAILED,
        [&] { return find_active_hunt_task_for_target(prey->id) != nullptr; },
        [&]() -> Task* {
            HuntTask* task = create_authoritative_hunt_task(actor.player, prey);
            return task ? &task->task : nullptr;
        });
}
