#include "targets/server/database/db_pipeline.h"

#include "definitions/logger.h"
#include "engine/metrics.h"
#include "targets/server/database/db_statement.h"
#include "targets/server/database/db_timetable_retries.h"
#include "targets/server/database/persistence_state.h"

namespace {

void hold_write(PostgresBackend& backend, DbPendingResult& entry, bool isolated) {
    DbHeldWrite write;
    write.operation = entry.operation;
    write.table = entry.table;
    write.row_id = entry.row_id;
    write.statement = std::move(entry.statement);
    write.isolated = isolated || (!backend.suspect_writes.empty() &&
                                  backend.suspect_writes.contains(db_write_key(entry.operation, entry.table, entry.row_id)));
    backend.held_writes.push_back(std::move(write));
}

// A later write of the same row is already on its way (db_write_supersedes).
bool superseded_in_flight(const PostgresBackend& backend, const DbPendingResult& entry, s64 sync_index) {
    for (std::size_t i = static_cast<std::size_t>(sync_index) + 1; i < backend.pending_results.size(); ++i) {
        const DbPendingResult& later = backend.pending_results[i];
        if (later.kind == DB_PENDING_STATEMENT &&
            db_write_supersedes(later.operation, later.table, later.row_id, entry.operation, entry.table, entry.row_id)) {
            return true;
        }
    }
    return false;
}

// A write that made its batch fail (or sat in a batch whose commit failed, where the culprit is unknown)
// is tried again alone; after DB_WRITE_FAILURE_LIMIT failures it is set aside so the rest keeps flowing.
void retry_failing_write(PostgresBackend& backend, DbPendingResult& entry, s64 sync_index, std::string_view message) {
    s32& failures = backend.suspect_writes[db_write_key(entry.operation, entry.table, entry.row_id)];
    failures += 1;
    if (failures >= DB_WRITE_FAILURE_LIMIT) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline write set aside after % failed attempts %.% id=%: %", failures,
            entry.operation, entry.table, entry.row_id, message);
        return;
    }
    if (superseded_in_flight(backend, entry, sync_index)) return;
    log(LOG_WARNING, LOG_TOPIC_DATABASE, "db pipeline retrying %.% id=% in a batch of its own failures=%",
        entry.operation, entry.table, entry.row_id, failures);
    hold_write(backend, entry, true);
}

}  // namespace

std::string db_write_key(std::string_view operation, std::string_view table, s64 row_id) {
    std::string key;
    key.reserve(operation.size() + table.size() + 22);
    key.append(operation);
    key.push_back('\x1f');
    key.append(table);
    key.push_back('\x1f');
    key.append(std::to_string(row_id));
    return key;
}

bool db_write_supersedes(std::string_view later_operation, std::string_view later_table, s64 later_row_id,
                         std::string_view operation, std::string_view table, s64 row_id) {
    if (row_id == 0 || later_row_id != row_id || later_table != table) return false;
    return later_operation == operation || later_operation == "delete";
}

void db_async_finish_batch(PostgresBackend& backend, s64 sync_index) {
    DbPendingResult& sync = backend.pending_results[static_cast<std::size_t>(sync_index)];
    s64 first = sync_index - sync.statement_count;
    s64 batch_id = sync.batch_id;
    s64 statement_count = sync.statement_count;
    bool commit_failed = sync.commit_failed;
    std::string commit_error = sync.error_message;
    f64 elapsed = perf_elapsed_ms(sync.batch_start_time);

    if (!backend.batch_aborted && !commit_failed) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE,
            "db pipeline batch committed id=% statements=% elapsed_ms=% pending_results=%", batch_id, statement_count,
            elapsed, db_async_awaited_count(backend));
        for (s64 i = first; i < sync_index; ++i) {
            DbPendingResult& entry = backend.pending_results[static_cast<std::size_t>(i)];
            if (!backend.suspect_writes.empty()) {
                backend.suspect_writes.erase(db_write_key(entry.operation, entry.table, entry.row_id));
            }
            entry.statement = DbStatementCopy{};
        }
        backend.batch_aborted = false;
        return;
    }

    log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline batch rolled back id=% statements=% elapsed_ms=%", batch_id,
        statement_count, elapsed);
    // The server rolled back every statement of the batch, the ones it had answered with success too, so
    // every one of them goes back to its retry path.
    for (s64 i = first; i < sync_index; ++i) {
        DbPendingResult& entry = backend.pending_results[static_cast<std::size_t>(i)];
        if (entry.outcome == DB_STATEMENT_FAILED) {
            retry_failing_write(backend, entry, sync_index, entry.error_message);
        } else if (commit_failed) {
            retry_failing_write(backend, entry, sync_index, commit_error);
        } else {
            db_requeue_pending_write(backend, entry);
        }
    }
    backend.batch_aborted = false;
}

void db_requeue_pending_write(PostgresBackend& backend, DbPendingResult& entry) {
    const std::string& operation = entry.operation;
    const std::string& table = entry.table;
    u64 id = static_cast<u64>(entry.row_id);

    if (operation == "delete") {
        if (table == "tasks") return queue_task_persistence_delete_retry(id);
        if (table == "entities") return queue_entity_persistence_delete_retry(id);
    } else if (operation == "upsert") {
        // A timetable is retried from the player's timetable of the moment, through its own list.
        if (table == "users.timetable") return queue_player_timetable_persistence_retry(id);
        // The world objects are written from their current state by the next frame flush once marked
        // dirty again. An object whose persistence state is gone was destroyed and needs no write.
        if (table == "tasks") {
            if (task_persistence_state(id, false)) task_mark_db_dirty_id(id);
            return;
        }
        if (table == "stockpiles") {
            if (stockpile_persistence_state(id, false)) stockpile_mark_db_dirty_id(id);
            return;
        }
        if (table == "entities") {
            if (entity_persistence_state(id, false)) entity_mark_persist_dirty_id(id);
            return;
        }
        if (table == "item_stacks") {
            if (item_persistence_state(id, false)) item_mark_persist_dirty_id(id);
            return;
        }
        if (table == "blocks") {
            if (block_persistence_state(id, false)) block_mark_persist_dirty_id(id);
            return;
        }
    }
    // Every other write (economy rows included, until their own retry list exists) is sent
    // again as it was, with the next sync, unless a newer write of the same row is already on its way.
    s64 entry_index = &entry - backend.pending_results.data();
    s64 sync_index = entry_index + 1;
    while (sync_index < static_cast<s64>(backend.pending_results.size()) &&
           backend.pending_results[static_cast<std::size_t>(sync_index)].kind != DB_PENDING_SYNC) {
        ++sync_index;
    }
    if (superseded_in_flight(backend, entry, sync_index)) return;
    hold_write(backend, entry, false);
}
