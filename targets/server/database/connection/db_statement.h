#pragma once

#include "definitions/format.h"
#include "definitions/types.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>
#include <string_view>

// libpq's result status prints by its libpq name, including PGRES_TUPLES_CHUNK (12) of newer libpq.
std::string_view exec_status_name(ExecStatusType status);
inline void format_value(Format_Buffer& out, ExecStatusType status) { out.append(exec_status_name(status)); }

// One parameterised write: queued on the pipeline when it is on (ok means the pipeline took it over),
// else run at once. `tombstone` marks the removal of an object gone from memory written under an upsert's
// labels: a failed one is resent from its copy rather than from the object's state. `varying_text`: the
// text carries values of its own, so the pipeline sends it unprepared.
DbResult db_send_or_exec_params(PostgresBackend& backend, std::string_view sql, s32 param_count,
                                const Oid* param_types, const char* const* param_values, const int* param_lengths,
                                const int* param_formats, std::string_view operation, std::string_view table,
                                s64 row_id, bool tombstone = false, bool varying_text = false);

// The name of a prepared statement is a digest of its text and parameter types (null or `type_count` of
// them), so one label may carry several texts and one text is prepared once per connection, by the pipeline
// or by a blocking write, whoever sends it first.
u64 db_statement_digest(std::string_view sql, const Oid* types, std::size_t type_count);
std::string db_statement_name(u64 digest);

// The result of one blocking statement, cleared when it goes out of scope, so that no early return of a
// reader leaks it. `check` says whether the status was the expected one (its error already logged).
class DbBlockingResult {
public:
    DbResult check;

    DbBlockingResult(PGresult* result, DbResult checked) : check(std::move(checked)), result_(result) {}
    DbBlockingResult(const DbBlockingResult&) = delete;
    DbBlockingResult& operator=(const DbBlockingResult&) = delete;
    ~DbBlockingResult() {
        if (result_) PQclear(result_);
    }
    const PGresult* get() const { return result_; }
    bool ok() const { return check.ok; }

private:
    PGresult* result_;
};

// Runs one statement at once, outside the pipeline, and checks its status. `result_format` 1 asks for
// binary cells.
DbBlockingResult db_exec_blocking(PostgresBackend& backend, const char* sql, s32 param_count, const Oid* param_types,
                                  const char* const* param_values, const int* param_lengths,
                                  const int* param_formats, int result_format, ExecStatusType expected,
                                  std::string_view operation, std::string_view table);

// A parameterless blocking read of rows.
inline DbBlockingResult db_read_rows(PostgresBackend& backend, const char* sql, int result_format,
                                     std::string_view table) {
    return db_exec_blocking(backend, sql, 0, nullptr, nullptr, nullptr, nullptr, result_format, PGRES_TUPLES_OK,
                            "read", table);
}

// Checks a blocking result against the status it should have; logs and returns the error otherwise.
DbResult db_result_ok(const PGresult* result, ExecStatusType expected, std::string_view operation,
                      std::string_view table);

std::string db_error_message(const PGresult* result, std::string_view operation, std::string_view table);

// Statement trace lines: the statement's text when it starts and "ok" when it ends, one pair per
// statement, so they are debug lines (LOG_VERY_VERBOSE_ONLY) and cost nothing where no destination keeps
// them. The begin line returns and the finish line takes monotonic seconds.
bool db_statement_trace_wanted();
f64 db_log_begin(std::string_view operation, std::string_view table, std::string_view sql, std::string_view params);
void db_log_finish(std::string_view operation, std::string_view table, f64 start_time, s32 row_count,
                   std::string_view params);

// Stops the program when a parameter set breaks libpq's rules (a broken invariant of the caller).
void db_assert_params_valid(std::string_view label, s32 param_count, const char* const* param_values,
                            const int* param_lengths, const int* param_formats);

// "00 ab 10": the first `max_bytes` bytes in lower-case hex, with " ..." when bytes were left out.
std::string db_hex_preview(std::string_view bytes, s64 max_bytes);

// A view of one cell; empty for NULL. Valid until the result is cleared.
std::string_view db_text_value(const PGresult* result, s32 row, s32 column);

// One cell of a binary-format result as an int8: eight bytes, most significant first. False (value
// untouched) when the cell is not eight bytes long, as for NULL.
bool db_binary_int8_value(const PGresult* result, s32 row, s32 column, s64& value);

// Runs one schema statement outside pipeline mode.
bool db_exec_ddl(PostgresBackend& backend, std::string_view sql);
