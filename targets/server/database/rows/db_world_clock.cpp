/*
 * Reads and writes the elapsed game time kept in one table row. Values travel as text in both
 * directions, and the write either joins the running pipeline or blocks until the database
 * answers.
 */
#include "targets/server/database/rows/db_world_clock.h"

#include "definitions/logger.h"
#include "targets/server/database/connection/db_blocking_wait.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"

#include <cstdio>
#include <cstdlib>
#include <string>

DbWorldClockRead db_read_world_clock(PostgresBackend& backend) {
    DbWorldClockRead read;
    const char* sql = "SELECT elapsed_game_seconds FROM world_clock WHERE id = 1";
    f64 start = db_log_begin("read", "world_clock", sql, "");
    // The 0 asks for text cells, which the conversion below needs.
    DbBlockingResult reply = db_read_rows(backend, sql, 0, "world_clock");
    if (!reply.ok()) {
        read.error = reply.check.error;
        return read;
    }
    int rows = PQntuples(reply.get());
    // Migration 1 inserts the row, so its absence is an error and not a new world starting at
    // zero.
    if (rows != 1) {
        read.error = sprint("read.world_clock expected 1 row, got %", rows);
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "%", read.error);
        return read;
    }
    // Copied into a string because strtod needs a terminating zero, which a string_view does not
    // promise.
    std::string text(db_text_value(reply.get(), 0, 0));
    read.elapsed_game_seconds = std::strtod(text.c_str(), nullptr);
    read.ok = true;
    db_log_finish("read", "world_clock", start, 1, "");
    return read;
}

DbResult db_upsert_world_clock(PostgresBackend& backend, f64 elapsed_game_seconds) {
    // Seventeen significant digits read back as the same double.
    char text[64];
    std::snprintf(text, sizeof text, "%.17g", elapsed_game_seconds);
    const char* sql =
        "INSERT INTO world_clock (id, elapsed_game_seconds) VALUES (1, $1) ON CONFLICT (id) DO UPDATE SET "
        "elapsed_game_seconds = EXCLUDED.elapsed_game_seconds";
    // With no types, lengths or formats given, the parameter is sent as zero-terminated text and
    // PostgreSQL converts it to the column's float8.
    const char* values[] = {text};
    const std::string_view detail = db_statement_trace_wanted() ? tprint("elapsed=%", elapsed_game_seconds) : std::string_view();
    f64 start = db_log_begin("upsert", "world_clock", sql, detail);
    if (backend.pipeline_active) {
        bool queued = db_async_send_params(backend, "upsert", "world_clock", 1, sql, 1, nullptr, values, nullptr,
                                           nullptr, 0, PGRES_COMMAND_OK);
        if (queued) return {true, {}};
        return {false, "upsert.world_clock.async_send failed"};
    }
    DbResult check =
        db_exec_blocking(backend, sql, 1, nullptr, values, nullptr, nullptr, 0, PGRES_COMMAND_OK, "upsert", "world_clock")
            .check;
    if (check.ok) db_log_finish("upsert", "world_clock", start, -1, detail);
    return check;
}
