/*
 * Runs database writes through libpq's pipeline mode so that the sending thread need not wait for
 * each answer. Statements join an open batch, a sync closes it, and pending_results records both
 * in sending order, since the server answers in that order. The pump matches each result to the
 * entry at next_pending_index, and the sync's result finishes the batch. Writes in held_writes go
 * out at the next frame sync. Synchronous work must stand between db_sync_barrier_begin and
 * db_sync_barrier_end, and sending, syncing, pumping and draining belong to the one owner thread.
 */
#include "targets/server/database/db_pipeline.h"

#include "definitions/logger.h"
#include "engine/metrics.h"
#include "engine/platform/clock.h"
#include "targets/server/database/db_statement.h"

#include <atomic>
#include <cerrno>
#include <cstring>

namespace {

std::atomic<u32> next_thread_index{1};

// Packs the parameters into one byte string and records offsets, not pointers, because the string
// may reallocate as it grows and the copy is moved between queues later. An 8 byte binary value
// followed by the text "1.5" gives offsets 0 and 8 and 12 bytes in all, the text's zero included.
// A null value gets offset -1, which keeps it apart from an empty text.
DbStatementCopy copy_statement(std::string_view sql, s32 param_count, const Oid* param_types,
                               const char* const* param_values, const int* param_lengths, const int* param_formats) {
    DbStatementCopy copy;
    copy.sql.assign(sql);
    if (param_types) copy.types.assign(param_types, param_types + param_count);
    if (param_formats) copy.formats.assign(param_formats, param_formats + param_count);
    copy.offsets.reserve(static_cast<std::size_t>(param_count));
    copy.lengths.reserve(static_cast<std::size_t>(param_count));
    for (s32 i = 0; i < param_count; ++i) {
        const char* value = param_values ? param_values[i] : nullptr;
        int length = param_lengths ? param_lengths[i] : 0;
        bool binary = param_formats && param_formats[i] != 0;
        if (!value) {
            copy.offsets.push_back(-1);
            copy.lengths.push_back(0);
            continue;
        }
        // libpq reads a text value up to its terminating zero and ignores its length.
        std::size_t size = binary ? static_cast<std::size_t>(length) : std::strlen(value) + 1;
        copy.offsets.push_back(static_cast<int>(copy.bytes.size()));
        copy.lengths.push_back(length);
        copy.bytes.append(value, size);
    }
    return copy;
}

// Ends the open batch. The server runs the statements up to a sync as one implicit transaction, so
// they commit or roll back together. The sync gets its own entry behind them because its result
// also arrives in turn. Zeroing the counter makes the next statement open a new batch; on failure
// nothing is reset and the batch stays open.
bool send_sync(PostgresBackend& backend) {
    if (PQsendPipelineSync(backend.conn) == 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline sync send failed: %", PQerrorMessage(backend.conn));
        return false;
    }
    DbPendingResult entry;
    entry.kind = DB_PENDING_SYNC;
    entry.batch_id = backend.current_batch_id;
    entry.statement_count = backend.unsynced_statements;
    entry.batch_start_time = backend.batch_start_time;
    backend.pending_results.push_back(std::move(entry));
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline batch submitted id=% statements=% pending_results=%",
        backend.current_batch_id, backend.unsynced_statements, db_async_awaited_count(backend));
    backend.unsynced_statements = 0;
    backend.current_batch_id = 0;
    backend.batch_start_time = 0.0;
    return true;
}

