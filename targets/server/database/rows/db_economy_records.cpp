/*
 * Turns production events and closed game days into SQL and hands them to the shared
 * send-or-execute call, reporting each as done or as merely queued. The event write and the atomic
 * day close print their values into one statement of chained WITH parts, after checks that refuse
 * input the statement could not store. The day close takes only day numbers from its caller:
 * prices, record and wealth come from economy_runtime.closed_days, so they must be stored there
 * first. The remaining writers bind int8 parameters and run without those checks. On a conflict
 * the inserts keep the stored values, so a write can be repeated.
 */
#include "targets/server/database/rows/db_economy_records.h"

#include "definitions/context.h"
#include "definitions/format.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/rows/db_exchange_rows.h"
#include "targets/server/database/startup/db_type_registry.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <type_traits>

namespace {

constexpr std::string_view UPSERT = "upsert";
constexpr std::string_view EVENTS_TABLE = "economic_production_events";
constexpr std::string_view DAYS_TABLE = "daily_economy";

// Seconds as the statements print them: six decimals, trailing zeros and a bare point dropped.
struct Sql_Seconds {
    f64 value;
};
void format_value(Format_Buffer& out, Sql_Seconds seconds) { out.append(db_game_seconds_text(seconds.value)); }

// Every other value is printed as a signed 64-bit integer: codes widened, flags as 1 or 0, unsigned ids as
// their signed value (no id has bit 63 set).
s64 sql_flag(bool value) { return value ? 1 : 0; }
template <class E>
s64 sql_code(E value) {
    // Widening from the enum's own underlying type keeps the sign of a signed code.
    return static_cast<s64>(static_cast<std::underlying_type_t<E>>(value));
}
s64 sql_id(u64 id) { return static_cast<s64>(id); }

// Appends `format` with each "%" replaced by the next value; only the statement's own forms are accepted,
// so that no bool or float is ever printed by the log's rule.
template <class... Args>
void append_sql(Format_Buffer& out, std::string_view format, const Args&... args) {
    // A value passed without its wrapper stops the build here. This is why callers write s64{i},
    // sql_id(...) or sql_flag(...) even where an implicit conversion would exist.
    static_assert(((std::is_same_v<Args, s64> || std::is_same_v<Args, Sql_Seconds>) && ...),
                  "print statement values as s64 or Sql_Seconds");
    // C++ has no zero-length arrays, so text without values takes its own branch and is appended
    // exactly as it stands.
    if constexpr (sizeof...(Args) == 0) {
        out.append(format);
    } else {
        const Format_Arg list[] = {make_format_arg(args)...};
        format_args(out, format, list, sizeof...(Args));
    }
}

// With the pipeline active, success only means the statement was accepted for sending: deferred is
// then set, and the server's own verdict is still to come. A failed send is not deferred, so a
// caller can treat it as final for this attempt.
DbWriteResult sent(const DbResult& result, const PostgresBackend& backend) {
    DbWriteResult written;
    written.ok = result.ok;
    written.deferred = result.ok && backend.pipeline_active;
    written.error = result.error;
    return written;
}

// The fields are ok, deferred and error in that order: nothing was sent, so nothing is pending
// either.
DbWriteResult refused(std::string error) { return {false, false, std::move(error)}; }

// The line bounds serve two purposes: at least one line keeps the VALUES list from being empty,
// which would be invalid SQL, and the upper limit keeps the loops inside event.lines. A creation
// time that is NaN or infinite has no decimal form to print and no day to derive.
bool event_is_writable(const EconomicProductionEvent& event) {
    return event.id != 0 && event.line_count >= 1 && event.line_count <= ECONOMIC_PRODUCTION_LINE_LIMIT &&
           std::isfinite(event.game_created);
}

// The registry lookup answers 0 for a kind without an id, so 0 must never be used as a real item
// id.
bool registered(const PostgresBackend& backend, const TypeInfo* kind) { return db_item_type_id(backend, kind) != 0; }

// The closed day's stored results; an empty day when nothing is stored for it.
const EconomyClosedDay& stored_day(s64 day) {
    // Static, so that the returned reference stays valid when the day is missing. Looking up with
    // find also avoids inserting an empty day into the runtime, which a subscript on a map would
    // do.
    static const EconomyClosedDay none;
    auto found = economy_runtime.closed_days.find(day);
    return found == economy_runtime.closed_days.end() ? none : found->second;
}

// Null both for a day that is not stored and for one stored without its record. The pointer leads
// into the runtime's own entry, so use it at once rather than keeping it.
const EconomicDailyRecord* stored_record_of(s64 day) {
    const EconomyClosedDay& stored = stored_day(day);
    return stored.has_record ? &stored.record : nullptr;
}

// A day that is not stored counts as 0 prices.
s64 stored_price_count_of(s64 day) { return static_cast<s64>(stored_day(day).prices.size()); }

// The same statement with an int8 parameter per value, sent at once or queued.
template <int Count>
DbResult send_int8_row(PostgresBackend& backend, std::string_view sql, const s64 (&values)[Count], std::string_view table,
                       s64 row_id) {
    // Count is deduced from the braced list at the call, so the list must hold one value per
    // placeholder, in the order $1, $2 and so on. The parameter object owns the arrays handed over
    // and must live until the send returns.
    DbInt8Params<Count> params(values);
    return db_send_or_exec_params(backend, sql, Count, params.types, params.values, params.lengths, params.formats,
                                  UPSERT, table, row_id);
}

}  // namespace

