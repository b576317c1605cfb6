/*
 * Turns the requests of a logged-in player into game commands. Most handlers pass their arguments
 * on as received, next to the caller's id, and leave judging them to the game. The Fobble spawn,
 * the chunk subscription and the camera do more: they act on a refusal at once, and
 * note_client_refusal decides whether it gets a log line. All of them reach the player through
 * rpc_caller, so they can run only inside an Rpc_Caller_Scope.
 */
#include "targets/server/adapters/network/rpc_gameplay_handlers.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "targets/server/adapters/network/chunk_creation_budget.h"
#include "targets/server/adapters/network/client_limits.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/chunk_geometry.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_submit.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/network/fobble_spawn_requests.h"
#include "targets/server/adapters/world/player_bootstrap.h"
#include "targets/server/adapters/world/player_camera.h"

namespace {

// The acting player comes from the installed caller and not from the request, so no handler here
// takes a player id as an argument.
player_id actor() { return rpc_caller().id; }

// A command's "queued" line is written for the first ones of its kind in an interval; a client sending
// thousands gets them summed up, as its refusals are.
bool queued_line_wanted(PlayerCommandKind kind) { return note_client_command_queued(rpc_caller().peer, kind, clock_seconds()); }

}  // namespace

// The command is submitted whether or not its line is written. The line says that it was queued,
// not that it will succeed: the tile has not been judged here.
void rpc_spawn_bed(world_tile tile) {
    submit_spawn_bed(actor(), tile);
    if (queued_line_wanted(PlayerCommandKind::SPAWN_BED))
        log("[Server SpawnBed] authenticated and queued: owner=%, tile=%", actor(), tile);
}

void rpc_spawn_workshop(world_tile tile, WORKSHOP_TYPE type) {
    // The type may be a value outside its list, as the argument reader lets those through.
    submit_spawn_workshop(actor(), tile, type);
    // The kind must match the command submitted above, because the lines are counted by kind; a
    // wrong one would use up the lines of another command.
    if (queued_line_wanted(PlayerCommandKind::SPAWN_WORKSHOP))
        log("[Server SpawnWorkshop] authenticated and queued: owner=%, tile=%, type=%", actor(), tile, type);
}

void rpc_spawn_wall(world_tile tile) {
    submit_spawn_wall(actor(), tile);
    if (queued_line_wanted(PlayerCommandKind::SPAWN_WALL))
        log("[Server SpawnWall] authenticated and queued: owner=%, tile=%", actor(), tile);
}

void rpc_spawn_exchange(world_tile tile) {
    submit_spawn_exchange(actor(), tile);
    if (queued_line_wanted(PlayerCommandKind::SPAWN_EXCHANGE))
        log("[Server SpawnExchange] authenticated and queued: owner=%, tile=%", actor(), tile);
}

// The corners are neither ordered nor limited here, so start may lie past end on either axis. The
// same holds for the other area requests below.
void rpc_spawn_wheats(world_tile start, world_tile end) {
    submit_spawn_wheats(actor(), start, end);
    if (queued_line_wanted(PlayerCommandKind::SPAWN_WHEATS))
        log("[Server SpawnWheats] authenticated and queued: owner=%, start=%, end=%", actor(), start, end);
}

void rpc_gather(world_tile start, world_tile end) {
    submit_gather(actor(), start, end);
    if (queued_line_wanted(PlayerCommandKind::GATHER))
        log(LOG_NONE, LOG_TOPIC_TASKS, "GATHER_BERRY_AREA queued: player=% start=% end=%", actor(), start, end);
}

void rpc_reap_wheats(world_tile start, world_tile end) {
    submit_reap_wheats(actor(), start, end);
    if (queued_line_wanted(PlayerCommandKind::REAP_WHEATS))
        log(LOG_NONE, LOG_TOPIC_TASKS, "REAP_WHEAT_AREA queued: player=% start=% end=%", actor(), start, end);
}

// Tile and id both come from the client, and nothing here makes sure that they belong together.
void rpc_select_tree(world_tile tile, block_id tree) {
    submit_select_tree(actor(), tile, tree);
    if (queued_line_wanted(PlayerCommandKind::SELECT_TREE))
        log(LOG_NONE, LOG_TOPIC_TASKS, "CUT_TREE_TARGET queued: player=% tree=% pos=%", actor(), tree, tile);
}

void rpc_select_ore(world_tile tile, block_id ore) {
    submit_select_ore(actor(), tile, ore);
    if (queued_line_wanted(PlayerCommandKind::SELECT_ORE))
        log(LOG_NONE, LOG_TOPIC_TASKS, "MINE_ORE_TARGET queued: player=% ore=% pos=%", actor(), ore, tile);
}

void rpc_select_hunt_target(entity_id target) {
    submit_select_hunt_target(actor(), target);
    if (queued_line_wanted(PlayerCommandKind::SELECT_HUNT_TARGET))
        log(LOG_NONE, LOG_TOPIC_TASKS, "HUNT_TARGET queued: player=% target=%", actor(), target);
}

