#include "targets/server/runtime.h"

#include "definitions/logger.h"
#include "engine/metrics.h"
#include "engine/platform/clock.h"
#include "engine/platform/console_control.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_step.h"
#include "game/simulation/authoritative_craft_scheduling.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/player_timetable.h"
#include "targets/server/adapters/world/entity_persistence.h"
#include "targets/server/adapters/world/pending_destroys.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/world/player_bootstrap.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/runtime_state.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <thread>

namespace {

// Packets held for their frame's writes go as soon as the database says it stored them, within the
// receive wait, not at the next frame's start: in a world that writes every frame (any fobble at work, any
// animal wandering) every reply would otherwise wait a whole frame more than the writes take. Past the
// deadline the wait is nothing, so the last turn only reads the client host.
s32 service_client_host_and_database(ENetEvent& event, f64 wait_seconds) {
    const f64 deadline = clock_seconds() + wait_seconds;
    for (;;) {
        const int database = client_outbox_held_count() > 0 ? server_database_awaited_socket() : -1;
        bool answered = false;
        const s32 result = service_client_host_or_socket(event, std::max(0.0, deadline - clock_seconds()), database, answered);
        if (!answered) return result;
        server_db_async_pump();
        release_client_outbox();
        flush_client_host();
    }
}

}  // namespace

Server_Frame_Hooks server_default_frame_hooks() {
    return {
        .database_connected = server_database_connected,
        .database_pipeline_active = server_database_pipeline_active,
        // What the pump found stored lets the frames waiting for it go to their clients.
        .db_async_pump =
            [] {
                server_db_async_pump();
                release_client_outbox();
            },
        .update_world_clock = update_world_clock,
        .economy_advance_day = economy_advance_day,
        .log_database_heartbeat = server_database_log_heartbeat,
        .active_group_count = server_active_group_count,
        .loaded_chunk_count = server_loaded_chunk_count,
        .authoritative_player_count = server_authoritative_player_count,
        .logged_in_player_count = [] { return logged_in_player_count; },
        .service_client_host = service_client_host_and_database,
        .check_client_host_events = check_client_host_events,
        .process_network = process_network,
        .server_nodes_update = server_nodes_update,
        // The count of fobbles reconciled is of no use to the frame.
        .reconcile_all_player_timetables = [](f64 t) { reconcile_all_player_timetables(t); },
        .process_server_commands = process_server_commands,
        // The count of commands drained is of no use to the frame.
        .drain_authoritative_game_commands = [] { drain_authoritative_game_commands(); },
        // Nor is the count of craft trees created.
        .schedule_authoritative_workshop_crafts = [] { schedule_authoritative_workshop_crafts(); },
        .pre_update = pre_update,
        .flush_pending_chunk_snapshots = flush_pending_chunk_snapshots,
        .flush_pending_init_acks = flush_pending_init_acks,
        .process_pending_starter_states = process_pending_starter_states,
        .migrate_group_crossers = migrate_group_crossers,
        .run_chunk_groups = run_chunk_groups,
        // The count of changes handed on is of no use to the frame.
        .commit_authoritative_world_changes = [] { commit_authoritative_world_changes(); },
        .retry_pending_server_destroys = [] { retry_pending_server_destroys(); },
        .send_replication_update = send_replication_update,
        .send_debug_group_stats = send_debug_group_stats,
        // The counts of rows and marks are of no use to the frame.
        .persist_dirty_blocks = [](bool force) { persist_dirty_blocks(force); },
        .persist_dirty_entities = [](bool force) { persist_dirty_entities(force); },
        .checkpoint_generated_blocks = [] { checkpoint_generated_blocks(); },
        .flush_pending_starting_bundle_markers = [] { flush_pending_starting_bundle_markers(); },
        .flush_economy_persistence_retries = flush_economy_persistence_retries,
        .flush_player_timetable_persistence_retries = flush_player_timetable_persistence_retries,
        .db_flush_frame = server_db_flush_frame,
        .flush_client_host = close_client_outbox_frame_and_flush,
        .end_of_frame = end_of_frame,
    };
}

Server_Frame_Hooks server_frame_hooks = server_default_frame_hooks();

void server_run_frame(f64& frame_clock) {
    Server_Frame_Info info = server_begin_frame(frame_clock);
    server_receive_frame();
    server_process_frame_commands();
    server_integrate_frame();
    server_simulate_frame(info.dt);
    server_publish_frame();
    server_finish_frame(info);
}

