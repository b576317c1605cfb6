#include "targets/server/adapters/world/player_bootstrap.h"

#include "definitions/logger.h"
#include "game/chunk/chunk_claims.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/square_ring.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/player/world_budgets.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/authoritative_starting_bundle.h"
#include "game/simulation/player_command.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/world/player_camera.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_starting_bundle_markers.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_accounts.h"

#include <algorithm>
#include <cstdlib>

namespace {

// The local tile a chunk's search starts from, and the last ring, which reaches the chunk's corners.
constexpr vec2l CHUNK_SEARCH_CENTRE{16, 16};
constexpr s64 CHUNK_SEARCH_RING_LIMIT = 16;

// Runs the blocking `read` on the main connection, inside the synchronous barrier `reason` while the
// connection is in pipeline mode; false when the barrier could not be opened (nothing read) or closed.
template <class Read>
bool read_in_main_barrier(std::string_view reason, Read&& read) {
    const bool barrier = main_db_backend.pipeline_active;
    if (barrier && !db_sync_barrier_begin(main_db_backend, reason)) return false;
    read();
    if (barrier && !db_sync_barrier_end(main_db_backend, reason)) return false;
    return true;
}

// The database's word on whether the account's start was ever given. False when the barrier failed; a
// failed read comes back with `read.ok` false.
bool read_starting_bundle_flag(std::string_view reason, player_id id, DbStartingBundleRead& read) {
    return read_in_main_barrier(reason, [&] { read = db_starting_bundle_issued(main_db_backend, id); });
}

}  // namespace

Spawn_Tile_Search find_traversable_tile_in_ready_chunk(chunk_key key) {
    Spawn_Tile_Search search;
    const Chunk* chunk = get_chunk(key);
    if (!chunk || !is_chunk_ready(chunk)) return search;
    for (s64 r = 0; r <= CHUNK_SEARCH_RING_LIMIT && !search.found; ++r) {
        walk_square_ring(CHUNK_SEARCH_CENTRE, r, [&](vec2l local) {
            if (local.x < 0 || local.y < 0 || local.x >= CHUNK_TILES || local.y >= CHUNK_TILES) return false;
            if (!is_traversable(chunk, local)) return false;
            search.found = true;
            search.tile = chunk_tile_to_world_tile(key, local);
            return true;
        });
    }
    return search;
}

Spawn_Tile_Search find_player_spawn_tile(player_id id) {
    const world_tile anchor(player_spawn_offset(static_cast<s64>(id)));
    Spawn_Tile_Search search;
    for (s64 r = 0; r <= PLAYER_SPAWN_RING_LIMIT && !search.found; ++r) {
        walk_square_ring(anchor, r, [&](vec2l cell) {
            const world_tile tile(cell);
            const Chunk* chunk = get_chunk(tile);
            if (!chunk || !is_chunk_ready(chunk) || !is_traversable(tile)) return false;
            search.found = true;
            search.tile = tile;
            return true;
        });
    }
    if (!search.found) search.tile = anchor;
    return search;
}

Spawn_Tile_Search find_starter_spawn_tile_near_home(player_id, chunk_key home) {
    Spawn_Tile_Search search = find_traversable_tile_in_ready_chunk(home);
    if (search.found) return search;
    // The home chunk is only looked at: its generation was queued with the starter state.
    for (s64 r = 1; r <= STARTER_CHUNK_RING_LIMIT; ++r) {
        bool ring_had_unready_chunk = false;
        walk_square_ring(home, r, [&](vec2l cell) {
            const chunk_key key(cell);
            // Creates the chunk and queues its generation when it is new.
            const Chunk* chunk = ensure_server_chunk_generation(key, 0, false);
            if (!chunk || !is_chunk_ready(chunk)) {
                ring_had_unready_chunk = true;
                return false;
            }
            search = find_traversable_tile_in_ready_chunk(key);
            return search.found;
        });
        if (search.found) return search;
        // A nearer chunk may yet hold a tile: the search is repeated once the ring's chunks are ready.
        if (ring_had_unready_chunk) return Spawn_Tile_Search{};
    }
    return Spawn_Tile_Search{};
}

bool ensure_player_home_claim_and_starter_state(player_id id) {
    HomeChunkClaimResult claim;
    if (!read_in_main_barrier(HOME_CHUNK_CLAIM_BARRIER, [&] { claim = allocate_home_chunk_claim(id); })) return false;
    if (!claim.ok) return false;
    queue_starter_state_if_needed(id, claim.claim.key);
    return true;
}

void queue_starter_state_if_needed(player_id id, chunk_key home) {
    std::vector<PendingStarterState>& states = server_runtime_state.pending_starter_states;
    auto queued = std::find_if(states.begin(), states.end(), [&](const PendingStarterState& state) { return state.player_id == id; });
    if (queued != states.end()) {
        // A new login asks the database again and searches again: the entry resumes with its Fobble.
        queued->start_flag_read = false;
        queued->search_waiting = false;
        queued->waiting_logged = false;
        ensure_server_chunk_generation(queued->home_chunk, id, true);
        return;
    }
    PendingStarterState state;
    state.player_id = id;
    state.home_chunk = home;
    states.push_back(state);
    // The player waits for the home chunk; a READY one is queued as a snapshot at once.
    ensure_server_chunk_generation(home, id, true);
}

