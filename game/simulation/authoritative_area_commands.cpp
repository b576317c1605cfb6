/*
 * Three commands turn a rectangle of tiles into root tasks through one shared template walk. Each
 * public function hands that walk its rectangle, the error for failed creations and a lambda that
 * judges a single tile. The lambda makes the task and answers with a Tile_Outcome; the walk alone
 * records changes, counts, tells idle workers and builds the result. Gathering and reaping also
 * keep a set of already covered targets that lives for one command.
 */
#include "game/simulation/authoritative_area_commands.h"

#include "game/object/records/block_kinds.h"
#include "game/block/placed_blocks.h"
#include "game/chunk/chunk_claims.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_task_constructors.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/object/records/task_kinds.h"
#include "game/task/player_task_limit.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"

#include <algorithm>
#include <unordered_set>

namespace {

using enum AuthoritativeCommandError;

// What became of one tile of the walk.
struct Tile_Outcome {
    // SKIPPED and CREATION_FAILED let the walk go on, ROLLBACK_FAILED ends it. Only CREATED
    // carries the fields below, and its task must not be null, since the walk reads the task's id.
    enum Kind : u8 { SKIPPED, CREATED, CREATION_FAILED, ROLLBACK_FAILED } kind = SKIPPED;
    block_id target = 0;        // the block that got the task
    Task* task = nullptr;       // the new root
    // Stays null for gathering and reaping, whose block already stood there, so the walk records
    // no block creation for them.
    Block* new_block = nullptr;  // a block the tile's step placed, published with the task
};

Tile_Outcome skipped() { return {}; }

// The shared rule of the three commands; `visit` (player, chunk, tile) decides one tile.
template <class Visit>
AuthoritativeCommandResult execute_area_command(const QueuedPlayerCommand& queued, const AreaCommand& area,
                                                AuthoritativeCommandError creation_error, Visit&& visit) {
    auto failure = [&](AuthoritativeCommandError error) { return make_command_failure_result(queued, error); };
    if (queued.actor == 0) return failure(INVALID_ACTOR);
    Player* player = get_player(queued.actor);
    if (!player) return failure(MISSING_PLAYER);
    // The lambdas and the closing notification use the player without testing again, so these
    // checks must stay ahead of the walk.
    if (!player->task_manager) return failure(MISSING_TASK_MANAGER);
    // Same chunk first: only then are the corners close enough for the tile count not to overflow.
    if (!area_command_allowed(area.start, area.end)) return failure(INVALID_AREA);
    // Minimum and maximum are taken per axis, so mixed corners work too: start (5, 9) and end (2,
    // 12) give low (2, 9) and high (5, 12), 16 tiles.
    const world_tile low{std::min(area.start.x, area.end.x), std::min(area.start.y, area.end.y)};
    const world_tile high{std::max(area.start.x, area.end.x), std::max(area.start.y, area.end.y)};
    Chunk* chunk = get_chunk(low);
    if (!chunk) return failure(MISSING_CHUNK);
    if (!is_chunk_ready(chunk)) return failure(CHUNK_NOT_READY);

    u64 count = 0;
    // 0 means that no tile has got a task yet.
    block_id first = 0;
    bool creation_failed = false;
    // Both bounds are inclusive: equal corners still visit one tile.
    for (s64 y = low.y; y <= high.y; ++y) {
        for (s64 x = low.x; x <= high.x; ++x) {
            const Tile_Outcome outcome = visit(player, chunk, world_tile{x, y});
            switch (outcome.kind) {
            case Tile_Outcome::SKIPPED: break;
            case Tile_Outcome::CREATION_FAILED: creation_failed = true; break;
            // The tiles before keep their work, recorded already; nobody is told of it.
            case Tile_Outcome::ROLLBACK_FAILED: return failure(ROLLBACK_FAILED);
            case Tile_Outcome::CREATED:
                // The new block is recorded ahead of the task tree that targets it.
                if (outcome.new_block) record_block_committed_change(outcome.new_block, CommittedWorldOperation::CREATE);
                record_task_tree_committed_change(outcome.task->id, CommittedWorldOperation::CREATE, 1);
                if (first == 0) first = outcome.target;
                count += 1;
                break;
            }
        }
    }
    if (count > 0) {
        notify_idle_fobble_of_new_task(player);
        return make_command_success_result(queued, first, count);
    }
    // One failed creation outweighs any number of skipped tiles: nine skipped and one failed
    // answer `creation_error`, ten skipped answer NO_VALID_TARGETS.
    return failure(creation_failed ? creation_error : NO_VALID_TARGETS);
}

// Both unfinished flags are joined in one mask, so either of them rules the wheat out even when it
// is GROWN; other state bits are ignored.
bool wheat_is_ripe(const Wheat& wheat) {
    const u8 state = static_cast<u8>(wheat.block.state);
    const u8 unfinished = static_cast<u8>(BLOCK_STATE::DESTROYED) | static_cast<u8>(BLOCK_STATE::BUILDING);
    return (state & unfinished) == 0 && wheat.wheatstate == WHEAT_STATE::GROWN;
}

}  // namespace