Server_Frame_Info server_begin_frame(f64& frame_clock) {
    Server_Runtime_State& state = server_runtime_state;
    const Server_Frame_Hooks& hooks = server_frame_hooks;

    f64 now = clock_seconds();
    f64 step = now - frame_clock;
    frame_clock = now;
    state.elapsed_seconds += step;

    bool heartbeat = state.elapsed_seconds - last_heartbeat_time > 1.0;
    if (heartbeat) {
        log(LOG_VERBOSE_ONLY, "heartbeat frame=% t=% active_groups=% chunks=% players=% logged_in=%", state.frame_counter,
            state.elapsed_seconds, hooks.active_group_count(), hooks.loaded_chunk_count(),
            hooks.authoritative_player_count(), hooks.logged_in_player_count());
        if (hooks.database_connected()) hooks.log_database_heartbeat();
        last_heartbeat_time = state.elapsed_seconds;
    }

    f64 dt = step < SERVER_MAX_FRAME_STEP ? step : SERVER_MAX_FRAME_STEP;
    state.replication_accumulator += dt;
    hooks.update_world_clock(dt);
    hooks.economy_advance_day(server_world_clock_seconds());
    return {dt, heartbeat};
}

void server_send_frame_output() {
    const Server_Frame_Hooks& hooks = server_frame_hooks;
    // The retries test the connection themselves; the frame's writes leave as one pipeline batch, and then
    // its packets, which the outbox holds until those writes are stored.
    hooks.flush_pending_starting_bundle_markers();
    hooks.flush_economy_persistence_retries();
    hooks.flush_player_timetable_persistence_retries();
    hooks.db_flush_frame();
    hooks.flush_client_host();
}

void server_receive_frame() {
    timed_block("server_receive_frame");
    // The deadline is the stage's: sending the last frame's output spends some of it.
    const f64 start = clock_seconds();
    // Collects whatever the database has answered since the last frame; never waits.
    if (server_frame_hooks.database_pipeline_active()) server_frame_hooks.db_async_pump();
    server_send_frame_output();
    server_receive_events(start);
}

void server_receive_events(f64 start) {
    const Server_Frame_Hooks& hooks = server_frame_hooks;
    // The wait is one deadline for the stage, not one per call: an event part-way through it is handled
    // and the stage then waits only for what is left, so a packet does not restart the wait and clients'
    // traffic does not slow the loop (32 players pinging once a second took a tenth off the frame rate).
    // A steady stream of packets must not hold the frame here for ever either: once the wait is spent,
    // only the events already received are handled, without reading the network again, and the stage
    // ends. Datagrams still in the socket are read by the next frame.
    // But the network is read every frame: when sending the output took the whole wait (a flush to every
    // client of a busy world), the stage still reads what has come, without waiting, until a read finds
    // no event or SERVER_RECEIVE_LATE_READ_MS have passed. A frame that never read would leave the
    // clients' acknowledgements in the socket until it overflowed; ENet then resends what they
    // acknowledged and at last drops the clients as gone.
    const f64 deadline = start + SERVER_RECEIVE_WAIT_MS / 1000.0;
    const f64 reading_ends = std::max(deadline, clock_seconds() + SERVER_RECEIVE_LATE_READ_MS / 1000.0);
    ENetEvent event = {};
    for (;;) {
        const f64 now = clock_seconds();
        if (now >= reading_ends) {
            while (hooks.check_client_host_events(event) > 0) hooks.process_network(event);
            break;
        }
        const f64 wait = std::clamp(deadline - now, 0.0, SERVER_RECEIVE_WAIT_MS / 1000.0);
        if (hooks.service_client_host(event, wait) <= 0) break;
        hooks.process_network(event);
    }
    hooks.server_nodes_update();
}

void server_process_frame_commands() {
    timed_block("server_process_frame_commands");
    const Server_Frame_Hooks& hooks = server_frame_hooks;
    hooks.reconcile_all_player_timetables(server_world_clock_seconds());
    hooks.process_server_commands();
    hooks.drain_authoritative_game_commands();
    hooks.schedule_authoritative_workshop_crafts();
}

void server_integrate_frame() {
    timed_block("server_integrate_frame");
    const Server_Frame_Hooks& hooks = server_frame_hooks;
    hooks.pre_update();
    hooks.flush_pending_chunk_snapshots();
    hooks.flush_pending_init_acks();
    hooks.process_pending_starter_states();
}

