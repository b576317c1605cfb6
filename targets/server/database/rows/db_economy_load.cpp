/*
 * Rebuilds the in-memory economy from the database when the server loads. db_load_economy_state
 * drives the work: it resets the runtime, reads or creates the one state row, fixes the base
 * prices and initializes the runtime from both. Only then does it feed in stored prices, daily
 * records, player wealth, holdings and events, and after them the quotes and fills from the back
 * end's caches. A failed query ends the load with false, while a bad cell in a history row is
 * skipped or read as a default. The queries return text, and the cell readers find columns by name
 * and parse that text.
 */
#include "targets/server/database/rows/db_economy_load.h"

#include "definitions/format.h"
#include "definitions/logger.h"
#include "game/economy/economy_config.h"
#include "game/economy/economy_days.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/economy_prices.h"
#include "game/economy/economy_wealth.h"
#include "game/world_clock/world_clock.h"
#include "targets/server/database/connection/db_economy_retries.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/rows/db_exchange_reads.h"
#include "targets/server/database/rows/db_exchange_rows.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/runtime_state.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <string>

namespace {

constexpr std::string_view ECONOMY_STATE = "economy_state";

// Clears a result when the reader is done with it, whichever way it leaves.
struct Result_Holder {
    // Null after a failed query, because db_economy_query has then already cleared its result.
    // Loaders test this before they call rows() or read a cell.
    PGresult* result = nullptr;
    explicit Result_Holder(PGresult* r) : result(r) {}
    Result_Holder(const Result_Holder&) = delete;
    Result_Holder& operator=(const Result_Holder&) = delete;
    ~Result_Holder() {
        if (result) PQclear(result);
    }
    s32 rows() const { return PQntuples(result); }
};

// PQfnumber needs a zero-terminated name, which a string_view does not promise, hence the copy.
// The answer is -1 for a column the result lacks, and callers must check for it before touching a
// cell.
s32 column_of(const PGresult* result, std::string_view column) {
    const std::string name(column);
    return PQfnumber(result, name.c_str());
}

// A column the result lacks counts as null, so the caller handles both cases with one test.
bool cell_is_null(const PGresult* result, s32 row, std::string_view column) {
    const s32 index = column_of(result, column);
    return index < 0 || PQgetisnull(result, row, index);
}

// A stored code of one byte; a value outside it makes the cell unreadable.
template <class E>
bool read_code(const PGresult* result, s32 row, std::string_view column, E& out, s64 highest) {
    // `highest` is inclusive: with 3, a stored 3 is accepted and a stored 4 returns false. The
    // range is checked before the cast, and `out` keeps its earlier value on failure, so callers
    // must look at the return value.
    const Db_Economy_S64 read = db_economy_s64(result, row, column);
    if (!read.ok || read.value < 0 || read.value > highest) return false;
    out = static_cast<E>(read.value);
    return true;
}

std::string seconds_text(f64 seconds) { return db_game_seconds_text(seconds); }

// The oldest closed day whose write is still owed, or none.
s64 oldest_owed_day() {
    // Both the owed days and the days with a retry pace count. 0 stands for "none yet", so the
    // first day seen is taken as it is and later ones can only lower it: days 7 and 5 with a pace
    // entry for 6 give 5.
    const EconomyRetryHolders& holders = economy_retry_holders;
    s64 oldest = 0;
    for (s64 day : holders.days) oldest = oldest == 0 ? day : std::min(oldest, day);
    for (const auto& [day, pace] : holders.day_pace) oldest = oldest == 0 ? day : std::min(oldest, day);
    return oldest;
}

// Goes into read_or_create_state holding the values for a fresh economy and comes out holding the
// stored row's values if there is one. The caller can then go on the same way in both cases.
struct Economy_State_Row {
    f64 epoch = 0.0;
    s64 open_day = 0;
    s64 first_day = 0;
    bool first_day_partial = false;
};

// The table holds one row, under id 1. When it exists its values replace the caller's; when it
// does not, the caller's values are inserted and stay in `state`, so later starts continue from
// the same epoch and first day.
bool read_or_create_state(PostgresBackend& backend, Economy_State_Row& state) {
    Result_Holder read(db_economy_query(
        backend, "SELECT accounting_epoch, open_day, first_day, first_day_partial FROM economy_state WHERE id = 1",
        ECONOMY_STATE));
    if (!read.result) return false;
    if (read.rows() == 1) {
        const Db_Economy_F64 epoch = db_economy_f64(read.result, 0, "accounting_epoch");
        // An unreadable epoch ends the load instead of falling through to the insert below. The
        // epoch decides which events load_events reads, so a made-up value would change the
        // restored day.
        if (!epoch.ok) {
            // The column is looked up again so that a missing one is logged as such and -1 is
            // never passed on as a column index.
            const s32 column = column_of(read.result, "accounting_epoch");
            log(LOG_ERROR, LOG_TOPIC_DATABASE, "Economy state has an unreadable accounting_epoch: %",
                column < 0 ? std::string_view("<missing>") : db_text_value(read.result, 0, column));
            return false;
        }
        state.epoch = epoch.value;
        state.open_day = db_economy_s64(read.result, 0, "open_day").value;
        state.first_day = db_economy_s64(read.result, 0, "first_day").value;
        state.first_day_partial = db_economy_bool(read.result, 0, "first_day_partial");
        return true;
    }
    // The row names the configuration's version: a load without one read yet (a test's) reads it first.
    if (economy_runtime.configs.empty()) init_economy_config();
    // Reached when the query succeeded but did not return exactly one row. A failed insert, for
    // instance because the id is already taken, fails the load.
    const std::string insert =
        sprint("INSERT INTO economy_state(id, accounting_epoch, open_day, config_version, first_day, first_day_partial) "
               "VALUES (1, %, %, %, %, %)",
               seconds_text(state.epoch), state.open_day, economy_runtime.config_version, state.first_day,
               state.first_day_partial ? "true" : "false");
    PGresult* created = PQexec(backend.conn, insert.c_str());
    const bool ok = db_result_ok(created, PGRES_COMMAND_OK, "insert", ECONOMY_STATE).ok;
    if (created) PQclear(created);
    return ok;
}

// The first price stored for a kind is the one that stays, because the insert does nothing on
// conflict. If the configuration later moves a price from 10 to 12, the table and `frozen` still
// say 10. The minimum volume and quote depth are not frozen: they come from the current
// configuration, and are 0 for a kind it no longer lists.
bool freeze_base_prices(PostgresBackend& backend, std::vector<EconomyItemConfig>& frozen) {
    // The start-up has read the configuration; a load without one (a test's) reads it here.
    if (economy_runtime.configs.empty()) init_economy_config();
    for (const EconomyItemConfig& config : economy_runtime.configs) {
        const std::string insert = sprint(
            "INSERT INTO economy_base_prices(item_type, price) VALUES (%, %) ON CONFLICT (item_type) DO NOTHING",
            db_item_type_id(backend, config.item_type), config.base_price);
        PGresult* inserted = PQexec(backend.conn, insert.c_str());
        const bool ok = db_result_ok(inserted, PGRES_COMMAND_OK, "insert", "economy_base_prices").ok;
        if (inserted) PQclear(inserted);
        if (!ok) return false;
    }
    // Read back after the inserts, so that `frozen` carries the stored prices and not the
    // configured ones, in ascending item_type.
    Result_Holder read(
        db_economy_query(backend, "SELECT item_type, price FROM economy_base_prices ORDER BY item_type", "economy_base_prices"));
    if (!read.result) return false;
    for (s32 row = 0; row < read.rows(); ++row) {
        const Db_Economy_S64 kind_id = db_economy_s64(read.result, row, "item_type");
        const Db_Economy_S64 price = db_economy_s64(read.result, row, "price");
        if (!kind_id.ok || !price.ok) return false;
        const TypeInfo* kind = db_item_type_from_id(backend, kind_id.value);
        // An id that maps to no kind, or to Empty, fails the whole load. The price basis has to be
        // complete, so a row cannot simply be skipped here as it can in the price history.
        if (!kind || kind == type_of<Empty>()) return false;
        const EconomyItemConfig* active = find_economy_item_config(kind);
        frozen.push_back({kind, price.value, active ? active->minimum_daily_volume : 0,
                          active ? active->minimum_quote_depth : 0});
    }
    // The conflict clause requires item_type to be unique, so no id can appear twice and the row
    // count shows a missing or surplus kind.
    if (frozen.size() != ECONOMY_ITEM_KIND_COUNT) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Frozen economic price basis is incomplete: rows=% expected=%", frozen.size(),
            ECONOMY_ITEM_KIND_COUNT);
        return false;
    }
    return true;
}