// Sends one statement into the open batch (opening one when none is), keeping its copy for a retry.
bool send_statement(PostgresBackend& backend, std::string_view operation, std::string_view table, s64 row_id,
                    DbStatementCopy&& copy, s32 result_format, ExecStatusType expected_status, bool isolated) {
    // The id is drawn by the first statement of a batch. If that send fails the count stays 0 and
    // the next try draws another id, so batch ids can have gaps.
    if (backend.unsynced_statements == 0) {
        backend.current_batch_id = backend.next_batch_id++;
        backend.batch_start_time = clock_seconds();
    }
    s64 sequence = backend.unsynced_statements + 1;

    std::size_t count = copy.offsets.size();
    std::vector<const char*> values(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Pointers are made only now, when the bytes no longer change.
        values[i] = copy.offsets[i] < 0 ? nullptr : copy.bytes.data() + copy.offsets[i];
    }
    int sent = PQsendQueryParams(backend.conn, copy.sql.c_str(), static_cast<int>(count),
                                 copy.types.empty() ? nullptr : copy.types.data(), values.data(),
                                 copy.lengths.data(), copy.formats.empty() ? nullptr : copy.formats.data(),
                                 result_format);
    // A failed send returns before the copy is moved from, so the caller still owns an intact
    // statement. send_held_writes_and_sync relies on this to keep the write for another try.
    if (sent == 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db async send failed %.% id=%: %", operation, table, row_id,
            PQerrorMessage(backend.conn));
        return false;
    }

    DbPendingResult entry;
    entry.kind = DB_PENDING_STATEMENT;
    entry.batch_id = backend.current_batch_id;
    entry.sequence = sequence;
    entry.operation.assign(operation);
    entry.table.assign(table);
    entry.row_id = row_id;
    entry.expected_status = expected_status;
    entry.sent_time = clock_seconds();
    // libpq has put the parameters into its own output buffer by now, so the copy can move into
    // the entry, where it stays at hand should the batch fail.
    entry.statement = std::move(copy);
    entry.isolated = isolated;
    backend.pending_results.push_back(std::move(entry));
    backend.unsynced_statements += 1;
    if (context().log_level >= VERY_VERBOSE) {
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline queued batch=% sequence=% %.% id=% pending_results=%",
            backend.current_batch_id, sequence, operation, table, row_id, db_async_awaited_count(backend));
    }
    return true;
}

// A held write is stale when a later write of the same row is already on its way (db_write_supersedes).
bool held_write_superseded(const PostgresBackend& backend, const std::vector<DbHeldWrite>& held, std::size_t index,
                           std::size_t open_begin, std::size_t open_end) {
    const DbHeldWrite& write = held[index];
    for (std::size_t j = index + 1; j < held.size(); ++j) {
        const DbHeldWrite& later = held[j];
        if (db_write_supersedes(later.operation, later.table, later.row_id, write.operation, write.table, write.row_id)) {
            return true;
        }
    }
    // The open batch is searched as well: held writes go out behind it, so a stale one would
    // overwrite the newer value already sent for its row.
    for (std::size_t j = open_begin; j < open_end; ++j) {
        const DbPendingResult& later = backend.pending_results[j];
        if (later.kind == DB_PENDING_STATEMENT &&
            db_write_supersedes(later.operation, later.table, later.row_id, write.operation, write.table, write.row_id)) {
            return true;
        }
    }
    return false;
}

