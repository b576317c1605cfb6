#include "targets/server/adapters/network/player_login.h"

#include "definitions/logger.h"
#include "game/task/default_timetable.h"
#include "targets/server/adapters/world/player_camera.h"
#include "engine/platform/clock.h"
#include "engine/wire/wire_rule.h"
#include "game/chunk/chunk_claims.h"
#include "game/chunk/chunk_geometry.h"
#include "game/player/authoritative_players.h"
#include "game/player/user_name.h"
#include "game/player/world_budgets.h"
#include "game/simulation/player_creature_limit.h"
#include "game/stockpile/stockpile_table.h"
#include "game/task/player_task_limit.h"
#include "game/task/task_manager.h"
#include "game/task/task_lookup.h"
#include "game/task/task_storage.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/replication/initial_state.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/world/player_bootstrap.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/world/player_timetable_port.h"
#include "targets/server/adapters/world/world_clock_hooks.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/adapters/network/account_creation_limit.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/user_name_refusals.h"

#include <string>

u64 logged_in_player_count = 0;

namespace {

constexpr f32 CHUNK_WORLD_SIZE = static_cast<f32>(CHUNK_TILES * TILE_SIZE);

void reply_refused(ENetPeer* peer, LOGIN_RESULT result) { send_login_reply(peer, result, 0, vec2{0, 0}); }

// Every OK is followed by the world clock.
void reply_ok(ENetPeer* peer, const Player& player) {
    send_login_reply(peer, LOGIN_RESULT::OK, player.id, player_login_camera_position(&player));
    send_world_clock_snapshot(peer);
}

void give_login_record(ENetPeer* peer, player_id id) { peer->data = new Peer_Login_Record{id}; }

// The full login of a player that no live peer holds: binding, count, flag, home chunk and starter state,
// the state that belongs to no chunk, the reply and the announcement, in that order.
void log_in_fully(Player& player, ENetPeer* peer) {
    const player_id id = player.id;
    give_login_record(peer, id);
    // Never refused: the world-owner account, the one id the table cannot bind, never gets this far.
    bind_server_player_session(id, peer);
    logged_in_player_count += 1;
    player.logged_in = true;
    // Without a home the login still completes; the reply then carries the saved camera or (0, 0).
    if (!ensure_player_home_claim_and_starter_state(id)) {
        log(LOG_ERROR, LOG_TOPIC_CONTENT, "Login: failed to ensure home chunk claim for player %.", id);
    }

    send_init_players(peer);
    send_init_player_contracts(peer, id);
    send_init_stockpiles(peer);
    // Everybody's task trees, in the players table's order; a player without a task has none to send.
    for (player_id holder : players_holding_tasks()) send_init_tasks(*get_player(holder), peer);
    // The lookup again: nothing above adds a player, but the reply is built from the stored one.
    reply_ok(peer, *get_player(id));
    Player_Login_Event::broadcast(id);
}

}  // namespace

world_pos chunk_key_to_world_pos(chunk_key key) {
    const s64 size = CHUNK_TILES * TILE_SIZE;
    return world_pos{static_cast<f32>(key.x * size), static_cast<f32>(key.y * size)};
}

vec2 player_login_camera_position(const Player* player) {
    if (!player) return vec2{0, 0};
    // A camera stored before positions outside the world were refused sends the player home instead.
    if (player->saved_camera_pos_set && camera_position_in_world(player->saved_camera_pos)) return player->saved_camera_pos;
    auto claim = home_chunk_claims_by_owner.find(player->id);
    if (claim == home_chunk_claims_by_owner.end()) return vec2{0, 0};
    const world_pos corner = chunk_key_to_world_pos(claim->second.key);
    return vec2{corner.x + CHUNK_WORLD_SIZE / 2, corner.y + CHUNK_WORLD_SIZE / 2};
}

Player* register_new_player(player_id id, std::string_view username) {
    Player player;
    init_player_defaults(&player);
    player.id = id;
    player.username = std::string(username);
    player.colour = vec3{1.0f, 1.0f, 1.0f};
    initialize_player_timetable(&player);
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Registered new player id=% username='%' colour=%", player.id, player.username,
        player.colour);
    player.task_manager = new TaskManager();
    init_task_manager(player.task_manager);
    authoritative_players[id] = std::move(player);
    Player* stored = get_player(id);
    if (!player_timetable_persist_authoritative(stored)) queue_player_timetable_persistence_retry(id);
    return stored;
}