// Takes the highest id of the whole table, including events of closed days that load_events does
// not read. MAX over an empty table is NULL, which COALESCE turns into 0, so a fresh world passes
// the check below.
bool load_event_watermark(PostgresBackend& backend) {
    Result_Holder read(db_economy_query(backend, "SELECT COALESCE(MAX(id), 0) AS max_id FROM economic_production_events",
                                        "economic_production_events"));
    if (!read.result || read.rows() < 1) return false;
    const Db_Economy_S64 max_id = db_economy_s64(read.result, 0, "max_id");
    if (!max_id.ok || max_id.value < 0) return false;
    economy_remember_event_id(static_cast<economic_event_id>(max_id.value));
    return true;
}

bool load_final_prices(PostgresBackend& backend, s64 oldest) {
    Result_Holder read(db_economy_query(backend, db_economy_final_prices_sql(oldest), "daily_item_prices"));
    if (!read.result) return false;
    for (s32 row = 0; row < read.rows(); ++row) {
        const Db_Economy_S64 day = db_economy_s64(read.result, row, "game_day");
        const Db_Economy_S64 kind = db_economy_s64(read.result, row, "item_type");
        const Db_Economy_S64 price = db_economy_s64(read.result, row, "price");
        const Db_Economy_S64 volume = db_economy_s64(read.result, row, "eligible_volume");
        const Db_Economy_S64 depth = db_economy_s64(read.result, row, "quote_depth");
        EconomicItemPrice stored{.status = ECONOMIC_PRICE_STATUS::FINAL};
        const bool codes = read_code(read.result, row, "source", stored.source, 3) &&
                           read_code(read.result, row, "confidence", stored.confidence, 1);
        // One unreadable cell drops this row alone, and the other prices are still loaded.
        if (!day.ok || !kind.ok || !price.ok || !volume.ok || !depth.ok || !codes) continue;
        stored.item_type = db_item_type_from_id(backend, kind.value);
        stored.price = price.value;
        stored.eligible_volume = volume.value;
        stored.quote_depth = depth.value;
        stored.game_day = day.value;
        economy_store_final_price(stored);
    }
    return true;
}

