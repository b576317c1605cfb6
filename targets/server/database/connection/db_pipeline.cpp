#include "targets/server/database/connection/db_pipeline.h"

#include "definitions/logger.h"
#include "engine/math/fnv1a.h"
#include "engine/metrics.h"
#include "engine/platform/clock.h"
#include "engine/platform/socket_buffer.h"
#include "targets/server/database/connection/db_server_lock.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/db_economy_retries.h"
#include "targets/server/database/connection/db_resend_order.h"
#include "targets/server/database/connection/db_timetable_retries.h"
#include "targets/server/database/connection/db_write_journal.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/runtime_state.h"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <unordered_set>

namespace {

std::atomic<u32> next_thread_index{1};

// What a copy keeps allocated, counted against the spare buffers' bound.
std::size_t retained_bytes(const DbStatementCopy& copy) {
    return sizeof(DbStatementCopy) + copy.sql.capacity() + copy.bytes.capacity() +
           sizeof(Oid) * copy.types.capacity() +
           sizeof(int) * (copy.offsets.capacity() + copy.lengths.capacity() + copy.formats.capacity());
}

const std::string* shared_text(PostgresBackend& backend, std::string_view sql) {
    // Compared by content: a caller may build each text in the same buffer.
    if (backend.last_statement_text && *backend.last_statement_text == sql) return backend.last_statement_text;
    auto found = backend.statement_texts.find(sql);
    if (found == backend.statement_texts.end()) found = backend.statement_texts.emplace(sql).first;
    backend.last_statement_text = &*found;
    return backend.last_statement_text;
}

DbStatementCopy copy_statement(PostgresBackend& backend, std::string_view sql, bool varying_text, s32 param_count,
                               const Oid* param_types, const char* const* param_values, const int* param_lengths,
                               const int* param_formats) {
    DbStatementCopy copy;
    if (!backend.spare_statements.empty()) {
        copy = std::move(backend.spare_statements.back());
        backend.spare_statements.pop_back();
        backend.spare_statement_bytes -= retained_bytes(copy);
    }
    copy.varying_text = varying_text;
    if (varying_text) {
        copy.shared_sql = nullptr;
        copy.sql.assign(sql);
    } else {
        copy.shared_sql = shared_text(backend, sql);
        copy.sql.clear();
    }
    copy.types.clear();
    copy.formats.clear();
    copy.offsets.clear();
    copy.lengths.clear();
    copy.bytes.clear();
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

u64 statement_digest(const DbStatementCopy& copy) {
    return db_statement_digest(copy.text(), copy.types.empty() ? nullptr : copy.types.data(), copy.types.size());
}

u64 remembered_statement_digest(PostgresBackend& backend, const DbStatementCopy& copy) {
    if (backend.last_digest != 0 && copy.types == backend.last_digest_types &&
        ((copy.shared_sql && copy.shared_sql == backend.last_digest_text) || copy.text() == backend.last_digest_sql)) {
        return backend.last_digest;
    }
    backend.last_digest = statement_digest(copy);
    backend.last_digest_name = db_statement_name(backend.last_digest);
    backend.last_digest_sql = copy.text();
    backend.last_digest_text = copy.shared_sql;
    backend.last_digest_types = copy.types;
    return backend.last_digest;
}

void grow_send_queue(PGconn* conn) { platform_socket_grow_send_buffer(PQsocket(conn), DB_PIPELINE_SEND_QUEUE_BYTES); }

bool connection_bad(const PostgresBackend& backend) { return !backend.conn || PQstatus(backend.conn) == CONNECTION_BAD; }

// A result that reports the end of the session rather than a refused statement: the server was stopped,
// the backend terminated, or the link cut.
bool connection_failure(const PostgresBackend& backend, const PGresult* result) {
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_FATAL_ERROR && status != PGRES_BAD_RESPONSE) return false;
    if (connection_bad(backend)) return true;
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    if (!state) return status == PGRES_BAD_RESPONSE;
    std::string_view code(state);
    return code.starts_with("08") || code == "57P01" || code == "57P02" || code == "57P03";
}

// The prepared statement a write ran by name is not there: its preparation went in an earlier batch that
// was rolled back before the server reached it, after this write had already been sent. That is no fault
// of the write: like a statement skipped by an aborted batch it goes again, and is prepared anew then.
bool sqlstate_is(const PGresult* result, std::string_view code) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    return state && std::string_view(state) == code;
}

bool statement_name_lost(const PGresult* result) { return sqlstate_is(result, "26000"); }

// A preparation of the text sent and not yet answered. Looked for only when a write found its statement
// missing, which is rare.
bool preparation_follows(const PostgresBackend& backend, u64 digest) {
    for (std::size_t i = static_cast<std::size_t>(backend.next_pending_index); i < backend.pending_results.size(); ++i) {
        const DbPendingResult& later = backend.pending_results[i];
        if (later.kind == DB_PENDING_PREPARE && later.digest == digest) return true;
    }
    return false;
}

// A unique violation of the primary key on the write's own row id: a create whose row is already there.
bool own_row_exists(const PGresult* result, const DbPendingResult& entry) {
    const char* state = PQresultErrorField(result, PG_DIAG_SQLSTATE);
    const char* constraint = PQresultErrorField(result, PG_DIAG_CONSTRAINT_NAME);
    const char* detail = PQresultErrorField(result, PG_DIAG_MESSAGE_DETAIL);
    if (!state || !constraint || !detail || std::string_view(state) != "23505") return false;
    if (!std::string_view(constraint).ends_with("_pkey")) return false;
    return std::string_view(detail).find("=(" + std::to_string(entry.row_id) + ")") != std::string_view::npos;
}

enum SEND_OUTCOME : u8 { SEND_OK, SEND_FAILED, SEND_LOST };