// Stores the event and its lines together: the lines are selected across the id returned by
// saved_event, so no line goes in without its event. The game day is computed from the creation
// time here, which keeps the two columns in agreement.
std::string_view db_economic_production_event_sql(const PostgresBackend& backend, const EconomicProductionEvent& event) {
    Format_Buffer out(context().temporary_storage);
    // The update on conflict changes nothing but makes RETURNING yield the id of an event already
    // stored. With DO NOTHING a repeat would return no row, the cross join would be empty and
    // lines still lacking would not be added.
    append_sql(out,
               "WITH saved_event AS (\n"
               "    INSERT INTO economic_production_events\n"
               "        (id,producer_id,game_created,game_day,location_x,location_y,kind,source_id)\n"
               "    VALUES (%,%,%,%,%,%,%,%)\n"
               "    ON CONFLICT (id) DO UPDATE SET id = EXCLUDED.id\n"
               "    RETURNING id\n"
               ")\n"
               "INSERT INTO economic_production_lines\n"
               "    (event_id,line_index,direction,item_type,quantity)\n",
               sql_id(event.id), sql_id(event.producer_id), Sql_Seconds{event.game_created},
               economy_day_from_created(event.game_created), event.location.x, event.location.y, sql_code(event.kind),
               sql_id(event.source_id));
    append_sql(out,
               " SELECT saved_event.id,rows.line_index,rows.direction,rows.item_type,rows.quantity FROM saved_event "
               "CROSS JOIN (VALUES ");
    // The array position becomes line_index, half of the conflict key, so a repeat must bring the
    // lines in the same order for the stored ones to be recognised. Three lines give
    // (0,...),(1,...),(2,...).
    for (s32 i = 0; i < event.line_count; ++i) {
        const EconomicProductionLine& line = event.lines[i];
        append_sql(out, i == 0 ? "(%,%,%,%)" : ",(%,%,%,%)", s64{i}, sql_code(line.direction),
                   db_item_type_id(backend, line.item_type), line.quantity);
    }
    append_sql(out, ") AS rows(line_index,direction,item_type,quantity) ON CONFLICT (event_id,line_index) DO NOTHING");
    return out.view();
}

std::string_view db_final_economic_day_sql(const PostgresBackend& backend, s64 day, s64 next_open_day) {
    return db_final_economic_day_sql(backend, day, next_open_day, context().temporary_storage);
}