// Sends the held writes: the ordinary ones join the open batch, which the sync then closes; each isolated
// one follows in a batch of its own. Writes that could not be sent stay held.
bool send_held_writes_and_sync(PostgresBackend& backend) {
    std::vector<DbHeldWrite> held;
    held.swap(backend.held_writes);
    std::vector<DbHeldWrite> unsent;
    // The unsynced statements are the tail of pending_results. With 10 entries and 3 unsynced, the
    // range is 7 to 9. It is fixed before any held write is sent, so held writes are not compared
    // with themselves.
    std::size_t open_end = backend.pending_results.size();
    std::size_t open_begin = open_end - static_cast<std::size_t>(backend.unsynced_statements);
    bool ok = true;

    for (std::size_t i = 0; i < held.size(); ++i) {
        DbHeldWrite& write = held[i];
        if (write.isolated) continue;
        if (held_write_superseded(backend, held, i, open_begin, open_end)) continue;
        // Despite the std::move, write.statement is still whole when the send fails, because
        // send_statement takes it by reference and moves from it only after success.
        if (!send_statement(backend, write.operation, write.table, write.row_id, std::move(write.statement), 0,
                            PGRES_COMMAND_OK, false)) {
            unsent.push_back(std::move(write));
        }
    }
    // This closes the ordinary batch before an isolated write is sent. The count can be 0 when
    // only isolated writes are held, and then no empty batch is submitted.
    if (backend.unsynced_statements > 0 && !send_sync(backend)) ok = false;

    for (std::size_t i = 0; i < held.size(); ++i) {
        DbHeldWrite& write = held[i];
        if (!write.isolated) continue;
        // After a failed sync the earlier batch is still open, and an isolated write sent now
        // would join it and share its fate. The remaining isolated writes therefore stay held
        // until a later sync.
        if (!ok) {
            unsent.push_back(std::move(write));
            continue;
        }
        if (held_write_superseded(backend, held, i, open_begin, open_end)) continue;
        if (!send_statement(backend, write.operation, write.table, write.row_id, std::move(write.statement), 0,
                            PGRES_COMMAND_OK, true)) {
            unsent.push_back(std::move(write));
            continue;
        }
        if (!send_sync(backend)) ok = false;
    }

    // held_writes was emptied at the start, so this puts back just the writes that failed to go
    // out; superseded ones are dropped for good.
    backend.held_writes.swap(unsent);
    return ok;
}

}  // namespace

u32 db_current_thread_index() {
    // Each thread draws its number on its first call and keeps it. Numbering starts at 1.
    thread_local u32 index = next_thread_index.fetch_add(1);
    return index;
}

s64 db_async_awaited_count(const PostgresBackend& backend) {
    // Entries before next_pending_index have had their results but stay in the vector until it is
    // compacted. With 12 entries and an index of 9, 3 are awaited; statements not yet synced are
    // among those counted.
    return static_cast<s64>(backend.pending_results.size()) - backend.next_pending_index;
}

bool db_async_on_owner_thread(PostgresBackend& backend, std::string_view operation) {
    u32 current = db_current_thread_index();
    // The first thread to get here becomes the owner, so the first pipeline call has to come from
    // the thread that will do all the later ones.
    if (!backend.owner_thread_set) {
        backend.owner_thread = current;
        backend.owner_thread_set = true;
        log(LOG_NONE, LOG_TOPIC_DATABASE, "db pipeline owner thread established thread=%", current);
        return true;
    }
    if (backend.owner_thread == current) return true;
    log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline thread violation operation=% owner_thread=% current_thread=%",
        operation, backend.owner_thread, current);
    return false;
}

bool db_async_start(PostgresBackend& backend) {
    if (backend.pipeline_active) return true;
    if (!backend.conn) return false;
    if (!db_async_on_owner_thread(backend, "start")) return false;
    // Nonblocking mode comes first: with blocking sends, a full output buffer could leave client
    // and server each waiting for the other to read.
    if (PQsetnonblocking(backend.conn, 1) != 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Could not enable nonblocking PostgreSQL mode: %", PQerrorMessage(backend.conn));
        return false;
    }
    if (PQenterPipelineMode(backend.conn) == 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Could not enter PostgreSQL pipeline mode: %", PQerrorMessage(backend.conn));
        return false;
    }
    backend.pipeline_active = true;
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline mode active nonblocking=true next_batch=%", backend.next_batch_id);
    return true;
}

