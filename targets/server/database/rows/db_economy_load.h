#pragma once

// Rebuilds the economy from the database in one blocking pass: its state row (created on the first
// start), the frozen base prices, the production-event id watermark, the closed days a result can still
// read (final prices, day records, every player's closing wealth with its lines), one holding per stored
// item stack, the production events from the open day on, and the quotes and fills of the exchanges from
// the order and transaction caches the start-up filled. Main thread, main connection, outside pipeline
// mode (at start-up before the pipeline, in a world reset inside the synchronous barrier).

#include "definitions/types.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string>
#include <string_view>

// True when every step succeeded; a failed step returns false at once, its line logged, without undoing
// the earlier steps.
bool db_load_economy_state(PostgresBackend& backend);

// The oldest closed day the load keeps: 30 before the earlier of the open day and the clock's day (at
// least 1), or an earlier day whose write is still owed.
s64 db_economy_oldest_kept_day(s64 open_day, s64 clock_day, s64 oldest_owed_day);

// The reads of the closed days kept (from `oldest_day` on) and of the events from the open day on created at
// or after the epoch (printed with six decimals, trailing zeros dropped).
std::string db_economy_final_prices_sql(s64 oldest_day);
std::string db_economy_daily_records_sql(s64 oldest_day);
std::string db_economy_player_wealth_sql(s64 oldest_day);
std::string db_economy_events_sql(s64 open_day, f64 epoch);

// A blocking read of rows; null, with the failure logged as "read.<table> failed: ...", when it fails.
PGresult* db_economy_query(PostgresBackend& backend, std::string_view sql, std::string_view table);

struct Db_Economy_S64 {
    s64 value = 0;
    bool ok = false;
};
// A cell by column name as a base-10 integer; (0, false) for a missing column, NULL or unreadable text.
Db_Economy_S64 db_economy_s64(const PGresult* result, s32 row, std::string_view column);
// True exactly for the cell texts "t", "true" and "1"; false for a missing column or NULL.
bool db_economy_bool(const PGresult* result, s32 row, std::string_view column);

struct Db_Economy_F64 {
    f64 value = 0.0;
    bool ok = false;
};
// A cell by column name as a finite 64-bit float; not ok for a missing column, NULL, unreadable text or a
// value that is no finite number.
Db_Economy_F64 db_economy_f64(const PGresult* result, s32 row, std::string_view column);