// What a write carries besides its statement.
struct Write_Meta {
    std::string_view operation;
    std::string_view table;
    s64 row_id = 0;
    s64 serial = 0;
    u32 label = 0;
    bool tombstone = false;
    bool maybe_committed = false;
    s64 group = 0;
    DbRowTrack* track = nullptr;
};

Write_Meta meta_of(const DbHeldWrite& write) {
    return {write.operation, write.table, write.row_id, write.serial, write.label, write.tombstone,
            write.maybe_committed, write.group, write.track};
}

SEND_OUTCOME fail_send(PostgresBackend& backend, const Write_Meta& meta) {
    if (connection_bad(backend)) {
        db_connection_broken(backend, PQerrorMessage(backend.conn));
        return SEND_LOST;
    }
    log(LOG_ERROR, LOG_TOPIC_DATABASE, "db async send failed %.% id=%: %", meta.operation, meta.table, meta.row_id,
        PQerrorMessage(backend.conn));
    return SEND_FAILED;
}

bool send_sync(PostgresBackend& backend) {
    if (PQsendPipelineSync(backend.conn) == 0) {
        if (connection_bad(backend)) {
            db_connection_broken(backend, PQerrorMessage(backend.conn));
            return false;
        }
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline sync send failed: %", PQerrorMessage(backend.conn));
        return false;
    }
    DbPendingResult entry;
    entry.kind = DB_PENDING_SYNC;
    entry.batch_id = backend.current_batch_id;
    entry.statement_count = backend.unsynced_statements;
    entry.entry_count = backend.unsynced_entries;
    entry.batch_start_time = backend.batch_start_time;
    backend.pending_results.push_back(std::move(entry));
    log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline batch submitted id=% statements=% pending_results=%",
        backend.current_batch_id, backend.unsynced_statements, db_async_awaited_count(backend));
    backend.unsynced_statements = 0;
    backend.unsynced_entries = 0;
    backend.current_batch_id = 0;
    backend.batch_start_time = 0.0;
    return true;
}

// Hands one statement to libpq in the open batch (opening one when none is), prepared on first use on
// this connection, keeping its copy for a retry. The copy stays with the caller unless it was sent.
SEND_OUTCOME send_statement(PostgresBackend& backend, const Write_Meta& meta, DbStatementCopy& copy,
                            s32 result_format, ExecStatusType expected_status, bool isolated) {
    if (backend.unsynced_entries == 0) {
        backend.current_batch_id = backend.next_batch_id++;
        backend.batch_start_time = clock_seconds();
    }
    s64 sequence = backend.unsynced_statements + 1;

    std::size_t count = copy.offsets.size();
    backend.send_values.resize(count);
    const char** values = backend.send_values.data();
    for (std::size_t i = 0; i < count; ++i) {
        values[i] = copy.offsets[i] < 0 ? nullptr : copy.bytes.data() + copy.offsets[i];
    }
    const int* formats = copy.formats.empty() ? nullptr : copy.formats.data();
    int sent = 0;
    u64 digest = 0;
    if (backend.prepare_statements && !copy.varying_text) {
        digest = remembered_statement_digest(backend, copy);
        const char* name = backend.last_digest_name.c_str();
        if (!backend.prepared_statements.contains(digest)) {
            if (PQsendPrepare(backend.conn, name, copy.text().c_str(), static_cast<int>(count),
                              copy.types.empty() ? nullptr : copy.types.data()) == 0) {
                return fail_send(backend, meta);
            }
            DbPendingResult prepare;
            prepare.kind = DB_PENDING_PREPARE;
            prepare.batch_id = backend.current_batch_id;
            prepare.digest = digest;
            backend.pending_results.push_back(std::move(prepare));
            backend.unsynced_entries += 1;
            backend.awaited_prepares += 1;
            backend.prepared_statements.emplace(digest, true);
        }
        sent = PQsendQueryPrepared(backend.conn, name, static_cast<int>(count), values, copy.lengths.data(),
                                   formats, result_format);
    } else {
        sent = PQsendQueryParams(backend.conn, copy.text().c_str(), static_cast<int>(count),
                                 copy.types.empty() ? nullptr : copy.types.data(), values, copy.lengths.data(),
                                 formats, result_format);
    }
    if (sent == 0) return fail_send(backend, meta);

    DbPendingResult& entry = backend.pending_results.emplace_back();
    entry.kind = DB_PENDING_STATEMENT;
    entry.batch_id = backend.current_batch_id;
    entry.sequence = sequence;
    entry.operation.assign(meta.operation);
    entry.table.assign(meta.table);
    entry.row_id = meta.row_id;
    entry.expected_status = expected_status;
    entry.sent_time = clock_seconds();
    entry.statement = std::move(copy);
    entry.isolated = isolated;
    entry.serial = meta.serial;
    entry.send_number = backend.next_send_number++;
    entry.label = meta.label;
    entry.tombstone = meta.tombstone;
    entry.maybe_committed = meta.maybe_committed;
    entry.group = meta.group;
    entry.track = meta.track;
    entry.digest = digest;
    backend.unsynced_statements += 1;
    backend.unsynced_entries += 1;
    log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline queued batch=% sequence=% %.% id=% pending_results=%",
        backend.current_batch_id, sequence, meta.operation, meta.table, meta.row_id, db_async_awaited_count(backend));
    return SEND_OK;
}