bool load_daily_records(PostgresBackend& backend, s64 oldest) {
    Result_Holder read(db_economy_query(backend, db_economy_daily_records_sql(oldest), "daily_economy"));
    if (!read.result) return false;
    for (s32 row = 0; row < read.rows(); ++row) {
        // Gives only the value and drops the `ok` flag, so an unreadable number does not stop the
        // record from being stored.
        auto number = [&](std::string_view column) { return db_economy_s64(read.result, row, column).value; };
        EconomicDailyRecord record;
        // The status is not a column: what this table holds is taken as FINAL, as are the stored
        // prices and wealth.
        record.gdp = {.game_day = number("game_day"),
                      .nominal_output = number("nominal_output"),
                      .nominal_inputs = number("nominal_inputs"),
                      .nominal_value_added = number("nominal_value_added"),
                      .real_output = number("real_output"),
                      .real_inputs = number("real_inputs"),
                      .real_value_added = number("real_value_added"),
                      .event_count = number("event_count"),
                      .valid = db_economy_bool(read.result, row, "gdp_valid"),
                      .partial = db_economy_bool(read.result, row, "partial"),
                      .status = ECONOMIC_PRICE_STATUS::FINAL};
        record.world_wealth = number("world_wealth");
        record.gold_supply = number("gold_supply");
        record.wealth_valid = db_economy_bool(read.result, row, "wealth_valid");
        economy_store_daily_record(record);
    }
    return true;
}