AuthoritativeCommandResult execute_authoritative_sow_wheat_area(const QueuedPlayerCommand& queued) {
    return execute_area_command(
        queued, queued.command.spawn_wheats, SOW_TASK_CREATION_FAILED,
        [&](Player* player, Chunk* chunk, world_tile tile) {
            if (!can_place_block_at(chunk, tile)) return skipped();
            // Without room for its task no field is placed, only to be taken away again.
            if (!player_task_room(player, 1)) return Tile_Outcome{Tile_Outcome::CREATION_FAILED};
            // From here on the tile holds a wheat, so each later exit without a task has to remove
            // it first.
            const BlockSpawnResult spawned = spawn_wheat(queued.actor, tile);
            // A refused spawn counts as a skip, so an area where every spawn is refused answers
            // NO_VALID_TARGETS and not the creation error.
            if (!spawned.ok) return skipped();
            Wheat* wheat = get_kind_from_chunk<Wheat>(tile, spawned.id);
            // The spawn reported success but the wheat cannot be looked up, so it is removed by
            // tile and id; only a failed removal stops the walk.
            if (!wheat) return remove_wheat_from_world(tile, spawned.id) ? skipped() : Tile_Outcome{Tile_Outcome::ROLLBACK_FAILED};
            SowTask* task = create_authoritative_sow_task(player, tile, spawned.id);
            if (!task) {
                // A wheat field nobody is to sow would stand BUILDING for ever.
                if (!remove_wheat_from_world(tile, spawned.id)) return Tile_Outcome{Tile_Outcome::ROLLBACK_FAILED};
                return Tile_Outcome{Tile_Outcome::CREATION_FAILED};
            }
            return Tile_Outcome{Tile_Outcome::CREATED, spawned.id, &task->task, &wheat->block};
        });
}

AuthoritativeCommandResult execute_authoritative_gather_berry_area(const QueuedPlayerCommand& queued) {
    // Every player's covered bushes, gathered once: the same answers as a scan of all gather tasks per
    // tile, at the cost of one scan.
    std::unordered_set<block_id> covered;
    // A flag of its own is needed because a scan that finds no tasks leaves the set empty; testing
    // for emptiness would repeat the scan at every ripe bush.
    bool collected = false;
    return execute_area_command(
        queued, queued.command.gather, GATHER_TASK_CREATION_FAILED, [&](Player* player, Chunk*, world_tile tile) {
            Bush* bush = get_kind_from_pos<Bush>(tile);
            if (!bush || bush->bushstate != BUSH_STATE::GROWN) return skipped();
            if (!collected) {
                covered = active_gather_task_bushes();
                collected = true;
            }
            if (covered.contains(bush->block.id)) return skipped();
            // Tested after the covered check, so a full task store facing only covered bushes
            // answers NO_VALID_TARGETS, not a creation failure.
            if (!player_task_room(player, 1)) return Tile_Outcome{Tile_Outcome::CREATION_FAILED};
            GatherTask* task = create_authoritative_gather_task(player, bush);
            if (!task) return Tile_Outcome{Tile_Outcome::CREATION_FAILED};
            return Tile_Outcome{Tile_Outcome::CREATED, bush->block.id, &task->task};
        });
}

AuthoritativeCommandResult execute_authoritative_reap_wheat_area(const QueuedPlayerCommand& queued) {
    std::unordered_set<block_id> covered;
    bool collected = false;
    return execute_area_command(
        queued, queued.command.reap_wheats, REAP_TASK_CREATION_FAILED, [&](Player* player, Chunk*, world_tile tile) {
            Wheat* wheat = get_kind_from_pos<Wheat>(tile);
            if (!wheat || !wheat_is_ripe(*wheat)) return skipped();
            // The scan waits for the first ripe wheat, so an area without one never pays for it.
            if (!collected) {
                covered = active_reap_task_wheats();
                collected = true;
            }
            if (covered.contains(wheat->block.id)) return skipped();
            if (!player_task_room(player, 1)) return Tile_Outcome{Tile_Outcome::CREATION_FAILED};
            ReapTask* task = create_authoritative_reap_task(player, wheat);
            if (!task) return Tile_Outcome{Tile_Outcome::CREATION_FAILED};
            return Tile_Outcome{Tile_Outcome::CREATED, wheat->block.id, &task->task};
        });
}