bool db_async_send_params(PostgresBackend& backend, std::string_view operation, std::string_view table, s64 row_id,
                          std::string_view sql, s32 param_count, const Oid* param_types,
                          const char* const* param_values, const int* param_lengths, const int* param_formats,
                          s32 result_format, ExecStatusType expected_status) {
    if (!backend.pipeline_active) fatal_assertion("db_async_send_params requires pipeline mode");
    if (!db_async_on_owner_thread(backend, "send")) return false;
    DbStatementCopy copy = copy_statement(sql, param_count, param_types, param_values, param_lengths, param_formats);

    // A write of a row that recently made its batch fail goes alone, so that it cannot take the frame's
    // other writes down with it again.
    if (!backend.suspect_writes.empty() &&
        backend.suspect_writes.contains(db_write_key(operation, table, row_id))) {
        DbHeldWrite write;
        write.operation.assign(operation);
        write.table.assign(table);
        write.row_id = row_id;
        write.statement = std::move(copy);
        write.isolated = true;
        // Nothing has been sent yet, and true only means that the write was taken over. The next
        // db_async_sync_frame sends it, which is why that function looks at held_writes even when
        // no statement is unsynced.
        backend.held_writes.push_back(std::move(write));
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline holding %.% id=% for a batch of its own",
            operation, table, row_id);
        return true;
    }
    return send_statement(backend, operation, table, row_id, std::move(copy), result_format, expected_status, false);
}

// An idle frame returns true without a sync, so no empty batch is made. False means that something
// could not be submitted; unsent held writes remain queued for the next call.
bool db_async_sync_frame(PostgresBackend& backend) {
    if (!backend.pipeline_active) return true;
    if (backend.unsynced_statements == 0 && backend.held_writes.empty()) return true;
    if (!db_async_on_owner_thread(backend, "sync")) return false;
    if (backend.held_writes.empty()) return send_sync(backend);
    return send_held_writes_and_sync(backend);
}

void db_async_pump(PostgresBackend& backend) {
    if (!backend.pipeline_active || !backend.conn) return;
    if (!db_async_on_owner_thread(backend, "pump")) return;

    // PQflush returns 1 while some output could not be written yet. That is no error: the rest
    // goes out in a later pump, and the two branches below log only the start and the end of such
    // a stretch.
    int flushed = PQflush(backend.conn);
    if (flushed < 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline flush failed: %", PQerrorMessage(backend.conn));
        return;
    }
    if (flushed == 1 && !backend.backpressure) {
        backend.backpressure = true;
        backend.backpressure_start_time = clock_seconds();
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline output backpressure began pending_results=%",
            db_async_awaited_count(backend));
    } else if (flushed == 0 && backend.backpressure) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline output backpressure cleared elapsed_ms=%",
            perf_elapsed_ms(backend.backpressure_start_time));
        backend.backpressure = false;
        backend.backpressure_start_time = 0.0;
    }

    // PQconsumeInput takes what the socket has without waiting. It must run before the loop, since
    // PQisBusy only judges data already read.
    if (PQconsumeInput(backend.conn) == 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline input failed: %", PQerrorMessage(backend.conn));
        return;
    }

    s64 rounds = 0;
    // PQisBusy returning 0 promises that PQgetResult will not block. In pipeline mode a null
    // result separates one statement's results from the next; it uses up a round but no entry.
    while (backend.next_pending_index < static_cast<s64>(backend.pending_results.size()) &&
           PQisBusy(backend.conn) == 0) {
        PGresult* result = PQgetResult(backend.conn);
        if (result) {
            db_async_handle_result(backend, result);
            PQclear(result);
        }
        ++rounds;
        // Null results leave next_pending_index where it is, so the loop needs a bound of its own.
        // With 5 entries it allows 18 rounds and breaks in the 19th; whatever remains is read by
        // the next pump.
        if (rounds > 2 * static_cast<s64>(backend.pending_results.size()) + 8) {
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline pump guard exhausted pending_results=%",
                db_async_awaited_count(backend));
            break;
        }
    }
    db_async_compact_results(backend);
}

