#include "targets/server/database/connection/postgres_backend.h"

#include "targets/server/database/connection/db_write_journal.h"

#include "definitions/logger.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"

#include <memory>

PostgresBackend main_db_backend;

namespace {

void release_ids(std::vector<u64>& ids) { std::vector<u64>().swap(ids); }

// The server's notices (such as "relation ... already exists, skipping" from the migrations' IF NOT EXISTS
// clauses) are expected chatter: they go through the project logger as verbose lines, not to standard
// error behind the logger's back as libpq's default would send them.
void log_database_notice(void*, const char* message) {
    std::string_view text(message);
    while (!text.empty() && text.back() == '\n') text.remove_suffix(1);
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "%", text);
}

void clear_registry(DbTypeRegistry& registry) {
    registry.name_to_id.clear();
    registry.id_to_type.clear();
    registry.loaded = false;
}

}  // namespace

DbResult db_connect(PostgresBackend& backend, std::string_view url) {
    DbResult result;
    f64 start = db_log_begin("connect", "postgres", "PQconnectdb", "");
    log(LOG_NONE, LOG_TOPIC_DATABASE, "Database connection starting.");

    // A non-blocking connect with a bounded wait: a server that takes the connection and never answers
    // fails it after the time limit, and a stop request ends it at once.
    Db_Connect_Outcome connected = db_connect_waiting(std::string(url));
    backend.conn = connected.conn;
    if (connected.abandoned) {
        // Nothing failed: the process is stopping, and its stop ends the start-up.
        result.error = "Connection to database abandoned: the server is stopping.";
        return result;
    }
    if (!backend.conn) {
        // libpq ends its messages with a newline; the log line gets its own.
        std::string_view reason = connected.error;
        while (!reason.empty() && reason.back() == '\n') reason.remove_suffix(1);
        result.error = sprint("Connection to database failed: %", reason);
    }
    if (!result.error.empty()) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", result.error);
        return result;
    }
    db_install_notice_processor(backend.conn);
    // Kept for reconnecting after a lost connection.
    backend.conninfo = std::string(url);
    db_log_finish("connect", "postgres", start, -1, "");
    result.ok = true;
    return result;
}

void db_install_notice_processor(PGconn* conn) { PQsetNoticeProcessor(conn, log_database_notice, nullptr); }

void db_disconnect(PostgresBackend& backend) {
    if (backend.conn && backend.pipeline_active) db_async_shutdown(backend);
    // What the journal was given is made durable before the connection's state goes.
    db_write_journal_close(backend);
    if (backend.conn) {
        PQfinish(backend.conn);
        backend.conn = nullptr;
    }
    if (backend.reconnect_conn) {
        PQfinish(backend.reconnect_conn);
        backend.reconnect_conn = nullptr;
    }
    backend.reconnect_lock_sent = false;
    backend.reconnect_lock_refusal_logged = false;
    backend.connection_lost = false;
    backend.gave_up_on_connection = false;
    backend.reconnect_delay = 0.0;
    backend.writes_set_aside = 0;
    backend.unsynced_entries = 0;
    backend.prepare_error.clear();
    backend.prepared_statements.clear();
    backend.awaited_prepares = 0;
    backend.row_index.clear();
    backend.write_groups.clear();
    backend.maybe_committed_creates.clear();
    backend.suspect_keys_by_row.clear();
    backend.pipeline_active = false;
    backend.frame_flush_active = false;
    backend.batch_aborted = false;
    backend.backpressure = false;
    backend.owner_thread_set = false;
    backend.unsynced_statements = 0;
    backend.next_pending_index = 0;
    backend.current_batch_id = 0;
    backend.owner_thread = 0;
    backend.batch_start_time = 0.0;
    backend.backpressure_start_time = 0.0;

    std::vector<DbPendingResult>().swap(backend.pending_results);
    std::vector<DbHeldWrite>().swap(backend.held_writes);
    backend.held_index.clear();
    backend.suspect_writes.clear();
    release_ids(backend.dirty_task_ids);
    release_ids(backend.dirty_stockpile_ids);
    release_ids(backend.dirty_entity_ids);
    release_ids(backend.dirty_item_ids);
    release_ids(backend.dirty_block_ids);

    backend.entity_types.loaded = false;
    backend.block_types.loaded = false;
    backend.item_types.loaded = false;
    backend.task_types.loaded = false;
    backend.caches_loaded = false;
}

void db_reset_backend_record(PostgresBackend& backend) {
    // The record holds a mutex, so it cannot be assigned: it is ended and made again in place.
    std::destroy_at(&backend);
    std::construct_at(&backend);
}

void db_reset_runtime_caches(PostgresBackend& backend) {
    clear_registry(backend.entity_types);
    clear_registry(backend.block_types);
    clear_registry(backend.item_types);
    clear_registry(backend.task_types);
    backend.bid_order_cache.clear();
    backend.ask_order_cache.clear();
    backend.transaction_cache.clear();
    backend.dirty_task_ids.clear();
    backend.dirty_stockpile_ids.clear();
    backend.dirty_entity_ids.clear();
    backend.dirty_item_ids.clear();
    backend.dirty_block_ids.clear();
    backend.caches_loaded = false;
}
