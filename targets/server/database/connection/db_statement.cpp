/*
 * Runs SQL statements through libpq and turns their results into DbResult values, log lines or
 * decoded columns. A write enters through db_send_or_exec_params, which hands it to the pipeline
 * while that is active and otherwise waits for the answer, by a prepared statement where that is
 * allowed. The backend's prepared_statements map records the digests already prepared and has to
 * follow what the database session really holds. The results of blocking writes pass through
 * db_result_ok, which logs a failure in the words of db_error_message.
 */
#include "targets/server/database/connection/db_statement.h"

#include "definitions/logger.h"
#include "engine/math/fnv1a.h"
#include "engine/metrics.h"
#include "engine/platform/clock.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_pipeline.h"

#include <cstdio>
#include <cstring>

// Switching on the number needs none of these enumerators to be declared by the libpq header in
// use.
std::string_view exec_status_name(ExecStatusType status) {
    switch (static_cast<int>(status)) {
        case 0: return "PGRES_EMPTY_QUERY";
        case 1: return "PGRES_COMMAND_OK";
        case 2: return "PGRES_TUPLES_OK";
        case 3: return "PGRES_COPY_OUT";
        case 4: return "PGRES_COPY_IN";
        case 5: return "PGRES_BAD_RESPONSE";
        case 6: return "PGRES_NONFATAL_ERROR";
        case 7: return "PGRES_FATAL_ERROR";
        case 8: return "PGRES_COPY_BOTH";
        case 9: return "PGRES_SINGLE_TUPLE";
        case 10: return "PGRES_PIPELINE_SYNC";
        case 11: return "PGRES_PIPELINE_ABORTED";
        case 12: return "PGRES_TUPLES_CHUNK";
        default: return "PGRES_UNKNOWN";
    }
}

// FNV-1a over the text, a zero byte and the parameter types. The types count because a statement
// is prepared for fixed types: one text with two type lists needs two names. The zero byte marks
// where the text ends and the types begin.
u64 db_statement_digest(std::string_view sql, const Oid* types, std::size_t type_count) {
    u64 hash = FNV1A64_OFFSET_BASIS;
    auto mix = [&](const void* data, std::size_t size) {
        const unsigned char* bytes = static_cast<const unsigned char*>(data);
        for (std::size_t i = 0; i < size; ++i) {
            hash ^= bytes[i];
            hash *= FNV1A64_PRIME;
        }
    };
    mix(sql.data(), sql.size());
    mix("\0", 1);
    if (types && type_count > 0) mix(types, type_count * sizeof(Oid));
    return hash;
}

std::string db_statement_name(u64 digest) {
    char text[32];
    // Sixteen padded digits give names of one length: digest 0x2a becomes
    // fobbles_000000000000002a, 24 characters and the terminator in a buffer of 32.
    std::snprintf(text, sizeof text, "fobbles_%016llx", static_cast<unsigned long long>(digest));
    return text;
}

namespace {

// A blocking write by its prepared statement, prepared on this connection at its first use: the server
// parses and plans the text once, not at every write. Whatever keeps the prepared path from working (a
// text the server refuses to prepare, a statement the server no longer holds after a reconnection) sends
// the text itself, so the result, and any error, is the one the unprepared write gives.
PGresult* exec_prepared_blocking(PostgresBackend& backend, const char* sql, s32 param_count, const Oid* param_types,
                                 const char* const* param_values, const int* param_lengths, const int* param_formats) {
    auto unprepared = [&] {
        return db_exec_params_waiting(backend.conn, sql, param_count, param_types, param_values, param_lengths,
                                      param_formats, 0);
    };
    if (!backend.conn) return unprepared();
    const u64 digest = db_statement_digest(sql, param_types, param_types ? static_cast<std::size_t>(param_count) : 0);
    const std::string name = db_statement_name(digest);
    if (!backend.prepared_statements.contains(digest)) {
        PGresult* prepared = db_prepare_waiting(backend.conn, name.c_str(), sql, param_count, param_types);
        const bool ok = prepared && PQresultStatus(prepared) == PGRES_COMMAND_OK;
        // During a stop the failed prepare is itself the answer, possibly null; sending the text
        // would only begin another wait.
        if (!ok && db_blocking_wait_is_abandoned()) return prepared;
        if (prepared) PQclear(prepared);
        // The digest is not recorded after a refusal, so the next write of this text tries to
        // prepare it again.
        if (!ok) return unprepared();
        backend.prepared_statements.emplace(digest, true);
    }
    PGresult* result = db_exec_prepared_waiting(backend.conn, name.c_str(), param_count, param_values, param_lengths,
                                                param_formats, 0);
    // The field's text belongs to the result, so it is compared before the result is cleared.
    // SQLSTATE 26000 means the named statement does not exist: the write has not run, and sending
    // its text does not do it twice.
    const char* state = result ? PQresultErrorField(result, PG_DIAG_SQLSTATE) : nullptr;
    if (state && std::strcmp(state, "26000") == 0) {
        // The server does not know the name (a new session under the same connection): prepared again next time.
        backend.prepared_statements.erase(digest);
        PQclear(result);
        return unprepared();
    }
    return result;
}

}  // namespace