void rpc_spawn_stockpile(world_tile start, world_tile end) { submit_spawn_stockpile(actor(), start, end); }

// The item arrives as a descriptor, which is Empty for code 0 or a code past the last item kind.
// The amount is signed and may be zero or negative at this point.
void rpc_craft_order(block_id workshop_id, world_tile workshop_tile, CRAFT_ORDER_TYPE type, Rpc_Item_Kind item, s32 amount) {
    submit_craft_order(actor(), workshop_id, workshop_tile, type, item.type, amount);
}

void rpc_remove_craft_order(block_id workshop_id, world_tile workshop_tile, craftorder_id order) {
    submit_remove_craft_order(actor(), workshop_id, workshop_tile, order);
}

void rpc_spawn_entity(ENTITY_TYPE type, world_tile tile) { submit_spawn_entity(actor(), type, tile); }

// Unlike the other spawns, this one learns its result at once: whether a command was queued and on
// which tile. That tile can differ from the cursor, so the steps after a success use
// submitted.spawn.
void rpc_spawn_fobble(world_tile cursor) {
    const player_id id = actor();
    const Fobble_Spawn_Submit submitted = submit_spawn_fobble(id, cursor);
    if (!submitted.queued) {
        // Returning here skips only the log line; the spawn is refused either way and no starting
        // bundle is issued.
        if (!note_client_refusal(rpc_caller().peer, CLIENT_REFUSAL::FOBBLE_SPAWN, clock_seconds())) return;
        // The search went round the player's anchor, not the cursor: the line names where it looked.
        const world_tile anchor(player_spawn_offset(static_cast<s64>(id)));
        log(LOG_WARNING, LOG_TOPIC_CONTENT,
            "[Server SpawnFobble] cursor tile % invalid and no generated traversable spawn tile near % for player %", cursor, anchor, id);
        return;
    }
    const world_tile spawn = submitted.spawn;
    log("[Server SpawnFobble] request: player=%, cursor=%, spawn=%, chunk=%, world_center=%", id, cursor, spawn,
        world_tile_to_chunk_key(spawn), tile_to_world_center(spawn));
    // Given once per account: later Fobbles find it given and bring nothing.
    issue_starting_bundle_if_needed(id, spawn);
}

bool chunk_subscription_key_in_range(chunk_key key) {
    // Both ends are exclusive: with a limit of 100, keys from -99 to 99 pass, while -100 and 100
    // are refused. Comparing against both bounds avoids negating the key, which would overflow for
    // the lowest s64.
    auto in_range = [](s64 v) { return v > -CHUNK_SUBSCRIPTION_KEY_LIMIT && v < CHUNK_SUBSCRIPTION_KEY_LIMIT; };
    return in_range(key.x) && in_range(key.y);
}

// Both refusals come before the subscription is added, so a refused request leaves nothing to
// undo.
void rpc_subscribe_chunk(chunk_key key) {
    player_id id = actor();
    if (!chunk_subscription_key_in_range(key)) {
        if (note_client_refusal(rpc_caller().peer, CLIENT_REFUSAL::FAR_SUBSCRIPTION, clock_seconds()))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Ignoring subscription of player % to chunk %: the key lies outside the world.", id, key);
        return;
    }
    // A chunk not loaded yet is made by this subscription and stays for the run: it counts against the
    // shares of the player and of its address, and is refused beyond either (without a subscription).
    const bool loaded = get_chunk(key) != nullptr;
    const ENetPeer* peer = rpc_caller().peer;
    // The address text is fetched only for a chunk not loaded yet; for a loaded one neither the
    // check nor the count below uses the creator. A missing peer counts as host 0.
    const Chunk_Creator creator{id, peer ? peer->address.host : 0, loaded ? std::string_view() : client_address_text(peer)};
    // A loaded chunk skips the check, so a player whose share is used up can still subscribe to
    // it.
    if (!loaded && !chunk_creation_allowed(creator, key, clock_seconds())) return;
    add_chunk_subscription(id, key);
    const Chunk* chunk = ensure_server_chunk_generation(key, id, true);
    // The flag holds the state from before the chunk was ensured. Calling get_chunk again here
    // could find the new chunk, and its creation would go uncounted. A null result is not counted.
    if (!loaded && chunk) count_chunk_created_by(creator);
}

// The key is passed on unchecked, so it may name a chunk the player never subscribed to.
void rpc_unsubscribe_chunk(chunk_key key) { remove_chunk_subscription(actor(), key); }

void rpc_save_camera_position(vec2 position) {
    // A camera nowhere in the world would be stored and handed back at the next login, where the client
    // would look at nothing (or at a NaN).
    if (!camera_position_in_world(position)) {
        // The save is skipped whether or not this line is written, so a refused camera does not
        // replace the one saved before.
        if (note_client_refusal(rpc_caller().peer, CLIENT_REFUSAL::CAMERA_OUTSIDE_WORLD, clock_seconds()))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Ignoring camera of player % at (%, %): it lies outside the world.", actor(), position.x,
                position.y);
        return;
    }
    save_player_camera_position(actor(), position);
}
