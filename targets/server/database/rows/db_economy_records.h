#pragma once

// The economy's rows: a production event with its lines, the close of a game day (its final prices, its
// record, every player's closing wealth with its item lines and the raise of the stored open day, all in
// one statement) and a plain update of the open day. The event and the day close are single statements
// with their values printed into the text (sent unprepared: each text is new), so each costs one statement
// of the frame's batch whatever its size; values are printed the way the stored rows have always been
// written: integers in decimal, seconds with six decimals and the trailing zeros dropped, flags as 1 or 0.
//
// Neither write logs its statement; failures are logged by the persistence core. Main thread, main
// connection (the pipeline's owner).

#include "definitions/arena.h"
#include "game/economy/economy_ledger.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <string_view>

// The statement texts, in the calling thread's temporary storage until the end of the frame. The event's
// needs an event the write would send (see below); the day's reads the runtime's stored lists and needs a
// day whose record and eleven final prices are stored.
std::string_view db_economic_production_event_sql(const PostgresBackend& backend, const EconomicProductionEvent& event);
std::string_view db_final_economic_day_sql(const PostgresBackend& backend, s64 day, s64 next_open_day);
// The same text in the given storage.
std::string_view db_final_economic_day_sql(const PostgresBackend& backend, s64 day, s64 next_open_day, Arena& arena);

// The first item kind of the event's lines, or of the day's stored prices and wealth lines, that has no id
// in the item registry; null when every kind has one. Such a row could never be stored (the registry id
// is a foreign key), so the writes refuse it rather than fail on every retry.
const TypeInfo* db_economic_event_unregistered_item_type(const PostgresBackend& backend, const EconomicProductionEvent& event);
const TypeInfo* db_economic_day_unregistered_item_type(const PostgresBackend& backend, s64 day);

// Refuses, sending nothing and logging nothing, an event with id 0, fewer than 1 or more than 32 lines, or
// a creation time that is not finite ("invalid economic production event"), and one with an unregistered
// item kind. Labels "upsert" / "economic_production_events", row id the event id. Writing an event again
// stores the lines it lacks and leaves the stored ones.
DbWriteResult db_create_economic_production_event(PostgresBackend& backend, const EconomicProductionEvent& event);

// Refuses a day below 1 or a next open day other than day + 1 ("invalid economic day close"), a day
// without a stored record ("missing finalized economic record for day %"), one without exactly eleven
// stored final prices ("incomplete finalized price set for day %: %/%") and one with an unregistered item
// kind. Labels "upsert" / "daily_economy", row id the day. Repeating a close stores what is missing and
// changes nothing stored; the stored open day only ever moves forward, and only with the day's record.
DbWriteResult db_create_final_economic_day_atomic(PostgresBackend& backend, s64 day, s64 next_open_day);

// "UPDATE economy_state SET open_day = $1 WHERE id = 1"; labels "upsert" / "economy_state", row id the day.
DbWriteResult db_update_economy_open_day(PostgresBackend& backend, s64 open_day);

// One closed day row by row; no operation of the server uses them. The wealth write stores the snapshot's
// row and then its lines, stopping at the first failure.
DbWriteResult db_create_final_economic_price(PostgresBackend& backend, const EconomicItemPrice& price);
DbWriteResult db_create_final_economic_day(PostgresBackend& backend, const EconomicDailyRecord& record);
DbWriteResult db_create_final_player_wealth(PostgresBackend& backend, s64 day, const EconomicWealthSnapshot& wealth);
