#include "targets/server/adapters/server_hooks.h"

#include "game/player/world_budgets.h"
#include "game/simulation/player_creature_limit.h"
#include "game/simulation/player_stockpile_limit.h"
#include "game/task/player_task_limit.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "game/chunk/chunk_group_threads.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_tile_chance.h"
#include "game/behaviour/game_rules.h"
#include "game/object/default_objects.h"
#include "game/player/authoritative_players.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/authoritative_world_storage.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/adapters/network/account_creation_limit.h"
#include "targets/server/adapters/network/chunk_creation_budget.h"
#include "targets/server/adapters/network/contract_proposal_limit.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/command_results.h"
#include "targets/server/adapters/world/player_bootstrap.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "game/chunk/chunk_claims.h"
#include "engine/platform/clock.h"
#include "game/economy/economy_config.h"
#include "game/economy/economy_ledger.h"
#include "targets/server/adapters/network/node_discovery.h"
#include "targets/server/adapters/world/economy_port.h"
#include "targets/server/adapters/world/entity_persistence.h"
#include "targets/server/adapters/world/pending_destroys.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/network/user_name_refusals.h"
#include "targets/server/database/rows/db_economy_records.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/client_send_queue.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/startup/db_id_watermarks.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_startup.h"
#include "targets/server/database/rows/db_world_clock.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"

#include <sodium.h>

#include <limits>

World_Clear_Steps server_world_clear_steps() {
    return {.exec_schema_statement = db_exec_ddl,
            .run_migrations = [](PostgresBackend& backend) { return run_migrations(backend); },
            .load_persistent_state = [] { return load_persistent_server_state(true); },
            .load_economy_state = server_load_economy_state,
            .initialize_ids = db_initialize_application_ids,
            .start_chunk_generation = start_server_chunk_generation};
}

namespace {

bool stop_requested() { return !server_running.load(); }

// The start-up's blocking database waits give up when a stop is requested, for the span of `init` only:
// later waits (the shutdown's drain) have bounds of their own and must finish their work.
struct Startup_Stop_Check {
    Startup_Stop_Check() { db_blocking_wait_abandoned.store(stop_requested); }
    ~Startup_Stop_Check() { db_blocking_wait_abandoned.store(nullptr); }
};

}  // namespace

void init(const Server_Config& config) {
    Startup_Stop_Check stop_check;
    reset_server_player_sessions();
    reset_server_persistence_state();
    server_runtime_state.chunk_subscriptions.clear();
    reset_player_timetable_persistence_retries();
    economy_reset_persistence_retries();
    reset_server_world_change_consumers();
    // The configuration goes too: it is read again below, after the kinds it names are registered.
    economy_reset_runtime(false);
    install_server_economy_persistence_port();
    install_server_world_change_consumers();
    reset_server_chunk_waiters();
    reset_pending_chunk_snapshots();
    reset_client_limits();
    reset_account_creation_limit();
    reset_user_name_refusals();
    reset_chunk_creation_budget();
    reset_contract_proposal_limit();
    logged_in_player_count = 0;
    bind_server_world_runtime();
    install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
    // The actors of the commands the host executes are answered through the players' sessions.
    authoritative_command_result_consumer = consume_authoritative_game_command_result;
    // An accepted timetable change is written through the timetable port, whose retries each frame's
    // output flushes.
    authoritative_timetable_persist_port = player_timetable_persist_authoritative;
    // The debug world clear reloads the world through the start-up's own steps.
    world_clear_steps = server_world_clear_steps();

    // Before any chunk-group thread exists: the default objects are read without a lock afterwards.
    register_default_objects();
    // Names item kinds, so after they are registered; read only by the main thread afterwards.
    init_economy_config();
    // The chance seeds are read without a lock by the generation workers, which start later.
    init_world_tile_chance();
    // The catalogue is read without a lock by commands and the chunk-group threads, which start later.
    init_recipes();
    // The game's rules in the hook tables of its lower floors, before any chunk loads and before the group
    // threads, which read them without a lock, step.
    install_game_rules();
    // A tile map that an earlier run in this process stopped is built anew before it is set up again.
    rebuild_tilemap(&world_tilemap);
    init_tilemap(&world_tilemap);

    // A stop requested during the start-up ends it before its next step; what was started is taken down by
    // the shutdown that follows, as after a failed step.
    server_runtime_state.debug_requests = config.debug_requests;
    player_creature_limit = config.player_creature_limit;
    player_stockpile_limit = config.player_stockpile_limit;
    player_task_limit = config.player_task_limit;
    contract_proposals_per_window = config.contract_proposals_per_minute;
    address_chunk_creation_limit = config.address_chunk_creation_limit;
    address_connection_limit = config.address_connection_limit;
    configure_world_budgets(config);
    // Before any client can connect, so the operator sees it ahead of the first request it lets in.
    if (config.debug_requests) {
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Debug requests are on: any logged-in player may reset the world and its database.");
    }

    if (stop_requested()) return;
    if (!start_client_host(config.port)) {
        server_fail_startup();
        return;
    }
    // A node host that cannot bind has logged why; a cluster member that cannot be reached must not run.
    if (!server_nodes_start(config)) {
        server_fail_startup();
        return;
    }

    if (sodium_init() < 0) log(LOG_ERROR, "Sodium failed to load.");

    // A failed migration does not come back: it ends the process with exit code 1.
    if (stop_requested()) return;
    if (!server_database_connect_and_migrate(config.database_url)) {
        server_fail_startup();
        return;
    }
    // What a run that did not finish left in the write journal is stored before anything is loaded: the
    // state it finds and the id counters it primes include it.
    if (stop_requested()) return;
    if (!server_database_replay_write_journal(config.journal_max_bytes)) {
        server_fail_startup();
        return;
    }
    if (stop_requested()) return;
    if (!load_persistent_server_state()) {
        server_fail_startup();
        return;
    }
    // The economy after the clock, registries, caches and accounts it reads, before the pipeline: its reads
    // block. It also raises the event ids past the stored ones: the event write keeps a stored row of the
    // same id and drops the new event's lines while reporting success.
    if (stop_requested()) return;
    if (!server_load_economy_state()) {
        server_fail_startup();
        return;
    }
    if (stop_requested()) return;
    if (!server_database_initialize_ids(server_runtime_state)) {
        server_fail_startup();
        return;
    }
    // The persistence-queue mutex lives in the main back end and exists from process start; nothing
    // marks a row dirty before the pipeline runs, so nothing takes it before this point.
    if (stop_requested()) return;
    if (!server_database_start_pipeline()) {
        server_fail_startup();
        return;
    }
    // The workers read committed rows through connections of their own; the first job is queued by a
    // frame, after the pipeline runs. A connection refused has logged why.
    if (stop_requested()) return;
    if (!start_server_chunk_generation(config.database_url)) {
        server_fail_startup();
        return;
    }
    server_database_log_ready();
    // The one line that says the start-up is over: every step above has its own line, and the listening
    // line comes before the database is even connected. An operator (or a service manager's check) waits
    // for this one.
    log("Server ready: UDP port %, database % on %, % players and % chunks loaded.", config.port, server_database_name(),
        server_database_host(), server_authoritative_player_count(), server_loaded_chunk_count());
}