// Chains saved_prices, saved_day and, when there is wealth, the snapshot and item parts, then ends
// in the update of the open day. PostgreSQL runs a data-modifying WITH part to completion even if
// nothing reads it, so saved_prices and saved_wealth_items still insert. Being one statement, the
// whole close is stored or none of it.
std::string_view db_final_economic_day_sql(const PostgresBackend& backend, s64 day, s64 next_open_day, Arena& arena) {
    Format_Buffer out(arena);
    append_sql(out,
               "WITH saved_prices AS (INSERT INTO daily_item_prices(game_day,item_type,price,source,eligible_volume,"
               "quote_depth,confidence) VALUES ");
    const EconomyClosedDay& stored = stored_day(day);
    bool first = true;
    // Without any price the VALUES list would be empty and the SQL invalid; the atomic close
    // refuses such a day before asking for the text.
    for (const EconomicItemPrice& price : stored.prices) {
        append_sql(out, first ? "(%,%,%,%,%,%,%)" : ",(%,%,%,%,%,%,%)", day, db_item_type_id(backend, price.item_type),
                   price.price, sql_code(price.source), price.eligible_volume, price.quote_depth,
                   sql_code(price.confidence));
        first = false;
    }
    // Gives the reference below something to bind to when the day has no record. The atomic close
    // checks for the record first, so this default does not reach the database through it.
    const EconomicDailyRecord empty_record{};
    const EconomicDailyRecord* found = stored_record_of(day);
    const EconomicDailyRecord& record = found ? *found : empty_record;
    const EconomicGDP& gdp = record.gdp;
    // PostgreSQL does not assign an integer to a boolean column by itself, hence the comparisons:
    // a set flag prints as (1 <> 0). The update on conflict again returns the row of a day already
    // stored, which the wealth join and the final EXISTS both depend on.
    append_sql(out,
               " ON CONFLICT (game_day,item_type) DO NOTHING RETURNING game_day\n"
               "), saved_day AS (\n"
               "    INSERT INTO daily_economy\n"
               "        (game_day,nominal_output,nominal_inputs,nominal_value_added,\n"
               "         real_output,real_inputs,real_value_added,event_count,gdp_valid,partial,\n"
               "         world_wealth,gold_supply,wealth_valid)\n"
               "    VALUES (%,%,%,%,%,%,%,%,(% <> 0),(% <> 0),%,%,(% <> 0))\n"
               "    ON CONFLICT (game_day) DO UPDATE SET game_day = EXCLUDED.game_day\n"
               "    RETURNING game_day\n"
               ")\n",
               day, gdp.nominal_output, gdp.nominal_inputs, gdp.nominal_value_added, gdp.real_output, gdp.real_inputs,
               gdp.real_value_added, gdp.event_count, sql_flag(gdp.valid), sql_flag(gdp.partial), record.world_wealth,
               record.gold_supply, sql_flag(record.wealth_valid));

    // Both counts are needed before any wealth text is written, because an empty VALUES list is
    // invalid. Two players with 3 and 0 lines give 2 snapshots and 3 lines; if everyone holds only
    // gold, lines is 0 and the item part is left out.
    const s64 snapshots = static_cast<s64>(stored.wealth.size());
    s64 lines = 0;
    for (const EconomicWealthSnapshot& wealth : stored.wealth) lines += static_cast<s64>(wealth.lines.size());
    if (snapshots > 0) {
        append_sql(out, ", wealth_rows(game_day,player_id,gold,non_gold_value,total,valid) AS (VALUES ");
        first = true;
        for (const EconomicWealthSnapshot& wealth : stored.wealth) {
            append_sql(out, first ? "(%,%,%,%,%,(% <> 0))" : ",(%,%,%,%,%,(% <> 0))", day, sql_id(wealth.owner_id),
                       wealth.gold, wealth.non_gold_value, wealth.total, sql_flag(wealth.valid));
            first = false;
        }
        // The parts of one statement do not see each other's table changes, so the join reads what
        // saved_day returned instead of the daily_economy table. Returning players already stored
        // lets their missing item lines follow. An owner may appear only once in a day's wealth:
        // PostgreSQL rejects a DO UPDATE that would touch the same row twice.
        append_sql(out,
                   "), saved_wealth AS (\n"
                   "    INSERT INTO daily_player_wealth\n"
                   "        (game_day,player_id,gold,non_gold_value,total,valid)\n"
                   "    SELECT w.game_day,w.player_id,w.gold,w.non_gold_value,w.total,w.valid\n"
                   "    FROM wealth_rows w JOIN saved_day d ON d.game_day = w.game_day\n"
                   "    ON CONFLICT (game_day,player_id) DO UPDATE SET game_day = EXCLUDED.game_day\n"
                   "    RETURNING game_day,player_id\n"
                   ")\n");
    }
    // A line count above 0 implies a snapshot, so saved_wealth, which the item insert joins, is
    // defined whenever this part is written.
    if (snapshots > 0 && lines > 0) {
        append_sql(out,
                   ", wealth_item_rows(game_day,player_id,item_type,quantity,unit_price,value,price_source) AS (VALUES ");
        // Reset once for both loops, not per player: the rows of all players form one list, and a
        // player without lines adds neither row nor comma.
        first = true;
        for (const EconomicWealthSnapshot& wealth : stored.wealth) {
            for (const EconomicWealthLine& line : wealth.lines) {
                append_sql(out, first ? "(%,%,%,%,%,%,%)" : ",(%,%,%,%,%,%,%)", day, sql_id(wealth.owner_id),
                           db_item_type_id(backend, line.item_type), line.quantity, line.unit_price, line.value,
                           sql_code(line.price_source));
                first = false;
            }
        }
        // DO NOTHING is enough here because no later part reads the returned rows.
        append_sql(out,
                   "), saved_wealth_items AS (\n"
                   "    INSERT INTO daily_player_wealth_items\n"
                   "        (game_day,player_id,item_type,quantity,unit_price,value,price_source)\n"
                   "    SELECT i.game_day,i.player_id,i.item_type,i.quantity,i.unit_price,\n"
                   "           i.value,i.price_source\n"
                   "    FROM wealth_item_rows i\n"
                   "    JOIN saved_wealth w ON w.game_day = i.game_day AND w.player_id = i.player_id\n"
                   "    ON CONFLICT (game_day,player_id,item_type) DO NOTHING\n"
                   "    RETURNING game_day\n"
                   ")\n");
    }
    // Repeating the close of day 5 when the stored open day is already 9 compares 9 with 6 and
    // leaves 9. The EXISTS ties the raise to the row returned by saved_day.
    append_sql(out, " UPDATE economy_state SET open_day = GREATEST(open_day, %) WHERE id = 1 AND EXISTS (SELECT 1 FROM saved_day)",
               next_open_day);
    return out.view();
}

