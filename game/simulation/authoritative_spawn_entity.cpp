#include "game/simulation/authoritative_spawn_entity.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_spawn.h"
#include "game/object/records/fobble.h"
#include "game/entity/fobble_names.h"
#include "game/player/authoritative_players.h"
#include "game/player/world_budgets.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "game/simulation/player_creature_limit.h"
#include "game/task/task_selection.h"

AuthoritativeCommandResult execute_authoritative_spawn_entity(const QueuedPlayerCommand& queued) {
    using enum AuthoritativeCommandError;
    auto failure = [&](AuthoritativeCommandError error) { return make_command_failure_result(queued, error); };
    const SpawnEntityCommand& args = queued.command.spawn_entity;

    if (queued.actor == 0) return failure(INVALID_ACTOR);
    if (!get_player(queued.actor)) return failure(MISSING_PLAYER);
    if (args.entity_type == ENTITY_TYPE::NONE) return failure(INVALID_COMMAND);
    const Chunk* chunk = get_chunk(args.tile);
    if (!chunk) return failure(MISSING_CHUNK);
    if (!is_chunk_ready(chunk)) return failure(CHUNK_NOT_READY);
    if (!is_traversable(args.tile)) return failure(POSITION_OCCUPIED);
    if (count_player_creatures(queued.actor) >= player_creature_limit) return failure(ENTITY_SPAWN_FAILED);
    // A Fobble draws on the Fobbles' budget, a cow or pig on the animals': those are kept for good, so they
    // must never take the workers' place.
    const WORLD_BUDGET budget = creature_budget_of(args.entity_type);
    const s64 by_address = count_address_creatures(player_creating_address(queued.actor), budget);
    const s64 in_world = count_owned_creatures(budget);
    const BUDGET_ROOM room = world_budget_room(budget, queued.actor, in_world, by_address, 1);
    if (room != BUDGET_ROOM::FREE) {
        note_world_budget_refusal(budget, queued.actor, room, room == BUDGET_ROOM::WORLD_FULL ? in_world : by_address);
        return failure(ENTITY_SPAWN_FAILED);
    }

    const EntitySpawnResult spawned =
        spawn_entity_by_type(args.entity_type, queued.actor, tile_to_world_center(args.tile));
    if (!spawned.ok) return failure(ENTITY_SPAWN_FAILED);
    Entity* creature = get_entity_raw(spawned.id);
    // The spawn has just stored it: missing now, the storages disagree, and there is nothing found to undo.
    if (!creature) return failure(ROLLBACK_FAILED);

    if (args.entity_type == ENTITY_TYPE::FOBBLE) {
        if (Fobble* fobble = get_fobble(spawned.id)) fobble->name = generate_fobble_name();
    }
    note_player_creature_spawned(queued.actor, budget);
    if (!record_entity_committed_change(creature, CommittedWorldOperation::CREATE))
        fatal_assertion("entity spawn publication failed id=% type=%", spawned.id, args.entity_type);
    // A new worker takes up the owner's queued work at once.
    if (args.entity_type == ENTITY_TYPE::FOBBLE) {
        if (Fobble* fobble = get_fobble(spawned.id)) fobble_seek_task(fobble);
    }
    return make_command_success_result(queued, spawned.id, 1);
}