// The query gives one row per item line, with the snapshot's own columns repeated on each, so rows
// are gathered until the day or player changes. Two rows for day 3, player 8 and one itemless row
// for day 3, player 9 make two snapshots: the first is stored on reaching the third row, the
// second after the loop. This relies on the query's order by day and player.
bool load_player_wealth(PostgresBackend& backend, s64 oldest) {
    Result_Holder read(db_economy_query(backend, db_economy_player_wealth_sql(oldest), "daily_player_wealth"));
    if (!read.result) return false;
    EconomicWealthSnapshot snapshot;
    bool open = false;
    // The snapshot is handed over before it is deinitialized, and the same object then collects
    // the next player's rows.
    auto store = [&] {
        economy_store_daily_player_wealth(snapshot.game_day, snapshot);
        economy_deinit_wealth(&snapshot);
        open = false;
    };
    for (s32 row = 0; row < read.rows(); ++row) {
        const s64 day = db_economy_s64(read.result, row, "game_day").value;
        const s64 player = db_economy_s64(read.result, row, "player_id").value;
        // Both parts are compared, since one day has many players and one player can end a day and
        // begin the next in adjacent rows.
        if (open && (day != snapshot.game_day || static_cast<s64>(snapshot.owner_id) != player)) store();
        if (!open) {
            snapshot.owner_id = static_cast<player_id>(player);
            snapshot.game_day = day;
            snapshot.status = ECONOMIC_PRICE_STATUS::FINAL;
            snapshot.valid = db_economy_bool(read.result, row, "valid");
            snapshot.gold = db_economy_s64(read.result, row, "gold").value;
            snapshot.non_gold_value = db_economy_s64(read.result, row, "non_gold_value").value;
            snapshot.total = db_economy_s64(read.result, row, "total").value;
            open = true;
        }
        // The left join gives a player without items one row with null item columns. The snapshot
        // was opened above and is still stored, just without lines.
        if (cell_is_null(read.result, row, "item_type")) continue;
        EconomicWealthLine line;
        line.item_type = db_item_type_from_id(backend, db_economy_s64(read.result, row, "item_type").value);
        line.quantity = db_economy_s64(read.result, row, "quantity").value;
        line.unit_price = db_economy_s64(read.result, row, "unit_price").value;
        line.value = db_economy_s64(read.result, row, "value").value;
        // Drops this line only; the snapshot's totals were read from its own columns and are not
        // recomputed.
        if (!read_code(read.result, row, "price_source", line.price_source, 3)) continue;
        snapshot.lines.push_back(line);
    }
    // The last snapshot has no following row to trigger its store.
    if (open) store();
    return true;
}

// No day limit applies, because stacks are the present state and not history. The code limit of
// 255 accepts any one-byte state.
bool load_holdings(PostgresBackend& backend) {
    Result_Holder read(
        db_economy_query(backend, "SELECT id, owner_id, item_type, count, state FROM item_stacks ORDER BY id", "item_stacks"));
    if (!read.result) return false;
    for (s32 row = 0; row < read.rows(); ++row) {
        EconomyHolding holding;
        holding.id = static_cast<item_id>(db_economy_s64(read.result, row, "id").value);
        holding.owner_id = static_cast<player_id>(db_economy_s64(read.result, row, "owner_id").value);
        holding.item_type = db_item_type_from_id(backend, db_economy_s64(read.result, row, "item_type").value);
        holding.count = db_economy_s64(read.result, row, "count").value;
        if (!read_code(read.result, row, "state", holding.state, 255)) continue;
        economy_seed_holding(holding);
    }
    return true;
}

// Gathers lines into events the way load_player_wealth gathers items, here by event id. `readable`
// speaks for the event's own columns: a bad creation time or kind discards the event with all its
// lines, while a bad direction discards only the line it stands on.
bool load_events(PostgresBackend& backend, s64 open_day, f64 epoch) {
    Result_Holder read(db_economy_query(backend, db_economy_events_sql(open_day, epoch), "economic_production_events"));
    if (!read.result) return false;
    EconomicProductionEvent event;
    bool open = false;
    bool readable = true;
    auto accept = [&] {
        if (readable) economy_accept_production_event(event, false);
        // A fresh event keeps the lines and fields of the one just finished from leaking into the
        // next, also when that one was unreadable and not accepted.
        event = EconomicProductionEvent{};
        open = false;
    };
    for (s32 row = 0; row < read.rows(); ++row) {
        const s64 id = db_economy_s64(read.result, row, "id").value;
        if (open && static_cast<s64>(event.id) != id) accept();
        if (!open) {
            event.id = static_cast<economic_event_id>(id);
            event.producer_id = static_cast<player_id>(db_economy_s64(read.result, row, "producer_id").value);
            event.location = world_tile(db_economy_s64(read.result, row, "location_x").value,
                                        db_economy_s64(read.result, row, "location_y").value);
            event.source_id = static_cast<u64>(db_economy_s64(read.result, row, "source_id").value);
            const Db_Economy_F64 created = db_economy_f64(read.result, row, "game_created");
            event.game_created = created.value;
            readable = created.ok && read_code(read.result, row, "kind", event.kind, 4);
            open = true;
        }
        ECONOMIC_FLOW_DIRECTION direction{};
        if (!read_code(read.result, row, "direction", direction, 1)) continue;
        add_production_event_line(&event,
                                  db_item_type_from_id(backend, db_economy_s64(read.result, row, "item_type").value),
                                  db_economy_s64(read.result, row, "quantity").value, direction);
    }
    if (open) accept();
    return true;
}