// In pipeline mode a true result means only that the write was accepted for sending, not that the
// database has stored it. The row id and the tombstone flag matter to the pipeline alone; the
// blocking paths do not use them. Every path expects PGRES_COMMAND_OK, so a blocking write that
// returns rows would count as failed.
DbResult db_send_or_exec_params(PostgresBackend& backend, std::string_view sql, s32 param_count,
                                const Oid* param_types, const char* const* param_values, const int* param_lengths,
                                const int* param_formats, std::string_view operation, std::string_view table,
                                s64 row_id, bool tombstone, bool varying_text) {
    if (backend.pipeline_active) {
        if (db_async_send_params(backend, operation, table, row_id, sql, param_count, param_types, param_values,
                                 param_lengths, param_formats, 0, PGRES_COMMAND_OK, tombstone, varying_text)) {
            return {true, {}};
        }
        return {false, sprint("%.%.async_send failed", operation, table)};
    }
    // A string_view need not end in a zero byte, which the C strings of libpq require.
    std::string text(sql);
    // Varying text is sent unprepared: each different text would otherwise leave one more
    // statement in the session and one more digest in the map.
    if (!backend.prepare_statements || varying_text) {
        return db_exec_blocking(backend, text.c_str(), param_count, param_types, param_values, param_lengths,
                                param_formats, 0, PGRES_COMMAND_OK, operation, table)
            .check;
    }
    PGresult* result = exec_prepared_blocking(backend, text.c_str(), param_count, param_types, param_values,
                                              param_lengths, param_formats);
    return DbBlockingResult(result, db_result_ok(result, PGRES_COMMAND_OK, operation, table)).check;
}

DbBlockingResult db_exec_blocking(PostgresBackend& backend, const char* sql, s32 param_count, const Oid* param_types,
                                  const char* const* param_values, const int* param_lengths,
                                  const int* param_formats, int result_format, ExecStatusType expected,
                                  std::string_view operation, std::string_view table) {
    PGresult* result = db_exec_params_waiting(backend.conn, sql, param_count, param_types, param_values,
                                              param_lengths, param_formats, result_format);
    DbResult check = db_result_ok(result, expected, operation, table);
    return DbBlockingResult(result, std::move(check));
}

DbResult db_result_ok(const PGresult* result, ExecStatusType expected, std::string_view operation,
                      std::string_view table) {
    // The status must match exactly, and a missing result is a failure. The result is only read
    // here; clearing it is left to the caller.
    if (result && PQresultStatus(result) == expected) return {true, {}};
    std::string error = db_error_message(result, operation, table);
    // A read cut short by the server's own stop is no fault of the database: its job is dropped, and the
    // stop names the jobs it dropped.
    log(db_blocking_wait_is_abandoned() ? LOG_NONE : LOG_ERROR, LOG_TOPIC_DATABASE, "%", error);
    return {false, error};
}

std::string db_error_message(const PGresult* result, std::string_view operation, std::string_view table) {
    // Operation "upsert" on table "blocks" gives "upsert.blocks failed: no PGresult" here. The
    // later branches read the message from the result, which must stay alive until sprint has
    // copied it.
    if (!result) return sprint("%.% failed: no PGresult", operation, table);
    // libpq ends its messages with a newline; the log line gets its own.
    std::string_view message = PQresultErrorMessage(result);
    if (message.empty() && db_blocking_wait_is_abandoned()) return sprint("%.% abandoned: the server is stopping", operation, table);
    while (!message.empty() && message.back() == '\n') message.remove_suffix(1);
    return sprint("%.% failed: %", operation, table, message);
}

bool db_statement_trace_wanted() { return log_line_wanted(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE); }

f64 db_log_begin(std::string_view operation, std::string_view table, std::string_view sql, std::string_view params) {
    if (db_statement_trace_wanted()) {
        // The block upsert is long enough to drown the log; only its length is worth a line.
        if (operation == "upsert" && table == "blocks") {
            if (params.empty()) log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "%.% sql_len=%", operation, table, sql.size());
            else log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "%.% sql_len=% params=%", operation, table, sql.size(), params);
        } else {
            if (params.empty()) log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "%.% sql=\"%\"", operation, table, sql);
            else log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "%.% sql=\"%\" params=%", operation, table, sql, params);
        }
    }
    // The clock is read after the trace line, so writing that line is not counted in the
    // statement's time. It is read with tracing off too, since the caller gets a start time either
    // way.
    return clock_seconds();
}