void handle_login_request(Packet& reader, ENetPeer* peer) {
    std::string name;
    packet_read(reader, name);
    if (server_packet_failed(reader, peer, PACKET_TYPE::LOGIN_REQUEST)) return;

    Player* player = get_player(std::string_view(name));
    // The world-owner account owns what no player owns; the session table cannot bind its id, so it is
    // refused before anything about the peer changes.
    if (player && player->id == 0) {
        reply_refused(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT);
        return;
    }
    // A peer that holds a login gets its answer before any account is made: a logged-in client sending
    // name after name would otherwise create an account for each.
    if (peer->data) {
        const player_id held = static_cast<const Peer_Login_Record*>(peer->data)->id;
        if (!player || player->id != held) {
            reply_refused(peer, LOGIN_RESULT::ALREADY_AUTHENTICATED);
            return;
        }
        reply_ok(peer, *player);
        return;
    }
    if (!player) {
        // Only a name without an account is held to the rule: stored accounts and the seeded ones log in
        // under the names they have.
        if (!user_name_usable(name)) {
            note_user_name_refused(peer->address.host, client_address_text(peer), name, clock_seconds());
            reply_refused(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT);
            return;
        }
        if (!account_creation_allowed(peer->address.host, client_address_text(peer), name, clock_seconds())) {
            reply_refused(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT);
            return;
        }
        if (!new_account_room(peer->address.host, count_address_creatures(peer->address.host, WORLD_BUDGET::FOBBLES), client_address_text(peer), name)) {
            reply_refused(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT);
            return;
        }
        DbCreateUser created = db_create_user(main_db_backend, name, peer->address.host);
        if (!created.ok) {
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "Login: could not create account '%': %", name, created.error);
            reply_refused(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT);
            return;
        }
        player = register_new_player(created.id, name);
        tie_account_to_address(player, peer->address.host);
        log(LOG_NONE, LOG_TOPIC_DATABASE, "Created account '%' (id=%).", name, created.id);
    }
    // A new account is never the world owner's (its id is taken by the schema's own row).
    if (player->id == 0) {
        reply_refused(peer, LOGIN_RESULT::UNKNOWN_ACCOUNT);
        return;
    }

    ENetPeer* bound = server_player_session_peer(player->id);
    if (player->logged_in && bound == peer) {
        give_login_record(peer, player->id);
        reply_ok(peer, *player);
        return;
    }
    if (player->logged_in && bound) {
        reply_refused(peer, LOGIN_RESULT::ALREADY_LOGGED_IN);
        return;
    }
    log_in_fully(*player, peer);
}

void handle_logout_request(ENetPeer* peer) {
    if (!peer->data) {
        log("player disconnected before logging in");
        return;
    }
    const player_id id = static_cast<const Peer_Login_Record*>(peer->data)->id;
    Player* player = get_player(id);
    free_peer_login_record(peer);
    const bool unbound = unbind_server_player_session(id, peer);
    if (!player) return;
    if (!unbound) {
        log(LOG_NONE, LOG_TOPIC_NETWORK, "Ignoring disconnect from stale peer for %.", player->username);
        return;
    }
    log("% disconnected.", player->username);
    player->logged_in = false;
    if (logged_in_player_count > 0) logged_in_player_count -= 1;
    remove_player_chunk_subscriptions(id);
    server_remove_exchange_subscriptions_for_player(id);
    Player_Logout_Event::broadcast(id);
}

s64 full_login_message_estimate() {
    // A task deep in a tree goes out once more for each task above it; the budget needs the size, not the count.
    return static_cast<s64>(authoritative_players.size() + authoritative_stockpiles.size()) + world_task_count;
}

void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id id, vec2 camera) {
    Packet packet;
    packet_write(packet, PACKET_TYPE::LOGIN_REPLY);
    packet_write(packet, result);
    if (result == LOGIN_RESULT::OK) {
        packet_write(packet, id);
        packet_write(packet, camera.x);
        packet_write(packet, camera.y);
    }
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Sending login reply: result=% player_id=% camera=%", result, id, camera);
    server_send_packet(peer, &packet, 0);
}

void free_peer_login_record(ENetPeer* peer) {
    if (!peer || !peer->data) return;
    delete static_cast<Peer_Login_Record*>(peer->data);
    peer->data = nullptr;
}