void shutdown_server() {
    server_running.store(false);
    // The other nodes see this one go at once rather than by their time-out.
    server_nodes_shutdown();
    // The groups stop before anything they step on is written out or torn down.
    shutdown_chunk_groups();
    if (server_database_connected()) {
        log("Shutdown: flushing dirty persistent state.");
        send_replication_update();
        // The clock's failure is logged by the write itself; the shutdown goes on.
        if (server_world_clock_loaded()) persist_world_clock();
        persist_dirty_blocks(true);
        persist_dirty_entities(true);
        // Rounds of flush and drain until everything is stored: a rolled-back last batch hands its writes
        // back to the dirty queues, which the next round's flush writes again. Timetables and
        // starting-bundle markers still owed (repairs of the start-up load, writes that came back failed)
        // go with the first round: a marker lost here would give the account a second start next run.
        // Unpaced: the last walk or growth that a frame flush would still hold back is written too.
        // The economy's owed writes go in every round, waits or not: an event still queued at a stop is
        // lost, since a restart only reloads the stored events.
        auto flush = [] {
            flush_player_timetable_persistence_retries();
            flush_pending_starting_bundle_markers();
            flush_economy_persistence_retries_at(std::numeric_limits<f64>::infinity());
            db_flush_frame(FLUSH_PACE::EVERYTHING);
        };
        if (!server_database_shutdown_drain(flush)) server_shutdown_dropped_writes.store(true);
    }
    // The packets queued by the last replication leave before the host goes: the drain above stored what
    // they tell, or gave up on it.
    client_outbox_release_all();
    client_send_queue_hand_over_all();
    if (client_host) enet_host_flush(client_host);
    // The workers go before the state they read is reset; the chunks of jobs they drop stay GENERATING_TILES
    // and go with the world below.
    stop_server_chunk_generation();
    reset_authoritative_host();
    // After the last publish: whatever the journal and the pending destroys still hold is dropped.
    reset_server_world_change_consumers();
    economy_reset_runtime(false);
    install_economy_persistence_port({});
    reset_server_persistence_state();
    reset_player_timetable_persistence_retries();
    economy_reset_persistence_retries();
    logged_in_player_count = 0;
    // The world storage (players, chunks, stockpiles, groups, contracts, the craft-order and market ids),
    // then the claims and the starter states that named its players.
    // Its id counters are the server's own, bound again for a shutdown that follows no complete start-up.
    bind_server_world_runtime();
    reset_authoritative_world_storage();
    reset_home_chunk_claims();
    server_runtime_state.pending_starter_states.clear();
    server_runtime_state.starting_bundle_marker_retries.clear();
    reset_server_player_sessions();
    server_runtime_state.chunk_subscriptions.clear();
    reset_client_limits();
    reset_account_creation_limit();
    reset_user_name_refusals();
    reset_chunk_creation_budget();
    reset_contract_proposal_limit();
    // Connected clients are not told; they notice the silence through ENet's time-out. The login records
    // of peers still connected die with the host.
    reset_client_outbox();
    if (client_host) {
        for (std::size_t i = 0; i < client_host->peerCount; ++i) free_peer_login_record(&client_host->peers[i]);
        enet_host_destroy(client_host);
        client_host = nullptr;
    }
    enet_deinitialize();
    server_database_disconnect();
    forget_loaded_server_world_clock();
}

void end_of_frame() { end_thread_work_unit(); }

void server_db_flush_frame() { db_flush_frame(); }

s64 server_active_group_count() { return static_cast<s64>(world_tilemap.active_groups.size()); }
s64 server_loaded_chunk_count() { return static_cast<s64>(world_tilemap.chunk_table.size()); }
s64 server_authoritative_player_count() { return static_cast<s64>(authoritative_players.size()); }


// `pre_update` lives in generated_chunk_integration, the snapshots and their acknowledgements in
// chunk_snapshots, the starter states in player_bootstrap.

void send_replication_update() { flush_server_committed_replication_changes(); }

void flush_economy_persistence_retries() { flush_economy_persistence_retries_at(clock_seconds()); }