// Sends the held writes at the head of the next batch, in the order they were made: the ordinary ones
// join the open batch; each group (an isolated write is a group of one) goes in a batch of its own.
// Writes that could not be sent stay held. False when a send or a sync failed.
bool send_held_writes(PostgresBackend& backend) {
    if (backend.held_writes.empty()) return true;
    std::vector<DbHeldWrite> held;
    held.swap(backend.held_writes);
    backend.held_index.clear();
    // Each held write becomes an awaited result: room for all of them at once.
    db_reserve_more(backend.pending_results, held.size() + 1);
    // The list stands in the order of the rows' first writes, each with its newest copy; the resend follows
    // the foreign keys (db_resend_order.h).
    std::vector<std::size_t> order = db_resend_order(backend, held);
    bool moved = false;
    for (std::size_t i = 0; i < order.size() && !moved; ++i) moved = order[i] != i;
    if (moved) {
        std::vector<DbHeldWrite> ordered;
        ordered.reserve(held.size());
        for (std::size_t index : order) ordered.push_back(std::move(held[index]));
        held.swap(ordered);
    }

    std::vector<DbHeldWrite> unsent;
    bool ok = true;
    auto send_one = [&](DbHeldWrite& write) {
        DbRowTrack* track = write.track;
        if (db_track_supersedes(backend, track, write.label, write.serial)) {
            db_release_row_track(backend, track, true);
            return;
        }
        SEND_OUTCOME outcome = send_statement(backend, meta_of(write), write.statement, 0, PGRES_COMMAND_OK, write.isolated);
        if (outcome == SEND_OK) {
            if (track) track->held -= 1;
            return;
        }
        ok = false;
        unsent.push_back(std::move(write));
    };

    // First the ordinary writes, in the open batch; a write behind an isolated one of its row waits for it.
    std::vector<DbHeldWrite> rest;
    std::unordered_set<DbRowKey, DbRowKeyHash> behind;
    for (DbHeldWrite& write : held) {
        bool waits = write.isolated;
        if (!waits && !behind.empty() && write.row_id != 0) waits = behind.contains(db_row_key(backend, write.label, write.row_id));
        if (waits || backend.connection_lost) {
            if (write.row_id != 0 && write.isolated) behind.insert(db_row_key(backend, write.label, write.row_id));
            rest.push_back(std::move(write));
            continue;
        }
        send_one(write);
    }
    // Then each group in a batch of its own, and what waited behind it after it.
    std::size_t i = 0;
    while (i < rest.size()) {
        if (backend.connection_lost) {
            for (; i < rest.size(); ++i) unsent.push_back(std::move(rest[i]));
            break;
        }
        if (!rest[i].isolated) {
            send_one(rest[i]);
            ++i;
            continue;
        }
        std::size_t end = i + 1;
        while (end < rest.size() && rest[i].group != 0 && rest[end].group == rest[i].group) ++end;
        if (backend.unsynced_entries > 0 && !send_sync(backend)) {
            ok = false;
            for (; i < rest.size(); ++i) unsent.push_back(std::move(rest[i]));
            break;
        }
        for (; i < end; ++i) send_one(rest[i]);
        if (backend.unsynced_entries > 0 && !send_sync(backend)) ok = false;
    }
    // A loss on the way handed the writes in flight back to the held list: keep both.
    for (DbHeldWrite& write : backend.held_writes) unsent.push_back(std::move(write));
    if (unsent.empty() && held.capacity() * sizeof(DbHeldWrite) <= DB_RETAINED_LIST_BYTES) {
        // Every write went: the emptied list's storage waits for the next rollback.
        held.clear();
        backend.held_writes.swap(held);
    } else {
        backend.held_writes.swap(unsent);
    }
    db_rebuild_held_index(backend);
    return ok;
}

// The index just past the last finished batch: statements from here on await their batch's outcome.
std::size_t first_unfinished_index(const PostgresBackend& backend) {
    std::size_t start = static_cast<std::size_t>(backend.next_pending_index);
    while (start > 0 && backend.pending_results[start - 1].kind != DB_PENDING_SYNC) --start;
    return start;
}