// The pointers lead into the cache itself, so the list is good only while the cache stays
// unchanged. Sorting by id makes the order independent of how the cache walks its entries.
std::vector<const DbCachedOrder*> cached_orders_by_id(const DbOrderCache& cache) {
    std::vector<const DbCachedOrder*> orders;
    orders.reserve(cache.size());
    cache.for_each([&](const DbCachedOrder& order) { orders.push_back(&order); });
    std::sort(orders.begin(), orders.end(), [](const DbCachedOrder* a, const DbCachedOrder* b) { return a->id < b->id; });
    return orders;
}

// The side is passed in because bids and asks lie in separate caches, and the caller knows which
// one the order came from.
EconomyQuote quote_of(const DbCachedOrder& order, bool is_bid) {
    return {.exchange_id = static_cast<u64>(order.exchange_id),
            .order_id = static_cast<u64>(order.id),
            .owner_id = static_cast<player_id>(order.owner_id),
            .item_type = order.item_type,
            .price = order.price,
            .volume = order.volume,
            .is_bid = is_bid};
}

}  // namespace

std::string db_economy_final_prices_sql(s64 oldest_day) {
    return sprint("SELECT game_day, item_type, price, source, eligible_volume, quote_depth, confidence "
                  "FROM daily_item_prices WHERE game_day >= % ORDER BY game_day, item_type",
                  oldest_day);
}

std::string db_economy_daily_records_sql(s64 oldest_day) {
    return sprint(
        "SELECT game_day, nominal_output, nominal_inputs, nominal_value_added, real_output, real_inputs, "
        "real_value_added, event_count, gdp_valid, partial, world_wealth, gold_supply, wealth_valid FROM daily_economy "
        "WHERE game_day >= % ORDER BY game_day",
        oldest_day);
}

// The left join keeps players who hold no items. load_player_wealth depends on the order by day
// and player, which puts a snapshot's rows next to each other.
std::string db_economy_player_wealth_sql(s64 oldest_day) {
    return sprint("SELECT w.game_day, w.player_id, w.gold, w.non_gold_value, w.total, w.valid,\n"
                  "       i.item_type, i.quantity, i.unit_price, i.value, i.price_source\n"
                  "FROM daily_player_wealth w\n"
                  "LEFT JOIN daily_player_wealth_items i\n"
                  "  ON i.game_day = w.game_day AND i.player_id = w.player_id\n"
                  "WHERE w.game_day >= %\n"
                  "ORDER BY w.game_day, w.player_id, i.item_type\n",
                  oldest_day);
}

// Both limits apply: with an epoch in the middle of the open day, events created earlier that day
// are left out. The inner join gives no row for an event without lines, and the order by id keeps
// an event's lines together for load_events.
std::string db_economy_events_sql(s64 open_day, f64 epoch) {
    return sprint(
        "SELECT e.id, e.producer_id, e.game_created, e.location_x, e.location_y, e.kind, e.source_id, l.line_index, "
        "l.direction, l.item_type, l.quantity FROM economic_production_events e JOIN economic_production_lines l ON "
        "l.event_id = e.id WHERE e.game_day >= % AND e.game_created >= % ORDER BY e.id, l.line_index",
        open_day, seconds_text(epoch));
}

// Blocks on the back end's connection and asks for text results (the last argument, 0), which the
// cell readers below parse. A result that is returned belongs to the caller, who must clear it; on
// failure it is cleared here and null is returned.
PGresult* db_economy_query(PostgresBackend& backend, std::string_view sql, std::string_view table) {
    const std::string text(sql);
    PGresult* result = PQexecParams(backend.conn, text.c_str(), 0, nullptr, nullptr, nullptr, nullptr, 0);
    if (!db_result_ok(result, PGRES_TUPLES_OK, "read", table).ok) {
        if (result) PQclear(result);
        return nullptr;
    }
    return result;
}

// The whole cell must be one decimal number within 64 bits. "12" is read as 12, while "12a",
// "12.0" and an empty cell are refused, as are a null and a missing column. Callers that use
// `value` without testing `ok` get the default instead.
Db_Economy_S64 db_economy_s64(const PGresult* result, s32 row, std::string_view column) {
    const s32 index = column_of(result, column);
    if (index < 0 || PQgetisnull(result, row, index)) return {};
    const std::string_view text = db_text_value(result, row, index);
    s64 value = 0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 10);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return {};
    return {value, true};
}