// Can be called on an event that has not been checked, so the line count is clamped first: a
// negative count reads no line, and one above the limit reads no further than the array's limit.
const TypeInfo* db_economic_event_unregistered_item_type(const PostgresBackend& backend, const EconomicProductionEvent& event) {
    const s32 count = std::clamp<s32>(event.line_count, 0, ECONOMIC_PRODUCTION_LINE_LIMIT);
    for (s32 i = 0; i < count; ++i)
        if (!registered(backend, event.lines[i].item_type)) return event.lines[i].item_type;
    return nullptr;
}

// Prices are searched before wealth lines, so a kind missing from both is reported from the
// prices. A day with nothing stored also gives null, so null alone does not prove that the day can
// be closed.
const TypeInfo* db_economic_day_unregistered_item_type(const PostgresBackend& backend, s64 day) {
    const EconomyClosedDay& stored = stored_day(day);
    for (const EconomicItemPrice& price : stored.prices)
        if (!registered(backend, price.item_type)) return price.item_type;
    for (const EconomicWealthSnapshot& wealth : stored.wealth) {
        for (const EconomicWealthLine& line : wealth.lines)
            if (!registered(backend, line.item_type)) return line.item_type;
    }
    return nullptr;
}

DbWriteResult db_create_economic_production_event(PostgresBackend& backend, const EconomicProductionEvent& event) {
    // Comes first because the SQL builder loops up to line_count without clamping it.
    if (!event_is_writable(event)) return refused("invalid economic production event");
    if (const TypeInfo* kind = db_economic_event_unregistered_item_type(backend, event))
        return refused(sprint("economic production event % names item kind % without a registry id", event.id,
                              type_display_name(kind)));
    std::string_view sql = db_economic_production_event_sql(backend, event);
    // The values are already in the text, so there are no parameters and the four arrays are null.
    return sent(db_send_or_exec_params(backend, sql, 0, nullptr, nullptr, nullptr, nullptr, UPSERT, EVENTS_TABLE,
                                       sql_id(event.id), false, true),
                backend);
}

DbWriteResult db_create_final_economic_day_atomic(PostgresBackend& backend, s64 day, s64 next_open_day) {
    // The test for the largest day must stand before day + 1: evaluation stops there, and the
    // signed addition cannot overflow. Closing day 5 is accepted only with 6 as the next open day.
    if (day < 1 || day == std::numeric_limits<s64>::max() || next_open_day != day + 1)
        return refused("invalid economic day close");
    // The builder would quietly print a default record for a missing one, so the absence has to be
    // caught here.
    if (!stored_record_of(day)) return refused(sprint("missing finalized economic record for day %", day));
    const s64 prices = stored_price_count_of(day);
    if (prices != static_cast<s64>(ECONOMY_ITEM_KIND_COUNT))
        return refused(sprint("incomplete finalized price set for day %: %/%", day, prices, ECONOMY_ITEM_KIND_COUNT));
    if (const TypeInfo* kind = db_economic_day_unregistered_item_type(backend, day))
        return refused(sprint("economic day % names item kind % without a registry id", day, type_display_name(kind)));
    // The text lives only until it is queued (the pipeline keeps its own copy): a catch-up of many days
    // with many players would otherwise hold every day's statement in the frame's storage at once.
    Arena text_storage(std::size_t{16} * 1024);
    // The view points into text_storage, which ends with this function, so it must not be returned
    // or kept.
    std::string_view sql = db_final_economic_day_sql(backend, day, next_open_day, text_storage);
    return sent(db_send_or_exec_params(backend, sql, 0, nullptr, nullptr, nullptr, nullptr, UPSERT, DAYS_TABLE, day,
                                       false, true),
                backend);
}