// One drain: `wait_for_connection` lets it wait for a lost connection to come back (the final drain).
bool drain(PostgresBackend& backend, bool wait_for_connection) {
    if (!backend.pipeline_active) return true;
    // The drain flushes and polls the connection itself; from another thread it would race the owner.
    if (!db_async_on_owner_thread(backend, "drain")) return false;
    if (backend.connection_lost && backend.gave_up_on_connection) wait_for_connection = false;
    if (backend.connection_lost && !wait_for_connection) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline drain refused: the connection is lost");
        return false;
    }
    f64 start = clock_seconds();
    s64 pending = backend.unsynced_statements + db_async_awaited_count(backend) +
                  static_cast<s64>(backend.held_writes.size());
    if (pending > 0) log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline drain began pending=%", pending);
    // The limit counts time without any result: a long batch whose results keep coming is not cut off.
    pg_usec_time_t limit = static_cast<pg_usec_time_t>(backend.drain_time_limit_seconds * 1e6);
    pg_usec_time_t last_progress = PQgetCurrentTimeUSec();
    auto gave_up = [&] {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline drain gave up after % ms pending_results=% unsynced=%",
            perf_elapsed_ms(start), db_async_awaited_count(backend), backend.unsynced_statements);
        return false;
    };

    for (;;) {
        if (backend.connection_lost) {
            if (!wait_for_connection) return false;
            if (db_connection_recover(backend)) {
                last_progress = PQgetCurrentTimeUSec();
                continue;
            }
            pg_usec_time_t now = PQgetCurrentTimeUSec();
            if (now - last_progress >= limit) {
                backend.gave_up_on_connection = true;
                return gave_up();
            }
            pg_usec_time_t wake = std::min(now + 100000, last_progress + limit);
            if (backend.reconnect_conn) {
                // Once asked for the lock, the new session is always writable: only its answer is waited for.
                PQsocketPoll(PQsocket(backend.reconnect_conn), 1, backend.reconnect_lock_sent ? 0 : 1, std::min(wake, now + 20000));
            } else {
                pg_usec_time_t retry = static_cast<pg_usec_time_t>(backend.next_reconnect_time * 1e6) -
                                       static_cast<pg_usec_time_t>(clock_seconds() * 1e6) + now;
                PQsocketPoll(-1, 0, 0, std::min(wake, std::max(retry, now + 1000)));
            }
            continue;
        }
        // Rolled-back writes held for a retry count as pending: a drain ends only once they are written.
        if ((backend.unsynced_entries > 0 || !backend.held_writes.empty()) && !db_async_sync_frame(backend)) {
            if (backend.connection_lost) continue;
            return false;
        }
        s64 matched = backend.results_matched;
        db_async_pump(backend);
        if (backend.connection_lost) continue;
        if (backend.results_matched != matched) last_progress = PQgetCurrentTimeUSec();
        if (db_async_awaited_count(backend) == 0 && backend.unsynced_entries == 0 && backend.held_writes.empty()) {
            break;
        }
        // A rollback just handed writes back: send them at once instead of waiting on an idle socket.
        if (db_async_awaited_count(backend) == 0) continue;
        int flushed = PQflush(backend.conn);
        if (flushed < 0) {
            if (connection_bad(backend)) {
                db_connection_broken(backend, PQerrorMessage(backend.conn));
                continue;
            }
            return false;
        }
        pg_usec_time_t now = PQgetCurrentTimeUSec();
        if (now - last_progress >= limit) return gave_up();
        pg_usec_time_t wake = std::min(now + 100000, last_progress + limit);
        int ready = PQsocketPoll(PQsocket(backend.conn), 1, flushed == 1, wake);
        if (ready < 0) {
            // A signal only cuts one wait short.
            if (errno == EINTR) continue;
            if (connection_bad(backend)) {
                db_connection_broken(backend, PQerrorMessage(backend.conn));
                continue;
            }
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

bool barrier_begin(PostgresBackend& backend, std::string_view reason, bool wait_for_connection) {
    if (!backend.pipeline_active) return true;
    f64 start = clock_seconds();
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db synchronous barrier begin reason=\"%\" pending_results=% unsynced=%",
        reason, db_async_awaited_count(backend), backend.unsynced_statements);
    if (!drain(backend, wait_for_connection)) return false;
    if (PQexitPipelineMode(backend.conn) == 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Could not leave PostgreSQL pipeline mode: %", PQerrorMessage(backend.conn));
        return false;
    }
    backend.pipeline_active = false;
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db synchronous barrier ready reason=\"%\" elapsed_ms=%", reason,
        perf_elapsed_ms(start));
    return true;
}

}  // namespace

void db_recycle_statement(PostgresBackend& backend, DbStatementCopy& copy) {
    std::size_t bytes = retained_bytes(copy);
    if (backend.spare_statement_bytes + bytes <= DB_RETAINED_LIST_BYTES) {
        backend.spare_statement_bytes += bytes;
        backend.spare_statements.push_back(std::move(copy));
    }
    copy = DbStatementCopy{};
}

u32 db_current_thread_index() {
    thread_local u32 index = next_thread_index.fetch_add(1);
    return index;
}

s64 db_async_awaited_count(const PostgresBackend& backend) {
    return static_cast<s64>(backend.pending_results.size()) - backend.next_pending_index - backend.awaited_prepares;
}

int db_async_awaited_socket(const PostgresBackend& backend) {
    if (!backend.pipeline_active || !backend.conn || backend.connection_lost) return -1;
    if (backend.pending_results.size() == static_cast<std::size_t>(backend.next_pending_index)) return -1;
    return PQsocket(backend.conn);
}

void db_log_batch_tally(PostgresBackend& backend) {
    const DbBatchTally tally = backend.batch_tally;
    backend.batch_tally = DbBatchTally{};
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline since the last heartbeat: batches=% statements=% rows=% slowest_batch_ms=%",
        tally.batches, tally.statements, tally.rows, perf_format_ms(tally.slowest_ms));
}

s64 db_async_last_batch_id(const PostgresBackend& backend) { return backend.next_batch_id - 1; }

s64 db_async_oldest_awaited_batch_id(const PostgresBackend& backend) {
    if (backend.next_pending_index < static_cast<s64>(backend.pending_results.size())) {
        return backend.pending_results[static_cast<std::size_t>(backend.next_pending_index)].batch_id;
    }
    return backend.unsynced_entries > 0 ? backend.current_batch_id : 0;
}

s64 db_async_stored_through_batch_id(const PostgresBackend& backend) { return backend.stored_through_batch; }

void db_note_write_owed(PostgresBackend& backend) {
    // A batch open now may still take the new attempt (held writes join it at its sync); otherwise the
    // next batch opened is the first that can.
    backend.writes_owed = true;
    if (backend.write_journal) db_journal_note_requeue(backend);
    backend.owed_from_batch = backend.current_batch_id != 0 ? backend.current_batch_id : backend.next_batch_id;
    backend.owed_through_batch = 0;
}

void db_note_batch_stored(PostgresBackend& backend, s64 batch_id) {
    if (backend.writes_owed) {
        if (backend.owed_through_batch == 0 || batch_id < backend.owed_through_batch) return;
        backend.writes_owed = false;
    }
    backend.stored_through_batch = std::max(backend.stored_through_batch, batch_id);
}

bool db_async_isolated_writes_owed(const PostgresBackend& backend) {
    for (const DbHeldWrite& write : backend.held_writes) {
        if (write.isolated) return true;
    }
    return false;
}

