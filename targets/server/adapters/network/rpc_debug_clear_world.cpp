#include "targets/server/adapters/network/rpc_debug_clear_world.h"

#include "definitions/logger.h"
#include "targets/server/adapters/network/world_reset.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"

#include <string>

namespace {

constexpr std::string_view BARRIER_REASON = "debug world reset";

// The drop, create and grant as one transaction: a refused statement rolls the others back.
bool replace_schema(PostgresBackend& backend) {
    if (!world_clear_steps.exec_schema_statement(backend, "BEGIN")) return false;
    for (std::string_view statement : WORLD_CLEAR_SCHEMA_STATEMENTS) {
        if (!world_clear_steps.exec_schema_statement(backend, statement)) {
            world_clear_steps.exec_schema_statement(backend, "ROLLBACK");
            return false;
        }
    }
    if (world_clear_steps.exec_schema_statement(backend, "COMMIT")) return true;
    world_clear_steps.exec_schema_statement(backend, "ROLLBACK");
    return false;
}

// Steps 4 to 9 of the clear, after memory was reset; false after the failed step's line.
bool rebuild_fresh_database(const std::string& generation_url) {
    PostgresBackend& backend = main_db_backend;
    if (!replace_schema(backend)) return false;
    DbResult migrated = world_clear_steps.run_migrations(backend);
    if (!migrated.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "debug_clear_world: migration failed after schema reset: %", migrated.error);
        return false;
    }
    if (!world_clear_steps.load_persistent_state()) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "debug_clear_world: failed to reload fresh persistent state.");
        return false;
    }
    if (!world_clear_steps.load_economy_state()) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "debug_clear_world: failed to initialize fresh economy state.");
        return false;
    }
    DbResult ids = world_clear_steps.initialize_ids(backend, server_runtime_state);
    if (!ids.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "debug_clear_world: failed to initialize application IDs: %", ids.error);
        return false;
    }
    if (!world_clear_steps.start_chunk_generation(generation_url)) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "debug_clear_world: failed to restart chunk-generation database workers.");
        return false;
    }
    return true;
}

// The memory holds a new world whose counters start at 1 while the database holds what the failed step
// left: any write from here on could overwrite a stored row by id. The server stops, and its connection
// goes now so that neither the rest of this frame nor the shutdown writes anything.
void stop_after_failed_clear() {
    log(LOG_ERROR, LOG_TOPIC_DATABASE, "debug_clear_world: the world was reset but its database was not; stopping the server.");
    server_world_reset_failed.store(true);
    server_running.store(false);
    db_disconnect(main_db_backend);
}

}  // namespace

World_Clear_Steps world_clear_steps;

void rpc_debug_clear_world() {
    log(LOG_NONE, LOG_TOPIC_DATABASE, "debug_clear_world: resetting world state and schema.");
    PostgresBackend& backend = main_db_backend;
    if (!backend.conn || backend.connection_lost) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "debug_clear_world: database connection unavailable; nothing was reset.");
        return;
    }
    const bool barrier = backend.pipeline_active;
    if (barrier && !db_sync_barrier_begin(backend, BARRIER_REASON)) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "debug_clear_world: database connection unavailable; nothing was reset.");
        return;
    }
    // The workers are stopped by the reset; they start again on the URL they ran with.
    const std::string generation_url = chunk_generation_database_url;
    reset_world_state();
    const bool rebuilt = rebuild_fresh_database(generation_url);
    if (rebuilt) log(LOG_NONE, LOG_TOPIC_DATABASE, "debug_clear_world: reset complete.");
    if (barrier) db_sync_barrier_end(backend, BARRIER_REASON);
    if (!rebuilt) stop_after_failed_clear();
}