void db_async_handle_result(PostgresBackend& backend, const PGresult* result) {
    ExecStatusType status = PQresultStatus(result);
    if (backend.next_pending_index >= static_cast<s64>(backend.pending_results.size())) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline returned an untracked result status=%", status);
        return;
    }
    s64 index = backend.next_pending_index;
    DbPendingResult& entry = backend.pending_results[static_cast<std::size_t>(index)];

    if (entry.kind == DB_PENDING_SYNC) {
        if (status == PGRES_PIPELINE_SYNC) {
            // The index moves past the sync before the batch is finished, so the work done there
            // already sees this batch as answered. The entry is not touched afterwards.
            backend.next_pending_index += 1;
            db_async_finish_batch(backend, index);
            return;
        }
        // The batch's statements all ran, but its commit failed (a deferred constraint, say). libpq hands
        // that error over as a result of its own ahead of the sync result, which still follows; the sync
        // entry keeps waiting for it, and the batch counts as rolled back.
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline batch=% expected sync, got %: %", entry.batch_id, status,
            PQresultErrorMessage(result));
        entry.commit_failed = true;
        if (entry.error_message.empty()) entry.error_message = PQresultErrorMessage(result);
        return;
    }

    backend.next_pending_index += 1;
    // Once a statement fails, the server skips the rest of its batch up to the sync and answers
    // each with this status. Such a statement is recorded as skipped, not failed, so the one that
    // caused the rollback can be told apart.
    if (status == PGRES_PIPELINE_ABORTED) {
        backend.batch_aborted = true;
        entry.outcome = DB_STATEMENT_SKIPPED;
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db batch=% sequence=% %.% id=% skipped because its frame batch was aborted.",
            entry.batch_id, entry.sequence, entry.operation, entry.table, entry.row_id);
    } else if (status == entry.expected_status) {
        entry.outcome = DB_STATEMENT_SUCCEEDED;
        if (context().log_level >= VERY_VERBOSE) {
            log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline result batch=% sequence=% %.% id=% status=% latency_ms=%",
                entry.batch_id, entry.sequence, entry.operation, entry.table, entry.row_id, status,
                perf_elapsed_ms(entry.sent_time));
        }
    } else {
        // The flag marks the whole batch, as earlier statements that succeeded are rolled back
        // with this one. The decision waits for the sync, where db_async_finish_batch is called.
        backend.batch_aborted = true;
        entry.outcome = DB_STATEMENT_FAILED;
        entry.error_message = PQresultErrorMessage(result);
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db batch=% sequence=% %.% id=% failed status=%: %", entry.batch_id,
            entry.sequence, entry.operation, entry.table, entry.row_id, status, entry.error_message);
    }
}

void db_async_compact_results(PostgresBackend& backend) {
    if (backend.next_pending_index == 0) return;
    if (backend.next_pending_index < static_cast<s64>(backend.pending_results.size())) return;
    // Statements of a batch that has no sync yet stay: their batch's outcome is still to come.
    if (backend.unsynced_statements > 0) return;
    // Entries are released all at once rather than from the front, so indices stay valid while
    // results are still awaited. Swapping with an empty vector also gives back its memory after a
    // large burst.
    std::vector<DbPendingResult>().swap(backend.pending_results);
    backend.next_pending_index = 0;
}