bool db_async_on_owner_thread(PostgresBackend& backend, std::string_view operation) {
    u32 current = db_current_thread_index();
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
    // A connection lost during blocking work comes back in pipeline mode through the pump.
    if (backend.connection_lost || connection_bad(backend)) {
        if (!backend.connection_lost) db_connection_broken(backend, PQerrorMessage(backend.conn));
        backend.pipeline_active = true;
        return true;
    }
    if (PQsetnonblocking(backend.conn, 1) != 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Could not enable nonblocking PostgreSQL mode: %", PQerrorMessage(backend.conn));
        return false;
    }
    if (PQenterPipelineMode(backend.conn) == 0) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Could not enter PostgreSQL pipeline mode: %", PQerrorMessage(backend.conn));
        return false;
    }
    grow_send_queue(backend.conn);
    backend.pipeline_active = true;
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline mode active nonblocking=true next_batch=%", backend.next_batch_id);
    return true;
}

bool db_async_send_params(PostgresBackend& backend, std::string_view operation, std::string_view table, s64 row_id,
                          std::string_view sql, s32 param_count, const Oid* param_types,
                          const char* const* param_values, const int* param_lengths, const int* param_formats,
                          s32 result_format, ExecStatusType expected_status, bool tombstone, bool varying_text) {
    if (!backend.pipeline_active) fatal_assertion("db_async_send_params requires pipeline mode");
    if (!db_async_on_owner_thread(backend, "send")) return false;
    DbStatementCopy copy =
        copy_statement(backend, sql, varying_text, param_count, param_types, param_values, param_lengths, param_formats);

    Write_Meta meta;
    meta.operation = operation;
    meta.table = table;
    meta.row_id = row_id;
    meta.serial = backend.next_write_serial++;
    meta.label = db_intern_label(backend, operation, table);
    meta.tombstone = tombstone;

    // A write of a row that recently made its batch fail goes alone, so that it cannot take the frame's
    // other writes down with it again; one of a commit failure's halves goes with its half.
    bool suspect = false;
    if (!backend.maybe_committed_creates.empty() && operation == "create") {
        auto marked = backend.maybe_committed_creates.find(db_write_key(operation, table, row_id));
        if (marked != backend.maybe_committed_creates.end()) {
            backend.maybe_committed_creates.erase(marked);
            // Alone, so that finding its row stored fails nothing else.
            meta.maybe_committed = true;
            meta.group = backend.next_group_id++;
            backend.write_groups.erase(db_write_key(operation, table, row_id));
        }
    }
    if (meta.group == 0 && (!backend.suspect_writes.empty() || !backend.write_groups.empty())) {
        std::string key = db_write_key(operation, table, row_id);
        auto grouped = backend.write_groups.find(key);
        if (grouped != backend.write_groups.end()) {
            meta.group = grouped->second;
            backend.write_groups.erase(grouped);
        } else if (backend.suspect_writes.contains(key)) {
            suspect = true;
            meta.group = backend.next_group_id++;
        }
    }
    DbRowTrack* track = db_track_write(backend, meta.label, row_id, meta.serial, false);
    meta.track = track;
    if (backend.write_journal && db_journal_recording(backend))
        db_journal_note_write(backend, operation, table, row_id, tombstone, copy);

    auto hold = [&] {
        DbHeldWrite write;
        write.operation.assign(operation);
        write.table.assign(table);
        write.row_id = row_id;
        write.statement = std::move(copy);
        write.serial = meta.serial;
        write.label = meta.label;
        write.tombstone = tombstone;
        write.maybe_committed = meta.maybe_committed;
        write.group = meta.group;
        write.isolated = meta.group != 0;
        write.track = track;
        if (track) track->held += 1;
        db_hold_write(backend, std::move(write));
        if (suspect) {
            log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline holding %.% id=% for a batch of its own",
                operation, table, row_id);
        }
        return true;
    };

    // While the connection is lost, behind an older held write of the same row, and while a full journal
    // waits to be emptied, a write waits.
    if (backend.connection_lost || meta.group != 0 || (track && track->held > 0)) return hold();
    if (backend.write_journal && db_journal_holds_writes(backend)) return hold();
    // Resent writes lead the batch this write opens.
    if (!backend.held_writes.empty() && backend.unsynced_entries == 0) {
        send_held_writes(backend);
        if (backend.connection_lost || (track && track->held > 0)) return hold();
    }
    SEND_OUTCOME outcome = send_statement(backend, meta, copy, result_format, expected_status, false);
    if (outcome == SEND_OK) return true;
    if (outcome == SEND_LOST) return hold();
    db_release_row_track(backend, track, false);
    return false;
}

bool db_async_sync_frame(PostgresBackend& backend) {
    if (!backend.pipeline_active) return true;
    // Nothing can be sent while the connection is lost; the writes wait for it, and the journal takes the
    // frame's as a batch of its own numbering.
    if (backend.connection_lost) {
        if (backend.write_journal) db_journal_close_frame(backend, backend.next_batch_id++);
        return true;
    }
    if (backend.write_journal && db_journal_holds_writes(backend)) {
        // A journal with a gap: what was held when the connection came back goes first, alone; newer writes
        // wait until it is stored and the journal emptied.
        if (backend.write_journal->gap_sent || db_async_awaited_count(backend) > 0) return true;
        backend.write_journal->gap_sent = true;
    }
    if (backend.unsynced_entries == 0 && backend.held_writes.empty()) return true;
    if (!db_async_on_owner_thread(backend, "sync")) return false;
    bool ok = send_held_writes(backend);
    if (backend.unsynced_entries > 0 && !send_sync(backend)) ok = false;
    if (backend.write_journal && !backend.connection_lost) db_journal_close_frame(backend, backend.next_batch_id - 1);
    // Every attempt owed went with this flush (dirty marks and held writes alike): its batches are the
    // ones the stored mark waits for.
    const s64 last_opened = backend.next_batch_id - 1;
    if (backend.writes_owed && backend.owed_through_batch == 0 && last_opened >= backend.owed_from_batch &&
        !backend.connection_lost)
        backend.owed_through_batch = last_opened;
    return ok || backend.connection_lost;
}