bool issue_starter_state_if_possible(PendingStarterState& state) {
    const player_id id = state.player_id;
    // This run gave the start already (a relogin while the marker write is still owed): the database
    // would still say no, and asking it again would make a second Fobble.
    if (const Player* player = get_player(id); player && player->starting_bundle_issued) return true;

    if (!state.start_flag_read) {
        DbStartingBundleRead read;
        if (!read_starting_bundle_flag(STARTER_STATE_READ_BARRIER, id, read)) return false;
        if (!read.ok) {
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "Starter state check failed for player %: %", id, read.error);
            return false;
        }
        if (read.issued) {
            if (Player* player = get_player(id)) player->starting_bundle_issued = true;
            return true;
        }
        // Nothing else gives this account its start while the entry exists: once per login is enough.
        state.start_flag_read = true;
    }

    // The Fobble an earlier attempt made is reused while it lives: a retry after a failed bundle must not
    // leave the player a second one.
    world_tile tile = state.fobble_tile;
    if (state.fobble_id == 0 || !get_entity(state.fobble_id)) {
        const Spawn_Tile_Search search = find_starter_spawn_tile_near_home(id, state.home_chunk);
        if (!search.found) {
            state.search_waiting = true;
            if (!state.waiting_logged) {
                state.waiting_logged = true;
                log(LOG_NONE, LOG_TOPIC_CONTENT, "Start of player % is waiting: no walkable tile ready near home chunk % yet.", id,
                    state.home_chunk);
            }
            return false;
        }
        QueuedPlayerCommand spawn;
        spawn.actor = id;
        spawn.command = make_spawn_entity_command(ENTITY_TYPE::FOBBLE, search.tile);
        // The account was let in with room for it in its address's share (see the login).
        World_Made_Scope world_made;
        const AuthoritativeCommandResult result = execute_authoritative_game_command(spawn);
        if (!result.ok) {
            log(LOG_ERROR, LOG_TOPIC_CONTENT, "Starter Fobble spawn failed for player % at %: %", id, search.tile, result.error);
            return false;
        }
        state.fobble_id = result.value;
        state.fobble_tile = search.tile;
        tile = search.tile;
    }

    if (!issue_starting_bundle_if_needed(id, tile)) return false;
    const world_pos camera = tile_to_world_center(tile);
    // A refused camera write is the camera hook's to report; the start is given either way.
    save_player_camera_position(id, camera);
    if (ENetPeer* peer = server_player_session_peer(id)) Camera_Position_Snapshot_Event::send(peer, camera);
    return true;
}

void note_starter_chunk_changed(chunk_key key) {
    if (server_runtime_state.pending_starter_states.empty()) return;
    server_runtime_state.starter_chunks_changed.push_back(key);
}

bool starter_state_due(const PendingStarterState& state) {
    const Player* player = get_player(state.player_id);
    if (!player || !player->logged_in) return false;
    return !state.search_waiting;
}

void process_pending_starter_states() {
    std::vector<PendingStarterState>& states = server_runtime_state.pending_starter_states;
    std::vector<chunk_key>& changed = server_runtime_state.starter_chunks_changed;
    // A search that found nothing is repeated once something within its reach changed.
    for (PendingStarterState& state : states) {
        if (!state.search_waiting) continue;
        state.search_waiting = std::none_of(changed.begin(), changed.end(), [&](chunk_key key) {
            return std::max(std::abs(key.x - state.home_chunk.x), std::abs(key.y - state.home_chunk.y)) <= STARTER_CHUNK_RING_LIMIT;
        });
    }
    changed.clear();
    std::size_t i = 0;
    while (i < states.size()) {
        if (!starter_state_due(states[i]) || !issue_starter_state_if_possible(states[i])) {
            i += 1;
            continue;
        }
        // The last entry takes the finished one's place and is tried there in this same pass.
        states[i] = states.back();
        states.pop_back();
    }
}

bool issue_starting_bundle_if_needed(player_id id, world_tile tile) {
    Player* player = get_player(id);
    if (!player) return false;
    if (player->starting_bundle_issued) return true;

    DbStartingBundleRead read;
    if (!read_starting_bundle_flag(STARTING_BUNDLE_READ_BARRIER, id, read)) return false;
    if (!read.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Starting bundle check failed for player %: %", id, read.error);
        return false;
    }
    // The lookup again: nothing between here and there adds players, but the pointer is not kept across
    // the database wait on principle.
    player = get_player(id);
    if (!player) return false;
    if (read.issued) {
        player->starting_bundle_issued = true;
        return true;
    }
    if (!issue_authoritative_starting_bundle(id, tile)) {
        log(LOG_ERROR, LOG_TOPIC_ITEMS, "Starting bundle in-memory commit failed for player % at %", id, tile);
        return false;
    }
    // With the pipeline on, the marker waits for the frame's flush: written there, it goes in the same
    // batch as the Fobble and the stacks of this start (their marks are taken by the same frame's flush),
    // so one transaction stores all of it or none of it. Written now, the barrier of another start could
    // commit it ahead of them, and a kill in between would leave the account marked and empty for good.
    if (main_db_backend.pipeline_active) {
        queue_starting_bundle_marker_retry(id);
        return true;
    }
    DbResult marked = db_mark_starting_bundle_issued(main_db_backend, id);
    if (!marked.ok) {
        log(LOG_WARNING, LOG_TOPIC_DATABASE, "Starting bundle issuance marker failed for player %: %", id, marked.error);
        queue_starting_bundle_marker_retry(id);
    }
    return true;
}

s64 flush_pending_starting_bundle_markers() {
    // With the pipeline on, the frame flush writes the markers after the frame's rows, in their batch.
    if (main_db_backend.pipeline_active && !main_db_backend.frame_flush_active) return 0;
    return db_write_starting_bundle_markers(main_db_backend);
}
