#include "targets/server/database/startup/db_startup.h"

#include "definitions/logger.h"
#include "engine/paths.h"
#include "targets/server/database/connection/db_write_journal.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/startup/db_id_watermarks.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_server_lock.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"

namespace {

// Whether this start-up opened the main connection; a shutdown after a start-up that never reached the
// database has nothing to say about disconnecting.
bool server_database_connection_made = false;

}  // namespace

bool server_database_connect_and_migrate(std::string_view url) {
    if (!db_connect(main_db_backend, url).ok) return false;
    server_database_connection_made = true;
    // Before the migrations, the first writes: a second server on this database stops here.
    if (!db_take_server_lock(main_db_backend).ok) {
        db_disconnect(main_db_backend);
        return false;
    }
    DbResult migrated = run_migrations(main_db_backend);
    // A stop request that abandoned a migration's wait is no failed migration: the start-up just stops.
    if (!migrated.ok && db_blocking_wait_is_abandoned()) {
        db_disconnect(main_db_backend);
        return false;
    }
    if (!migrated.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Database migration failed: %. Shutting down.", migrated.error);
        db_disconnect(main_db_backend);
        log_drain_and_exit(1);
    }
    return true;
}

bool server_database_replay_write_journal(s64 journal_max_bytes) {
    PostgresBackend& backend = main_db_backend;
    DbJournalIdentity identity;
    DbResult known = db_read_journal_identity(backend, identity);
    if (!known.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db write journal: the database's name cannot be read: %", known.error);
        return false;
    }
    std::string path = game_path(DB_WRITE_JOURNAL_PATH);
    if (!db_replay_write_journal(backend, path, identity).ok) return false;
    return db_write_journal_open(backend, main_db_write_journal, path, identity, journal_max_bytes);
}

bool server_database_initialize_ids(Server_Runtime_State& state) {
    DbResult primed = db_initialize_application_ids(main_db_backend, state);
    if (!primed.ok) log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to initialize application database IDs: %", primed.error);
    return primed.ok;
}

bool server_database_start_pipeline() { return db_async_start(main_db_backend); }

void server_database_log_ready() {
    log(LOG_NONE, LOG_TOPIC_DATABASE, "Database async persistence ready: one main-thread nonblocking pipeline connection.");
}

std::string server_database_name() {
    const char* name = main_db_backend.conn ? PQdb(main_db_backend.conn) : nullptr;
    return name ? name : "";
}

std::string server_database_host() {
    const char* host = main_db_backend.conn ? PQhost(main_db_backend.conn) : nullptr;
    return host ? host : "";
}

bool server_database_shutdown_drain(void (*flush)()) {
    if (!main_db_backend.conn) return true;
    PostgresBackend& backend = main_db_backend;
    s64 set_aside_before = backend.writes_set_aside;
    db_drain_until_stored(backend, [flush] {
        if (flush) flush();
    });
    bool drained = db_async_shutdown(backend);
    if (!drained) log(LOG_ERROR, LOG_TOPIC_DATABASE, "Shutdown: database pipeline drain failed.");
    DbUnsavedCounts unsaved = db_unsaved_counts(backend);
    // Writes that failed for good during these last rounds are dropped as well.
    s64 set_aside = backend.writes_set_aside - set_aside_before;
    if (unsaved.total() == 0 && set_aside == 0) return true;
    log(LOG_ERROR, LOG_TOPIC_DATABASE,
        "Shutdown: % unsaved writes dropped: pipeline=% set_aside=% blocks=% entities=% items=% stockpiles=% tasks=% "
        "entity_deletes=% task_deletes=% starting_bundle_markers=% timetables=% orders=% transactions=% economy=%",
        unsaved.total() + set_aside, unsaved.pipeline_writes, set_aside, unsaved.dirty_blocks, unsaved.dirty_entities,
        unsaved.dirty_items, unsaved.dirty_stockpiles, unsaved.dirty_tasks, unsaved.entity_delete_retries,
        unsaved.task_delete_retries, unsaved.starting_bundle_markers, unsaved.timetables, unsaved.orders,
        unsaved.transactions, unsaved.economy);
    // What the journal holds is not lost with the process: the next start stores it before anything else.
    if (const DbWriteJournal* journal = backend.write_journal; journal && journal->frames > 0 && db_journal_usable(backend)) {
        log(LOG_NONE, LOG_TOPIC_DATABASE, "Shutdown: the write journal keeps % frames with % writes for the next start.",
            journal->frames, journal->writes);
    }
    if (unsaved.starting_bundle_markers > 0) {
        // Each of these accounts would be given a second start by the next run: named one by one.
        for (player_id id : server_runtime_state.starting_bundle_marker_retries) {
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "Shutdown: starting-bundle marker dropped for player %", id);
        }
    }
    return false;
}

void server_database_disconnect() {
    db_disconnect(main_db_backend);
    // Only a start-up that reached the database has a connection to report closed.
    if (!server_database_connection_made) return;
    server_database_connection_made = false;
    log(LOG_NONE, LOG_TOPIC_DATABASE, "Shutdown: database disconnected after persistence drain.");
}