void db_async_pump(PostgresBackend& backend) {
    if (!backend.pipeline_active || !backend.conn) return;
    if (!db_async_on_owner_thread(backend, "pump")) return;
    if (backend.connection_lost) {
        db_connection_recover(backend);
        return;
    }

    int flushed = PQflush(backend.conn);
    if (flushed < 0) {
        if (connection_bad(backend)) return db_connection_broken(backend, PQerrorMessage(backend.conn));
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

    if (PQconsumeInput(backend.conn) == 0) {
        if (connection_bad(backend)) return db_connection_broken(backend, PQerrorMessage(backend.conn));
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline input failed: %", PQerrorMessage(backend.conn));
        return;
    }

    s64 rounds = 0;
    while (backend.next_pending_index < static_cast<s64>(backend.pending_results.size()) &&
           PQisBusy(backend.conn) == 0) {
        PGresult* result = PQgetResult(backend.conn);
        if (result) {
            if (connection_failure(backend, result)) {
                std::string message = PQresultErrorMessage(result);
                PQclear(result);
                return db_connection_broken(backend, message);
            }
            db_async_handle_result(backend, result);
            PQclear(result);
        }
        ++rounds;
        if (rounds > 2 * static_cast<s64>(backend.pending_results.size()) + 8) {
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline pump guard exhausted pending_results=%",
                db_async_awaited_count(backend));
            break;
        }
    }
    if (connection_bad(backend)) return db_connection_broken(backend, PQerrorMessage(backend.conn));
    db_async_compact_results(backend);
    if (backend.write_journal) db_journal_empty_when_stored(backend);
}

void db_async_handle_result(PostgresBackend& backend, const PGresult* result) {
    ExecStatusType status = PQresultStatus(result);
    if (backend.next_pending_index >= static_cast<s64>(backend.pending_results.size())) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline returned an untracked result status=%", status);
        return;
    }
    s64 index = backend.next_pending_index;
    DbPendingResult& entry = backend.pending_results[static_cast<std::size_t>(index)];
    backend.results_matched += 1;

    if (entry.kind == DB_PENDING_PREPARE) {
        backend.next_pending_index += 1;
        backend.awaited_prepares -= 1;
        if (status == PGRES_COMMAND_OK) return;
        backend.batch_aborted = true;
        if (sqlstate_is(result, "42P05")) {
            // Already prepared on this connection (a preparation sent again after a write found it
            // missing, while an earlier one was still on its way): the statement is there to use. The
            // batch is rolled back all the same; its writes go again without preparing it.
            backend.prepared_statements.emplace(entry.digest, true);
            return;
        }
        // Not prepared after all: the next use prepares it again. A refused text is the fault of the
        // write that follows, which reports it.
        backend.prepared_statements.erase(entry.digest);
        if (status != PGRES_PIPELINE_ABORTED) backend.prepare_error = PQresultErrorMessage(result);
        return;
    }

    if (entry.kind == DB_PENDING_SYNC) {
        backend.prepare_error.clear();
        if (status == PGRES_PIPELINE_SYNC) {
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
    if (status == PGRES_PIPELINE_ABORTED && !backend.prepare_error.empty()) {
        backend.batch_aborted = true;
        entry.outcome = DB_STATEMENT_FAILED;
        entry.error_message = std::move(backend.prepare_error);
        backend.prepare_error.clear();
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db batch=% sequence=% %.% id=% failed status=%: %", entry.batch_id,
            entry.sequence, entry.operation, entry.table, entry.row_id, PGRES_FATAL_ERROR, entry.error_message);
    } else if (status == PGRES_PIPELINE_ABORTED || statement_name_lost(result)) {
        backend.batch_aborted = true;
        entry.outcome = DB_STATEMENT_SKIPPED;
        // The write's next attempt prepares the statement again, unless a preparation of it already
        // follows in the pipeline.
        if (status != PGRES_PIPELINE_ABORTED && !preparation_follows(backend, entry.digest)) {
            backend.prepared_statements.erase(entry.digest);
        }
        // The batch's rollback line sums its skipped writes: the write that failed has its own line.
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db batch=% sequence=% %.% id=% skipped because its frame batch was aborted.",
            entry.batch_id, entry.sequence, entry.operation, entry.table, entry.row_id);
    } else if (status == entry.expected_status) {
        entry.outcome = DB_STATEMENT_SUCCEEDED;
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline result batch=% sequence=% %.% id=% status=% latency_ms=%",
            entry.batch_id, entry.sequence, entry.operation, entry.table, entry.row_id, status,
            perf_elapsed_ms(entry.sent_time));
    } else {
        backend.batch_aborted = true;
        entry.outcome = DB_STATEMENT_FAILED;
        entry.error_message = PQresultErrorMessage(result);
        entry.own_row_exists = entry.maybe_committed && own_row_exists(result, entry);
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "db batch=% sequence=% %.% id=% failed status=%: %", entry.batch_id,
            entry.sequence, entry.operation, entry.table, entry.row_id, status, entry.error_message);
    }
}

void db_async_compact_results(PostgresBackend& backend) {
    if (backend.next_pending_index == 0) return;
    if (backend.next_pending_index < static_cast<s64>(backend.pending_results.size())) return;
    // Statements of a batch that has no sync yet stay: their batch's outcome is still to come.
    if (backend.unsynced_entries > 0) return;
    backend.pending_results.clear();
    if (backend.pending_results.capacity() * sizeof(DbPendingResult) > DB_RETAINED_LIST_BYTES) {
        std::vector<DbPendingResult>().swap(backend.pending_results);
    }
    backend.next_pending_index = 0;
}