// The line says "ok" unconditionally, so this is for statements that succeeded. A negative row
// count means there is none to show, while 0 is printed as rows=0.
void db_log_finish(std::string_view operation, std::string_view table, f64 start_time, s32 row_count,
                   std::string_view params) {
    if (!db_statement_trace_wanted()) return;
    std::string_view elapsed = perf_format_ms(perf_elapsed_ms(start_time));
    if (row_count >= 0) {
        if (params.empty()) log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "%.% ok rows=% %ms", operation, table, row_count, elapsed);
        else log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "%.% ok rows=% %ms %", operation, table, row_count, elapsed, params);
    } else {
        if (params.empty()) log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "%.% ok %ms", operation, table, elapsed);
        else log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "%.% ok %ms %", operation, table, elapsed, params);
    }
}

// Checks parameter arrays before libpq reads through them. An absent array stands for libpq's
// defaults: null values, length 0 and text format.
void db_assert_params_valid(std::string_view label, s32 param_count, const char* const* param_values,
                            const int* param_lengths, const int* param_formats) {
    for (s32 i = 0; i < param_count; ++i) {
        const char* value = param_values ? param_values[i] : nullptr;
        int length = param_lengths ? param_lengths[i] : 0;
        int format = param_formats ? param_formats[i] : 0;
        if (length < 0) fatal_assertion("% param % has negative length %", label, i, length);
        if (length > 0 && !value) fatal_assertion("% param % has length % but null value", label, i, length);
        if (!value && length != 0) fatal_assertion("% param % has null value with non-zero length %", label, i, length);
        // Binary parameters are 64-bit integers here, so a 4-byte one is fatal. Length 0 is let
        // through for a null, and text lengths are not held to this size.
        if (format != 0 && length > 0 && length != int(sizeof(s64))) {
            fatal_assertion("% binary param % length % != size_of(s64)", label, i, length);
        }
    }
}

std::string db_hex_preview(std::string_view bytes, s64 max_bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::size_t shown = bytes.size();
    // A negative limit becomes 0 before the cast; as an unsigned size, -1 would be huge and show
    // everything.
    if (max_bytes < 0) max_bytes = 0;
    if (shown > static_cast<std::size_t>(max_bytes)) shown = static_cast<std::size_t>(max_bytes);
    std::string text;
    // Two digits and a space for each byte, and four characters for the ending. Bytes 0a ff 10
    // with a limit of 2 give "0a ff ...".
    text.reserve(shown * 3 + 4);
    for (std::size_t i = 0; i < shown; ++i) {
        if (i > 0) text.push_back(' ');
        // Where char is signed, a byte from 0x80 up would be negative and index outside the
        // digits.
        u8 byte = static_cast<u8>(bytes[i]);
        text.push_back(digits[byte >> 4]);
        text.push_back(digits[byte & 15]);
    }
    if (shown < bytes.size()) text += " ...";
    return text;
}

// The view points into the result and ends with it at PQclear. A null column and an empty text
// both come back empty, so a caller that must tell them apart has to ask PQgetisnull.
std::string_view db_text_value(const PGresult* result, s32 row, s32 column) {
    if (PQgetisnull(result, row, column)) return {};
    const char* value = PQgetvalue(result, row, column);
    if (!value) return {};
    return {value, static_cast<std::size_t>(PQgetlength(result, row, column))};
}

// The column must have been requested in binary format: the length test alone would also accept a
// text of eight characters. On false, the value keeps what it held.
bool db_binary_int8_value(const PGresult* result, s32 row, s32 column, s64& value) {
    if (PQgetisnull(result, row, column) || PQgetlength(result, row, column) != 8) return false;
    const char* bytes = PQgetvalue(result, row, column);
    u64 bits = 0;
    // PostgreSQL sends the highest byte first: six zero bytes, then 01 and 02, give 258. Eight ff
    // bytes give -1 after the cast.
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | static_cast<u8>(bytes[i]);
    value = static_cast<s64>(bits);
    return true;
}

// Waits for the answer even while the pipeline is active, and counts a statement that returns rows
// as failed.
bool db_exec_ddl(PostgresBackend& backend, std::string_view sql) {
    std::string text(sql);
    PGresult* result = db_exec_waiting(backend.conn, text.c_str());
    bool ok = result && PQresultStatus(result) == PGRES_COMMAND_OK;
    // The reason is read from the connection because the result may be null.
    if (!ok) log(LOG_ERROR, LOG_TOPIC_DATABASE, "db_exec_ddl failed: %\nSQL: %", PQerrorMessage(backend.conn), sql);
    if (result) PQclear(result);
    return ok;
}
