/*
 * Places a new player's Gold and Axe, records both, and marks the bundle as issued last, so that a
 * failed placement leaves the player open to another attempt.
 */
#include "game/simulation/authoritative_starting_bundle.h"

#include "definitions/logger.h"
#include "game/item/item_spawn.h"
#include "game/player/authoritative_players.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/task/task_manager.h"

namespace {

constexpr s64 STARTING_GOLD = 1000;

}  // namespace

bool issue_authoritative_starting_bundle(player_id id, world_tile tile) {
    Player* player = get_player(id);
    if (!player) return false;
    if (player->starting_bundle_issued) return true;

    const ItemSpawnResult gold = spawn_gold(id, tile, STARTING_GOLD);
    if (!gold.ok) return false;
    const ItemSpawnResult axe = spawn_axe(id, tile);
    if (!axe.ok) {
        // The Gold already exists but has not been recorded, so it can still be withdrawn. Left in
        // place, it would become 2000 Gold once a retry succeeded.
        if (!rollback_unpublished_item_spawn(gold, STARTING_GOLD))
            fatal_assertion("starting bundle Gold rollback failed player=% stack=%", id, gold.id);
        return false;
    }

    // Both are attempted before either result is looked at, so one refusal cannot hide the other's change.
    const bool gold_published = record_item_spawn_committed_change(gold);
    const bool axe_published = record_item_spawn_committed_change(axe);
    if (!gold_published || !axe_published)
        fatal_assertion("starting bundle publication failed player=% gold=% axe=%", id, gold.id, axe.id);

    // Set before the workers are told, and never on a path that returns false.
    player->starting_bundle_issued = true;
    notify_idle_fobble_of_new_task(player);
    return true;
}