bool db_async_drain(PostgresBackend& backend) { return drain(backend, false); }

bool db_sync_barrier_begin(PostgresBackend& backend, std::string_view reason) {
    return barrier_begin(backend, reason, false);
}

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
    if (!barrier_begin(backend, "shutdown", true)) return false;
    log(LOG_NONE, LOG_TOPIC_DATABASE, "db pipeline shutdown drain complete elapsed_ms=%", perf_elapsed_ms(start));
    return true;
}

bool db_async_has_pending_work() {
    const PostgresBackend& backend = main_db_backend;
    if (!backend.pipeline_active) return false;
    return backend.connection_lost || backend.unsynced_entries > 0 || db_async_awaited_count(backend) > 0 ||
           !backend.held_writes.empty();
}

DbUnsavedCounts db_unsaved_counts(PostgresBackend& backend) {
    DbUnsavedCounts counts;
    counts.pipeline_writes = static_cast<s64>(backend.held_writes.size());
    for (std::size_t i = first_unfinished_index(backend); i < backend.pending_results.size(); ++i) {
        if (backend.pending_results[i].kind == DB_PENDING_STATEMENT) counts.pipeline_writes += 1;
    }
    if (&backend == &main_db_backend) {
        // The lists and states a requeue feeds besides the dirty queues: a marker, a timetable or an order
        // still owed is as unsaved as a dirty row.
        counts.starting_bundle_markers = static_cast<s64>(server_runtime_state.starting_bundle_marker_retries.size());
        counts.timetables = static_cast<s64>(player_timetable_retry_ids.size());
        counts.economy = economy_retry_owed_count();
        for (const auto& [id, state] : ask_order_persistence_states) counts.orders += state.dirty || state.delete_requested ? 1 : 0;
        for (const auto& [id, state] : bid_order_persistence_states) counts.orders += state.dirty || state.delete_requested ? 1 : 0;
        for (const auto& [id, state] : transaction_persistence_states) counts.transactions += state.dirty ? 1 : 0;
    }
    std::lock_guard lock(backend.persistence_queue_mutex);
    counts.dirty_blocks = static_cast<s64>(backend.dirty_block_ids.size());
    counts.dirty_entities = static_cast<s64>(backend.dirty_entity_ids.size());
    counts.dirty_items = static_cast<s64>(backend.dirty_item_ids.size());
    counts.dirty_stockpiles = static_cast<s64>(backend.dirty_stockpile_ids.size());
    counts.dirty_tasks = static_cast<s64>(backend.dirty_task_ids.size());
    if (&backend == &main_db_backend) {
        counts.entity_delete_retries = static_cast<s64>(entity_delete_retry_ids.size());
        counts.task_delete_retries = static_cast<s64>(task_delete_retry_ids.size());
    }
    return counts;
}

bool db_drain_until_stored(PostgresBackend& backend, const std::function<void()>& flush) {
    if (!backend.pipeline_active) return db_unsaved_counts(backend).total() == 0;
    for (s32 round = 0; round < DB_FINAL_DRAIN_ROUND_LIMIT; ++round) {
        s64 matched = backend.results_matched;
        s64 requeued = backend.writes_requeued;
        s64 reconnections = backend.reconnections;
        if (flush) flush();
        db_async_sync_frame(backend);
        bool drained = drain(backend, true);
        if (db_unsaved_counts(backend).total() == 0) return true;
        if (!drained) return false;
        // A round that stored nothing, handed nothing back and reopened no connection cannot be followed by
        // one that does. A reconnection or a requeue leaves writes for the next round's flush.
        if (backend.results_matched == matched && backend.writes_requeued == requeued &&
            backend.reconnections == reconnections) {
            return false;
        }
    }
    log(LOG_ERROR, LOG_TOPIC_DATABASE, "db pipeline final drain stopped after % rounds", DB_FINAL_DRAIN_ROUND_LIMIT);
    return false;
}

bool db_connection_is_lost(const PostgresBackend& backend) { return backend.connection_lost; }

void db_connection_broken(PostgresBackend& backend, std::string_view reason) {
    if (backend.connection_lost) return;
    std::string_view text = reason;
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.remove_suffix(1);
    log(LOG_ERROR, LOG_TOPIC_DATABASE, "db connection lost: %", text.empty() ? std::string_view("no reason given") : text);
    backend.connection_lost = true;
    backend.reconnect_lock_refusal_logged = false;
    // The old session is ended from this side, so that the server lock it may still hold is free for the
    // new one once the database sees it go; the connection object stays until its successor replaces it.
    if (backend.conn && PQsocket(backend.conn) >= 0) ::shutdown(PQsocket(backend.conn), SHUT_RDWR);
    f64 now = clock_seconds();
    backend.lost_since = now;
    backend.last_lost_warning_time = now;
    backend.next_reconnect_time = now;
    backend.reconnect_delay = 0.0;

    // Every write of every unfinished batch goes back to its retry path. A batch whose sync was sent may
    // have committed before the loss; its resent creates are told apart by their own primary key.
    std::vector<DbPendingResult> pending;
    pending.swap(backend.pending_results);
    std::size_t start = static_cast<std::size_t>(backend.next_pending_index);
    while (start > 0 && pending[start - 1].kind != DB_PENDING_SYNC) --start;
    bool synced = false;
    for (std::size_t i = pending.size(); i-- > start;) {
        if (pending[i].kind == DB_PENDING_SYNC) synced = true;
        if (pending[i].kind == DB_PENDING_STATEMENT && synced) pending[i].maybe_committed = true;
    }
    backend.next_pending_index = 0;
    backend.unsynced_statements = 0;
    backend.unsynced_entries = 0;
    backend.current_batch_id = 0;
    backend.batch_start_time = 0.0;
    backend.batch_aborted = false;
    backend.backpressure = false;
    backend.backpressure_start_time = 0.0;
    backend.prepare_error.clear();
    backend.prepared_statements.clear();
    backend.awaited_prepares = 0;
    // The requeue reads the entries from the list it was given, so they sit there for it.
    backend.pending_results.swap(pending);
    for (std::size_t i = start; i < backend.pending_results.size(); ++i) {
        DbPendingResult& entry = backend.pending_results[i];
        if (entry.kind == DB_PENDING_STATEMENT) db_requeue_pending_write(backend, entry);
    }
    std::vector<DbPendingResult>().swap(backend.pending_results);
    if (backend.write_journal) db_journal_note_loss(backend);
}