// Sets the day outright, so unlike the day close it can also move the stored value backwards.
DbWriteResult db_update_economy_open_day(PostgresBackend& backend, s64 open_day) {
    return sent(send_int8_row(backend, "UPDATE economy_state SET open_day = $1 WHERE id = 1", {open_day}, "economy_state",
                              open_day),
                backend);
}

// The first price stored for a day and kind stands; a later one is ignored and still reported as
// success.
DbWriteResult db_create_final_economic_price(PostgresBackend& backend, const EconomicItemPrice& price) {
    return sent(send_int8_row(backend,
                              "INSERT INTO daily_item_prices(game_day,item_type,price,source,eligible_volume,quote_depth,"
                              "confidence) VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT (game_day,item_type) DO NOTHING",
                              {price.game_day, db_item_type_id(backend, price.item_type), price.price,
                               sql_code(price.source), price.eligible_volume, price.quote_depth,
                               sql_code(price.confidence)},
                              "daily_item_prices", price.game_day),
                backend);
}

// The day comes from the GDP part of the record. The flags travel as int8 parameters, and the cast
// with <>0 turns them into booleans.
DbWriteResult db_create_final_economic_day(PostgresBackend& backend, const EconomicDailyRecord& record) {
    const EconomicGDP& gdp = record.gdp;
    return sent(send_int8_row(backend,
                              "INSERT INTO daily_economy(game_day,nominal_output,nominal_inputs,nominal_value_added,"
                              "real_output,real_inputs,real_value_added,event_count,gdp_valid,partial,world_wealth,"
                              "gold_supply,wealth_valid) VALUES ($1,$2,$3,$4,$5,$6,$7,$8,$9::int8<>0,$10::int8<>0,$11,"
                              "$12,$13::int8<>0) ON CONFLICT (game_day) DO NOTHING",
                              {gdp.game_day, gdp.nominal_output, gdp.nominal_inputs, gdp.nominal_value_added,
                               gdp.real_output, gdp.real_inputs, gdp.real_value_added, gdp.event_count,
                               sql_flag(gdp.valid), sql_flag(gdp.partial), record.world_wealth, record.gold_supply,
                               sql_flag(record.wealth_valid)},
                              DAYS_TABLE, gdp.game_day),
                backend);
}

// Costs one statement for the snapshot and one per line, so a player with 5 lines takes 6. The
// result is that of the last statement tried.
DbWriteResult db_create_final_player_wealth(PostgresBackend& backend, s64 day, const EconomicWealthSnapshot& wealth) {
    DbWriteResult written = sent(
        send_int8_row(backend,
                      "INSERT INTO daily_player_wealth(game_day,player_id,gold,non_gold_value,total,valid) VALUES "
                      "($1,$2,$3,$4,$5,$6::int8<>0) ON CONFLICT (game_day,player_id) DO NOTHING",
                      {day, sql_id(wealth.owner_id), wealth.gold, wealth.non_gold_value, wealth.total, sql_flag(wealth.valid)},
                      "daily_player_wealth", day),
        backend);
    for (const EconomicWealthLine& line : wealth.lines) {
        // Earlier statements are not undone here. In pipeline mode ok only means queued, so this
        // stops on a failed send, not on an error the server reports later.
        if (!written.ok) break;
        written = sent(send_int8_row(backend,
                                     "INSERT INTO daily_player_wealth_items(game_day,player_id,item_type,quantity,"
                                     "unit_price,value,price_source) VALUES ($1,$2,$3,$4,$5,$6,$7) ON CONFLICT "
                                     "(game_day,player_id,item_type) DO NOTHING",
                                     {day, sql_id(wealth.owner_id), db_item_type_id(backend, line.item_type), line.quantity,
                                      line.unit_price, line.value, sql_code(line.price_source)},
                                     "daily_player_wealth_items", day),
                       backend);
    }
    return written;
}