void server_simulate_frame(f64 dt) {
    timed_block("server_simulate_frame");
    const Server_Frame_Hooks& hooks = server_frame_hooks;
    hooks.migrate_group_crossers();
    hooks.run_chunk_groups(dt);
    hooks.commit_authoritative_world_changes();
    hooks.retry_pending_server_destroys();
}

void server_publish_frame() {
    Server_Runtime_State& state = server_runtime_state;
    const Server_Frame_Hooks& hooks = server_frame_hooks;

    // At most one flush per frame; a remainder above the interval makes the next frame flush as well.
    // The remainder kept is at most one interval: after a long stall the backlog would otherwise make
    // every frame flush for as long again (an hour of slow frames, thousands of extra flushes), while a
    // flush always sends the current state, so the missed ones need no catching up.
    if (state.replication_accumulator > state.replication_interval) {
        {
            timed_block("server_publish_frame");
            hooks.send_replication_update();
            hooks.send_debug_group_stats();
        }
        state.replication_accumulator -= state.replication_interval;
        if (state.replication_accumulator > state.replication_interval) state.replication_accumulator = state.replication_interval;
    }

    if (hooks.database_connected() && state.elapsed_seconds - last_full_persist_time >= SERVER_FULL_PERSIST_INTERVAL) {
        {
            timed_block("server_publish_frame");
            hooks.persist_dirty_blocks(false);
            hooks.persist_dirty_entities(false);
        }
        last_full_persist_time = state.elapsed_seconds;
    }

    if (hooks.database_connected() && state.elapsed_seconds - last_entity_persist_time >= SERVER_ENTITY_PERSIST_INTERVAL) {
        {
            timed_block("server_publish_frame");
            hooks.persist_dirty_entities(false);
        }
        last_entity_persist_time = state.elapsed_seconds;
    }

    if (hooks.database_connected()) {
        timed_block("server_publish_frame");
        hooks.checkpoint_generated_blocks();
    }

    // The frame's writes and packets leave at the start of the next receive stage, see there.
}

void server_finish_frame(const Server_Frame_Info& info) {
    Server_Runtime_State& state = server_runtime_state;
    {
        timed_block("server_finish_frame");
        server_frame_hooks.end_of_frame();
    }
    state.frame_counter += 1;
    // A heartbeat frame forces the report, so the "metrics avg:" line follows every heartbeat line.
    report_all_metrics(state.frame_counter, info.heartbeat);
    if (state.frame_counter % SERVER_UPS_LINE_FRAMES == 0) log("ups: %", 1.0 / info.dt);
}

u32 server_wait_for_shutdown_complete(u32 limit_ms) {
    // The count is of sleeps, not of measured time.
    u32 waited_ms = 0;
    while (!server_shutdown_complete.load() && waited_ms < limit_ms) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        waited_ms += 10;
    }
    return waited_ms;
}

s32 console_control_handler(u32 event) {
    // The first request stops the server after its frame; one more means the operator will not wait for
    // that stop (a hung start-up step, a shutdown that does not end), so the process ends at once, its
    // log drained, reporting that it did not stop cleanly.
    if (server_stop_requests.fetch_add(1) > 0) {
        log(LOG_WARNING, "Second stop request (%): ending at once without finishing the shutdown; unsaved writes are lost.",
            server_stop_request_name(event));
        log_drain_and_exit(SERVER_EXIT_FAILED);
    }
    // The event number is stored first, so a main thread that sees the flag cleared also sees why.
    server_console_event.store(event);
    server_running.store(false);
    if (event == CONSOLE_EVENT_CLOSE || event == CONSOLE_EVENT_LOGOFF || event == CONSOLE_EVENT_SHUTDOWN) {
        server_wait_for_shutdown_complete();
    }
    return 1;
}

void install_server_signal_handlers() {
    if (!console_control_install(console_control_handler)) log(LOG_WARNING, "Failed to install Windows console control handler.");
}

std::string server_stop_request_name(u32 event) {
    const char* name = console_control_signal_name(event);
    return name ? std::string(name) : sprint("console control event %", event);
}

void server_log_shutdown_reason() {
    // Every stop request is named, Ctrl+C's SIGINT included: an operator reading the log after a stop
    // wants to know which of them ended the run.
    if (server_stop_requests.load() == 0) return;
    log("Server main loop stopping after %.", server_stop_request_name(server_console_event.load()));
}