namespace {

// What is at risk while the connection stays lost: the frames and writes the journal keeps, and every write
// that lives in memory only (held, or still a dirty mark or a retry list).
void log_still_lost(PostgresBackend& backend, f64 now) {
    const DbWriteJournal* journal = backend.write_journal;
    s64 memory = db_unsaved_counts(backend).total();
    log(LOG_WARNING, LOG_TOPIC_DATABASE,
        "db connection still lost after % s; % writes waiting: % frames with % writes in the journal, % in memory",
        static_cast<s64>(now - backend.lost_since), memory, journal ? journal->frames : 0, journal ? journal->writes : 0,
        memory);
}

}  // namespace

bool db_connection_recover(PostgresBackend& backend) {
    if (!backend.connection_lost) return true;
    f64 now = clock_seconds();
    auto attempt_failed = [&] {
        if (backend.reconnect_conn) PQfinish(backend.reconnect_conn);
        backend.reconnect_conn = nullptr;
        backend.reconnect_lock_sent = false;
        backend.reconnect_delay = backend.reconnect_delay <= 0.0 ? 0.25 : std::min(backend.reconnect_delay * 2.0, DB_RECONNECT_DELAY_MAX);
        backend.next_reconnect_time = now + backend.reconnect_delay;
        if (now - backend.last_lost_warning_time >= DB_LOST_WARNING_INTERVAL) {
            backend.last_lost_warning_time = now;
            log_still_lost(backend, now);
        }
        return false;
    };
    if (!backend.reconnect_conn) {
        if (now < backend.next_reconnect_time) {
            if (now - backend.last_lost_warning_time >= DB_LOST_WARNING_INTERVAL) {
                backend.last_lost_warning_time = now;
                log_still_lost(backend, now);
            }
            return false;
        }
        backend.reconnect_conn = PQconnectStart(backend.conninfo.c_str());
        backend.reconnect_attempt_start = now;
        if (!backend.reconnect_conn || PQstatus(backend.reconnect_conn) == CONNECTION_BAD) return attempt_failed();
    } else if (now - backend.reconnect_attempt_start >= backend.reconnect_attempt_limit_seconds) {
        // libpq leaves the bound of a non-blocking connect to its caller.
        return attempt_failed();
    }
    if (!backend.reconnect_lock_sent) {
        PostgresPollingStatusType polled = PQconnectPoll(backend.reconnect_conn);
        if (polled == PGRES_POLLING_FAILED) return attempt_failed();
        if (polled != PGRES_POLLING_OK) return false;
        // Nothing is written on the new session before it holds the server lock again: another server
        // may have taken the database while this one was cut off.
        if (PQsetnonblocking(backend.reconnect_conn, 1) != 0 || !db_send_server_lock(backend.reconnect_conn)) {
            return attempt_failed();
        }
        backend.reconnect_lock_sent = true;
        backend.reconnect_lock_answer = DB_SERVER_LOCK_PENDING;
    }
    DB_SERVER_LOCK_POLL answer = static_cast<DB_SERVER_LOCK_POLL>(backend.reconnect_lock_answer);
    DB_SERVER_LOCK_POLL locked = db_poll_server_lock(backend.reconnect_conn, answer);
    backend.reconnect_lock_answer = answer;
    if (locked == DB_SERVER_LOCK_PENDING) return false;
    if (locked == DB_SERVER_LOCK_HELD_ELSEWHERE && !backend.reconnect_lock_refusal_logged) {
        // The old session may still hold it until the database notices it is gone; another server may
        // hold it for good. Either way this server does not write beside it: the outage goes on.
        backend.reconnect_lock_refusal_logged = true;
        log(LOG_WARNING, LOG_TOPIC_DATABASE,
            "db connection reopened, but the database is in use by another server; writes wait until this server "
            "holds it again");
    }
    if (locked != DB_SERVER_LOCK_TAKEN) return attempt_failed();
    backend.reconnect_lock_sent = false;

    PGconn* fresh = backend.reconnect_conn;
    backend.reconnect_conn = nullptr;
    if (backend.pipeline_active && PQenterPipelineMode(fresh) == 0) {
        backend.reconnect_conn = fresh;
        return attempt_failed();
    }
    if (backend.pipeline_active) grow_send_queue(fresh);
    db_install_notice_processor(fresh);
    if (backend.conn) PQfinish(backend.conn);
    backend.conn = fresh;
    backend.connection_lost = false;
    backend.reconnect_lock_refusal_logged = false;
    backend.reconnections += 1;
    backend.gave_up_on_connection = false;
    backend.reconnect_delay = 0.0;
    backend.prepared_statements.clear();
    const DbWriteJournal* journal = backend.write_journal;
    log(LOG_NONE, LOG_TOPIC_DATABASE,
        "db connection restored after % ms; % writes to send again, % frames with % writes of them in the journal",
        perf_elapsed_ms(backend.lost_since), static_cast<s64>(backend.held_writes.size()), journal ? journal->frames : 0,
        journal ? journal->writes : 0);
    return true;
}