bool db_async_drain(PostgresBackend& backend) {
    if (!backend.pipeline_active) return true;
    // The drain flushes and polls the connection itself; from another thread it would race the owner.
    if (!db_async_on_owner_thread(backend, "drain")) return false;
    f64 start = clock_seconds();
    s64 pending = backend.unsynced_statements + db_async_awaited_count(backend) +
                  static_cast<s64>(backend.held_writes.size());
    if (pending > 0) log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline drain began pending=%", pending);
    // The deadline is in microseconds, as PQsocketPoll expects: a limit of 2.5 seconds adds
    // 2500000. It is set once, so retries inside the loop do not extend it.
    pg_usec_time_t deadline = PQgetCurrentTimeUSec() + static_cast<pg_usec_time_t>(backend.drain_time_limit_seconds * 1e6);

    for (;;) {
        // Rolled-back writes held for a retry count as pending: a drain ends only once they are written.
        if ((backend.unsynced_statements > 0 || !backend.held_writes.empty()) && !db_async_sync_frame(backend)) {
            return false;
        }
        db_async_pump(backend);
        // Handling results can put rolled-back writes into held_writes, so an empty result queue
        // alone does not end the drain; another round then sends them.
        if (db_async_awaited_count(backend) == 0 && backend.unsynced_statements == 0 && backend.held_writes.empty()) {
            break;
        }
        int flushed = PQflush(backend.conn);
        if (flushed < 0) return false;
        pg_usec_time_t now = PQgetCurrentTimeUSec();
        if (now >= deadline) {
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline drain gave up after % ms pending_results=% unsynced=%",
                perf_elapsed_ms(start), db_async_awaited_count(backend), backend.unsynced_statements);
            return false;
        }
        // Each wait lasts at most 100000 microseconds, a tenth of a second, and is cut to the
        // deadline. The socket is watched for writing only while output is left over, since a
        // writable socket would otherwise end every wait at once.
        pg_usec_time_t wake = now + 100000;
        if (wake > deadline) wake = deadline;
        int ready = PQsocketPoll(PQsocket(backend.conn), 1, flushed == 1, wake);
        if (ready < 0) {
            // A signal only cuts one wait short.
            if (errno == EINTR) continue;
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline socket poll failed: %", PQerrorMessage(backend.conn));
            return false;
        }
    }
    if (pending > 0) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline drain complete pending=% elapsed_ms=%", pending,
            perf_elapsed_ms(start));
    }
    return true;
}

// Brings the connection to a state where plain blocking calls are allowed. The drain has to come
// first, because libpq refuses to leave pipeline mode while results are outstanding. On false the
// pipeline is still active and the caller must not run its synchronous statements. Without an
// active pipeline there is nothing to do.
bool db_sync_barrier_begin(PostgresBackend& backend, std::string_view reason) {
    if (!backend.pipeline_active) return true;
    f64 start = clock_seconds();
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db synchronous barrier begin reason=\"%\" pending_results=% unsynced=%",
        reason, db_async_awaited_count(backend), backend.unsynced_statements);
    if (!db_async_drain(backend)) return false;
    if (PQexitPipelineMode(backend.conn) == 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Could not leave PostgreSQL pipeline mode: %", PQerrorMessage(backend.conn));
        return false;
    }
    backend.pipeline_active = false;
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db synchronous barrier ready reason=\"%\" elapsed_ms=%", reason,
        perf_elapsed_ms(start));
    return true;
}

// Starts pipeline mode even if it was off when the barrier began. On false the connection stays
// synchronous.
bool db_sync_barrier_end(PostgresBackend& backend, std::string_view reason) {
    if (!db_async_start(backend)) return false;
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db synchronous barrier end reason=\"%\"", reason);
    return true;
}

bool db_async_shutdown(PostgresBackend& backend) {
    if (!backend.pipeline_active) return true;
    f64 start = clock_seconds();
    log(LOG_NONE, LOG_TOPIC_DATABASE, "db pipeline shutdown drain begin pending_results=% unsynced=%",
        db_async_awaited_count(backend), backend.unsynced_statements);
    // Uses the barrier without its end, so pipeline mode stays off after a successful shutdown.
    if (!db_sync_barrier_begin(backend, "shutdown")) return false;
    log(LOG_NONE, LOG_TOPIC_DATABASE, "db pipeline shutdown drain complete elapsed_ms=%", perf_elapsed_ms(start));
    return true;
}

bool db_async_has_pending_work() {
    const PostgresBackend& backend = main_db_backend;
    if (!backend.pipeline_active) return false;
    // Held writes count too, as they have no entry in pending_results until they are sent.
    return backend.unsynced_statements > 0 || db_async_awaited_count(backend) > 0 || !backend.held_writes.empty();
}
