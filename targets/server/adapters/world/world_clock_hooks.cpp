/*
 * Advances the world clock and decides when its time goes to the players and to the database. Two
 * timestamps in the shared runtime state are compared with `elapsed_seconds`, and the function
 * that does the work restarts its own. A broadcast or write called directly therefore also
 * postpones the next periodic one.
 */
#include "targets/server/adapters/world/world_clock_hooks.h"

#include "definitions/logger.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/replication/server_events.h"
#include "targets/server/database/connection/main_database.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_world_clock.h"
#include "targets/server/runtime_state.h"

bool persist_world_clock() {
    Server_Runtime_State& state = server_runtime_state;
    if (!server_database_connected()) return false;
    DbResult written = db_upsert_world_clock(main_db_backend, state.clock.elapsed_game_seconds);
    if (!written.ok) {
        // The time of the last write stays, so the next frame tries again.
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "World-clock persistence failed: %", written.error);
        return false;
    }
    state.last_world_clock_persist = state.elapsed_seconds;
    return true;
}

void broadcast_world_clock_snapshot() {
    Server_Runtime_State& state = server_runtime_state;
    World_Clock_Snapshot_Event::broadcast(state.clock.elapsed_game_seconds, state.clock.rate);
    // Counted from the actual broadcast, so lateness is not caught up: one sent at 10.02 makes the
    // next due at 20.02.
    state.last_world_clock_broadcast = state.elapsed_seconds;
}

void send_world_clock_snapshot(ENetPeer* peer) {
    if (!peer) return;
    const WorldClock& clock = server_runtime_state.clock;
    World_Clock_Snapshot_Event::send(peer, clock.elapsed_game_seconds, clock.rate);
}

void update_world_clock(f64 step) {
    Server_Runtime_State& state = server_runtime_state;
    // Comes first, so that a broadcast or write below carries this frame's time.
    world_clock_advance(state.clock, step);
    // Both intervals count real, unclamped time from the last broadcast or accepted write.
    if (state.elapsed_seconds - state.last_world_clock_broadcast >= WORLD_CLOCK_BROADCAST_INTERVAL) broadcast_world_clock_snapshot();
    // While disconnected the timestamp ages, so an overdue write goes out on the first connected
    // frame.
    if (server_database_connected() && state.elapsed_seconds - state.last_world_clock_persist >= WORLD_CLOCK_PERSIST_INTERVAL) {
        persist_world_clock();
    }
}