// PostgreSQL writes a boolean as "t" or "f" in text results, and as "true" or "false" once cast to
// text. A null, a missing column or any other text reads as false.
bool db_economy_bool(const PGresult* result, s32 row, std::string_view column) {
    const s32 index = column_of(result, column);
    if (index < 0 || PQgetisnull(result, row, index)) return false;
    const std::string_view text = db_text_value(result, row, index);
    return text == "t" || text == "true" || text == "1";
}

Db_Economy_F64 db_economy_f64(const PGresult* result, s32 row, std::string_view column) {
    const s32 index = column_of(result, column);
    if (index < 0 || PQgetisnull(result, row, index)) return {};
    const std::string_view text = db_text_value(result, row, index);
    f64 value = 0.0;
    auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars also accepts "NaN" and "Infinity", which a float column can hold, so a finite
    // value is asked for separately.
    if (error != std::errc{} || end != text.data() + text.size() || text.empty() || !std::isfinite(value)) return {};
    return {value, true};
}

// Counts back from the earlier of the open day and the clock's day, but never below day 1. With a
// history of 30 days, open day 50 and clock day 48 give 18, and open day 5 gives 1. An owed day of
// 12 lowers the 18 to 12, so that its data is loaded for the outstanding write; 0 means no day is
// owed.
s64 db_economy_oldest_kept_day(s64 open_day, s64 clock_day, s64 oldest_owed_day) {
    s64 oldest = std::max<s64>(1, std::min(open_day, clock_day) - ECONOMY_HISTORY_DAYS);
    if (oldest_owed_day > 0) oldest = std::min(oldest, oldest_owed_day);
    return oldest;
}

// The order and transaction caches must be filled before this runs, since they are read here and
// not queried. When a step fails, the runtime stays reset or partly filled, so false means it must
// not be used as restored.
bool db_load_economy_state(PostgresBackend& backend) {
    economy_reset_runtime(true);
    const f64 now = server_world_clock_seconds();
    const s64 today = world_clock_day_number(now);
    // Defaults for a first start, which a stored row overrides. Day n begins at (n - 1) day
    // lengths, so an economy that starts exactly at the beginning of day 3 has a whole first day,
    // and one that starts any later in it has a partial one.
    Economy_State_Row state{.epoch = now,
                            .open_day = today,
                            .first_day = today,
                            .first_day_partial = static_cast<f64>(today - 1) * WORLD_CLOCK_SECONDS_PER_DAY < now};
    if (!read_or_create_state(backend, state)) return false;
    std::vector<EconomyItemConfig> frozen;
    if (!freeze_base_prices(backend, frozen)) return false;
    // Has to come before the loaders: the open day and epoch they are given below are read back
    // from the runtime this call sets up.
    economy_initialize_runtime(state.epoch, state.open_day, frozen, state.first_day, state.first_day_partial);
    if (!load_event_watermark(backend)) return false;

    const EconomyRuntime& economy = economy_runtime;
    const s64 oldest = db_economy_oldest_kept_day(economy.open_day, today, oldest_owed_day());
    if (!load_final_prices(backend, oldest)) return false;
    if (!load_daily_records(backend, oldest)) return false;
    if (!load_player_wealth(backend, oldest)) return false;
    if (!load_holdings(backend)) return false;
    if (!load_events(backend, economy.open_day, economy.accounting_epoch)) return false;
    // The order and transaction caches the start-up filled, as they stand.
    // The quotes go in ascending id, side by side, as the rows were read: their list order is part of a
    // midpoint's answer.
    for (const DbCachedOrder* bid : cached_orders_by_id(backend.bid_order_cache)) economy_project_quote(quote_of(*bid, true));
    for (const DbCachedOrder* ask : cached_orders_by_id(backend.ask_order_cache)) economy_project_quote(quote_of(*ask, false));
    for (const DbCachedTransaction& fill : backend.transaction_cache.records())
        economy_project_transaction(static_cast<block_id>(fill.exchange_id), db_transaction_from_cache(fill));
    log(LOG_NONE, LOG_TOPIC_DATABASE, "Economy restored epoch=% open_day=% frozen_prices=% holdings=% fills=% events=%",
        seconds_text(economy.accounting_epoch), economy.open_day, economy.frozen_configs.size(), economy.holdings.size(),
        economy.trades.size(), economy.events.size());
    // Every stored fill was read (the line counts them), but the fills of a closed and stored day are
    // never read again; a clock standing behind the open day keeps its own day's for its snapshots.
    economy_release_closed_activity(std::min(economy.open_day, today));
    return true;
}
