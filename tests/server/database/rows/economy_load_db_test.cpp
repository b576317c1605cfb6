// The economy's load on a private database: the state row created on the first start or read back (an
// unreadable epoch fails the load), the frozen base prices, the event-id watermark, the closed days a
// result can still read, closing wealth grouped per day and player, the holdings, the events from the open
// day on, the market from the start-up caches; the exact texts of the reads; and a round trip of closed
// days through the database.

#include "game/task/task_manager.h"
#include "targets/server/database/rows/db_economy_load.h"

#include "definitions/context.h"
#include "game/economy/economy_days.h"
#include "game/economy/economy_holdings.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/economy_prices.h"
#include "game/economy/economy_wealth.h"
#include "game/object/records/item.h"
#include "game/player/authoritative_players.h"
#include "targets/server/adapters/world/economy_port.h"
#include "targets/server/database/connection/db_economy_retries.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_economy_records.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <algorithm>

#include <string>
#include <vector>

namespace {

// One game day in seconds. Days count from 1, so a time t falls in day floor(t / DAY) + 1: 2 * DAY
// + 600 is 173400 seconds and lies in day 3.
constexpr f64 DAY = 86400.0;

// Gives the database id of an item kind as text, ready to paste into SQL. It needs the item types
// that SetUp seeds.
std::string id_of(const TypeInfo* kind) { return std::to_string(db_item_type_id(main_db_backend, kind)); }

// The tests share process-wide state: the backend, economy_runtime, the retry holders and the
// server clock. SetUp and TearDown both reset the economy and the retry holders, so a test does
// not inherit them from the one before.
class Economy_Load : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        // A skip or fatal failure in the base only returns from the base's own SetUp, so it has to
        // be checked here before the connection is tried.
        if (IsSkipped() || HasFatalFailure()) return;
        economy_reset_runtime(false);
        reset_economy_retry_holders();
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        // The order matters: the migrations need the connection, the seeding needs the tables they
        // create, and id_of needs the seeded kinds.
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_item_types(main_db_backend).ok);
        // Accounts 11 and 12 are the players that the rows below name as producers, owners, buyers
        // and sellers.
        ASSERT_EQ("", database().add_account(11, "ada"));
        ASSERT_EQ("", database().add_account(12, "bo"));
        server_runtime_state.clock.elapsed_game_seconds = 2 * DAY + 600.0;
    }
    // GoogleTest also calls this when SetUp stopped early, so the steps may run without a
    // connection having been made. The base comes last, after the connection to its database is
    // closed.
    void TearDown() override {
        install_economy_persistence_port({});
        deinit_authoritative_players();
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        economy_reset_runtime(false);
        reset_economy_retry_holders();
        server_runtime_state.clock = {};
        context().temporary_storage.reset();
        Fresh_Database_Test::TearDown();
    }

    // Returns the error text, which is empty on success; that is why callers compare it with "".
    std::string exec(const std::string& sql) { return database().exec(sql); }
    std::string query(const std::string& sql) { return database().query_value(sql); }
    // The epoch is pasted into the statement as it stands, so a caller can pass a quoted literal
    // such as 'NaN' as well as a number. The row has id 1, so a test that needs other values later
    // updates it instead of calling this again.
    void state_row(const std::string& epoch, s64 open_day, s64 first_day = 1, bool partial = false) {
        ASSERT_EQ("", exec("INSERT INTO economy_state(id, accounting_epoch, open_day, config_version, first_day, "
                           "first_day_partial) VALUES (1, " + epoch + ", " + std::to_string(open_day) + ", 1, " +
                           std::to_string(first_day) + ", " + (partial ? "true" : "false") + ")"));
    }
    // Stores an event of producer 11 at tile (1, 2) with its lines. The day is passed apart from
    // the creation time and is not derived from it, so the caller has to keep the two in step.
    void event_row(s64 id, f64 created, s64 day, const std::string& lines) {
        ASSERT_EQ("", exec("INSERT INTO economic_production_events(id, producer_id, game_created, game_day, location_x, "
                           "location_y, kind, source_id) VALUES (" + std::to_string(id) + ", 11, " +
                           std::to_string(created) + ", " + std::to_string(day) + ", 1, 2, 1, 9)"));
        // lines holds finished tuples of event id, line index, direction, item type and quantity;
        // the event id in them must repeat id.
        ASSERT_EQ("", exec("INSERT INTO economic_production_lines(event_id, line_index, direction, item_type, quantity) "
                           "VALUES " + lines));
    }

    Scoped_Game_Root root;
};

TEST_F(Economy_Load, TheReadsKeepTheClosedDaysAResultCanReadAndEveryEventFromTheOpenDayOn) {
    EXPECT_EQ("SELECT game_day, item_type, price, source, eligible_volume, quote_depth, confidence FROM daily_item_prices "
              "WHERE game_day >= 12 ORDER BY game_day, item_type",
              db_economy_final_prices_sql(12));
    EXPECT_EQ("SELECT game_day, nominal_output, nominal_inputs, nominal_value_added, real_output, real_inputs, "
              "real_value_added, event_count, gdp_valid, partial, world_wealth, gold_supply, wealth_valid FROM "
              "daily_economy WHERE game_day >= 12 ORDER BY game_day",
              db_economy_daily_records_sql(12));
    // The LEFT JOIN keeps a player who held no items: such a player comes back as one row with
    // null item columns, where an inner join would lose the day's wealth for that player.
    EXPECT_EQ("SELECT w.game_day, w.player_id, w.gold, w.non_gold_value, w.total, w.valid,\n"
              "       i.item_type, i.quantity, i.unit_price, i.value, i.price_source\n"
              "FROM daily_player_wealth w\n"
              "LEFT JOIN daily_player_wealth_items i\n"
              "  ON i.game_day = w.game_day AND i.player_id = w.player_id\n"
              "WHERE w.game_day >= 12\n"
              "ORDER BY w.game_day, w.player_id, i.item_type\n",
              db_economy_player_wealth_sql(12));
    // The epoch has to keep its fraction in the text. Written with six significant digits it would
    // become 100000 and let in events from before the epoch.
    EXPECT_EQ("SELECT e.id, e.producer_id, e.game_created, e.location_x, e.location_y, e.kind, e.source_id, "
              "l.line_index, l.direction, l.item_type, l.quantity FROM economic_production_events e JOIN "
              "economic_production_lines l ON l.event_id = e.id WHERE e.game_day >= 3 AND e.game_created >= "
              "100000.3 ORDER BY e.id, l.line_index",
              db_economy_events_sql(3, 100000.3));
    // A fraction without an end is cut to six decimals, while 100000.3 above carries no trailing
    // zeros.
    EXPECT_NE(std::string::npos, db_economy_events_sql(3, 1.0 / 3.0).find("e.game_created >= 0.333333 ORDER"));

    struct Case {
        s64 open_day, clock_day, owed, oldest;
    };
    // The window reaches 30 days back from the earlier of open day and clock day, and not below
    // day 1: 40 and 45 give 40 - 30 = 10, while 40 and 20 give -10, raised to 1. An owed day can
    // only widen it: 5 moves the start from 10 to 5, 12 leaves it at 10. An owed day of 0 means
    // none.
    const Case cases[] = {{40, 40, 0, 10}, {40, 45, 0, 10}, {40, 20, 0, 1}, {3, 3, 0, 1}, {40, 40, 5, 5}, {40, 40, 12, 10}};
    for (const Case& c : cases)
        EXPECT_EQ(c.oldest, db_economy_oldest_kept_day(c.open_day, c.clock_day, c.owed)) << c.open_day << " " << c.clock_day;
}

TEST_F(Economy_Load, AnEmptyDatabaseGetsItsStateRowFromTheClock) {
    struct Case {
        f64 clock;
        s64 day;
        bool partial;
    };
    // The first day is partial only if the clock stands inside it: 600 seconds into day 3 is
    // partial, while exactly 2 * DAY is the start of day 3 and 0 the start of day 1.
    const Case cases[] = {{2 * DAY + 600.0, 3, true}, {2 * DAY, 3, false}, {0.0, 1, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.clock);
        // Without its state row the database counts as a first start again, so each case has the
        // load create one.
        ASSERT_EQ("", exec("DELETE FROM economy_state"));
        server_runtime_state.clock.elapsed_game_seconds = c.clock;
        ASSERT_TRUE(db_load_economy_state(main_db_backend));
        // The first case expects "173400 3 1 3 t": epoch, open day, config version, first day, and
        // the flag cut to its first letter by the cast to char.
        EXPECT_EQ(std::to_string(static_cast<s64>(c.clock)) + " " + std::to_string(c.day) + " 1 " + std::to_string(c.day) +
                      (c.partial ? " t" : " f"),
                  query("SELECT accounting_epoch || ' ' || open_day || ' ' || config_version || ' ' || first_day || ' ' || "
                        "first_day_partial::text::char FROM economy_state"));
        EXPECT_EQ(c.day, economy_runtime.open_day);
        EXPECT_EQ(c.partial, economy_runtime.first_day_partial);
        EXPECT_EQ(11u, economy_runtime.frozen_configs.size());
        // With no event stored, the next id is 1.
        EXPECT_EQ(1u, economy_runtime.next_event_id.peek());
    }
    // The price rows are not deleted between the cases, so three loads must still leave one row
    // for each of the 11 kinds.
    EXPECT_EQ("11", query("SELECT count(*) FROM economy_base_prices"));
}

TEST_F(Economy_Load, TheFrozenBasisStaysAsFirstStoredAndMustBeComplete) {
    state_row("0", 3);
    // This first load stores the base prices that the rest of the test compares with.
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    // A later configuration changes the Log price: the stored one stays, with the current minimums.
    economy_runtime.configs[4] = {type_of<Log>(), 7, 30, 40};
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    const EconomyItemConfig* frozen = economy_frozen_item_config(type_of<Log>());
    // The result mixes two sources: the price 1 is the stored one, not the configured 7, while 30
    // and 40 come from the changed configuration.
    EXPECT_EQ((EconomyItemConfig{type_of<Log>(), 1, 30, 40}), *frozen);
    EXPECT_EQ("1", query("SELECT price FROM economy_base_prices WHERE item_type = " + id_of(type_of<Log>())));

    Log_Capture capture;
    // One row short: refused with its line; the insert of the missing row is what the load does first, so a
    // stored basis of ten rows comes from a configuration of ten kinds.
    economy_runtime.configs.pop_back();
    // The row stays missing only because pop_back has taken the same kind out of the
    // configuration; a kind still configured would be inserted again by the load. The expected 11
    // in the message therefore does not follow the shortened list, which has 10.
    ASSERT_EQ("", exec("DELETE FROM economy_base_prices WHERE item_type = " + id_of(type_of<Flour>())));
    EXPECT_FALSE(db_load_economy_state(main_db_backend));
    EXPECT_NE(std::string::npos, capture.text().find("Frozen economic price basis is incomplete: rows=10 expected=11"));
}

TEST_F(Economy_Load, AnUnreadableEpochFailsTheLoadAndANearOneLoadsExactly) {
    // The quotes are part of the SQL: PostgreSQL reads 'NaN' as a floating-point value, so the row
    // is stored and it is the load that has to refuse it.
    state_row("'NaN'", 3);
    Log_Capture capture;
    EXPECT_FALSE(db_load_economy_state(main_db_backend));
    EXPECT_NE(std::string::npos, capture.text().find("Economy state has an unreadable accounting_epoch: NaN"));
    EXPECT_FALSE(economy_runtime.initialized);

    ASSERT_EQ("", exec("UPDATE economy_state SET accounting_epoch = 100000.3"));
    // The two events lie on either side of the bound: 100000.2 is before the epoch, 100000.3
    // exactly on it, which still counts. Both fall in day 2, so the day filter cannot be what
    // separates them.
    event_row(1, 100000.2, 2, "(1, 0, 1, " + id_of(type_of<Log>()) + ", 1)");
    event_row(2, 100000.3, 2, "(2, 0, 1, " + id_of(type_of<Log>()) + ", 2)");
    // With the open day still at 3, the day filter would drop both events and the epoch would not
    // be tested.
    ASSERT_EQ("", exec("UPDATE economy_state SET open_day = 2"));
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    // Compared exactly, not within a tolerance: the stored epoch must come back as the same
    // double.
    EXPECT_EQ(100000.3, economy_runtime.accounting_epoch);
    EXPECT_FALSE(economy_runtime.events.contains(1));
    EXPECT_TRUE(economy_runtime.events.contains(2));
    EXPECT_NE(std::string::npos, capture.text().find("Economy restored epoch=100000.3 open_day=2 frozen_prices=11"));
}

TEST_F(Economy_Load, EventsFromTheOpenDayOnLoadWithTheLinesTheyCanHold) {
    state_row("0", 3);
    const std::string log = id_of(type_of<Log>());
    event_row(4, 2 * DAY - 1.0, 2, "(4, 0, 1, " + log + ", 1)");                            // a closed day
    event_row(5, 2 * DAY + 5.5, 3, "(5, 0, 1, " + log + ", 3), (5, 1, 0, " + log + ", 2)");  // the open day
    event_row(6, 4 * DAY + 1.0, 5, "(6, 0, 1, " + log + ", 4)");                            // a later day
    // A type id that the database knows under a name with no matching kind in the game.
    ASSERT_EQ("", exec("INSERT INTO item_types(id, name) VALUES (999, 'RetiredKind')"));
    // One line names the retired kind and one names Log. The first cannot be held and is dropped,
    // but the event stays with the other, hence the line count of 1 below.
    event_row(7, 2 * DAY + 9.0, 3, "(7, 0, 1, 999, 4), (7, 1, 1, " + log + ", 1)");
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    EXPECT_FALSE(economy_runtime.events.contains(4));
    ASSERT_TRUE(economy_runtime.events.contains(5));
    const EconomicProductionEvent& five = economy_runtime.events.at(5);
    EXPECT_EQ(2 * DAY + 5.5, five.game_created);
    EXPECT_EQ(2, five.line_count);
    // The stored numbers come back as enum values: direction 0 is INPUT, and the kind 1 written by
    // event_row is GATHER.
    EXPECT_EQ(ECONOMIC_FLOW_DIRECTION::INPUT, five.lines[1].direction);
    EXPECT_EQ(ECONOMIC_PRODUCTION_KIND::GATHER, five.kind);
    EXPECT_EQ(world_tile(1, 2), five.location);
    // The clock stands in day 3 and this event belongs to day 5: the read has a lower bound on the
    // day but no upper one.
    EXPECT_TRUE(economy_runtime.events.contains(6));
    ASSERT_TRUE(economy_runtime.events.contains(7));
    EXPECT_EQ(1, economy_runtime.events.at(7).line_count);
    // 7 is the highest stored id, so new events continue at 8 and cannot collide with a stored
    // one.
    EXPECT_EQ(8u, economy_runtime.next_event_id.peek());
}

TEST_F(Economy_Load, ClosingWealthIsGroupedByDayAndPlayerAndOldDaysStayStored) {
    state_row("0", 40);
    // This puts the clock in day 40, the same as the open day, so the oldest kept day is 40 - 30 =
    // 10. Days 9 and 10 below sit on either side of that edge.
    server_runtime_state.clock.elapsed_game_seconds = 39 * DAY + 5.0;
    const std::string log = id_of(type_of<Log>());
    const std::string bread = id_of(type_of<Bread>());
    // These inserts name no columns, so the values rely on the column order of the tables; a
    // migration that inserts or moves a column shifts them.
    ASSERT_EQ("", exec("INSERT INTO daily_economy VALUES (9, 1, 1, 1, 1, 1, 1, 1, true, false, 9, 9, true), "
                       "(10, 1, 1, 1, 1, 1, 1, 1, true, false, 10, 10, true), "
                       "(39, 5, 2, 3, 4, 1, 3, 2, true, true, 300, 200, false)"));
    // Player 11's figures fit the item rows below: 10 Log at 1 and 2 Bread at 10 make 30, and with
    // 100 gold the total is 130. Player 12 has gold only and no item rows.
    ASSERT_EQ("", exec("INSERT INTO daily_player_wealth VALUES (39, 11, 100, 30, 130, true), (39, 12, 7, 0, 7, false), "
                       "(9, 11, 1, 0, 1, true)"));
    ASSERT_EQ("", exec("INSERT INTO daily_player_wealth_items VALUES (39, 11, " + log + ", 10, 1, 10, 3), (39, 11, " +
                       bread + ", 2, 10, 20, 1)"));
    ASSERT_EQ("", exec("INSERT INTO daily_item_prices VALUES (9, " + log + ", 5, 3, 1, 0, 1), (39, " + log +
                       ", 6, 2, 0, 4, 0)"));
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    const auto& days = economy_runtime.closed_days;
    EXPECT_FALSE(days.contains(9));
    EXPECT_TRUE(days.contains(10));
    ASSERT_TRUE(days.contains(39));
    const EconomyClosedDay& day = days.at(39);
    ASSERT_TRUE(day.has_record);
    // Of the whole record built here only real_value_added is compared, and it is 3.
    EXPECT_EQ((EconomicGDP{39, 5, 2, 3, 4, 1, 3, 2, true, true, ECONOMIC_PRICE_STATUS::FINAL}.real_value_added),
              day.record.gdp.real_value_added);
    EXPECT_TRUE(day.record.gdp.partial);
    EXPECT_FALSE(day.record.wealth_valid);
    ASSERT_EQ(2u, day.wealth.size());
    EXPECT_EQ(11u, day.wealth[0].owner_id);
    // The lines come in the order of their item type ids, which puts Log before Bread.
    ASSERT_EQ(2u, day.wealth[0].lines.size());
    EXPECT_EQ(type_of<Log>(), day.wealth[0].lines[0].item_type);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::MARKET_VWAP, day.wealth[0].lines[0].price_source);
    EXPECT_EQ(20, day.wealth[0].lines[1].value);
    EXPECT_EQ(12u, day.wealth[1].owner_id);
    // The joined row of a player without items carries nulls, which must give an empty list and
    // not a line with zeros.
    EXPECT_TRUE(day.wealth[1].lines.empty());
    EXPECT_FALSE(day.wealth[1].valid);
    // The wealth read has no status column, so the load itself marks the closed day's figures as
    // final.
    EXPECT_EQ(ECONOMIC_PRICE_STATUS::FINAL, day.wealth[1].status);
    // Asked from day 40, the latest earlier price is that of day 39, which is 6; the 5 stored for
    // day 9 lies outside the window.
    const EconomicItemPrice* log_price = economy_previous_final_price(type_of<Log>(), 40);
    ASSERT_NE(nullptr, log_price);
    EXPECT_EQ(6, log_price->price);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT, log_price->source);
    EXPECT_EQ(4, log_price->quote_depth);
    EXPECT_EQ(130, economy_previous_player_wealth(11, 40));
}

TEST_F(Economy_Load, HoldingsAndTheMarketComeFromTheStoredStacksAndTheCaches) {
    state_row("0", 3);
    const std::string log = id_of(type_of<Log>());
    // Two of these four stacks become holdings. They differ in count, where one is 0, and in
    // state, which runs from 0 to 2.
    ASSERT_EQ("", exec("INSERT INTO item_stacks(id, owner_id, item_type, count, state) VALUES (1, 11, " + log +
                       ", 5, 0), (2, 11, " + log + ", 0, 0), (3, 12, " + log + ", 4, 1), (4, 12, " + log + ", 6, 2)"));
    // The bid and the ask share id 7 on purpose: two quotes must come out, so a table keyed by the
    // id alone would lose one of them.
    main_db_backend.bid_order_cache.put({.id = 7, .owner_id = 11, .exchange_id = 100, .item_type = type_of<Log>(), .price = 4, .volume = 30});
    main_db_backend.ask_order_cache.put({.id = 7, .owner_id = 12, .exchange_id = 100, .item_type = type_of<Log>(), .price = 6, .volume = 30});
    main_db_backend.transaction_cache.put({.id = 3, .price = 5, .volume = 2, .exchange_id = 100, .item_type = type_of<Log>(),
                                           .buyer = 11, .seller = 12, .game_created = 2 * DAY + 1.0});
    Log_Capture capture;
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    EXPECT_EQ(2u, economy_runtime.holdings.size());
    EXPECT_EQ(2u, economy_runtime.quotes.size());
    EXPECT_EQ(1u, economy_runtime.trades.size());
    // The midpoint of the bid at 4 and the ask at 6 is 5.
    EXPECT_EQ(5, economy_book_midpoint(type_of<Log>(), 20).price);
    EXPECT_NE(std::string::npos,
              capture.text().find("Economy restored epoch=0 open_day=3 frozen_prices=11 holdings=2 fills=1 events=0"));
}

TEST_F(Economy_Load, OnlyTheFillsOfDaysStillOpenToTheClockStayAfterTheLoad) {
    state_row("0", 5);
    install_server_economy_persistence_port();
    // One fill in each of the days 2 to 6, with the day as its id, so the ids kept below read as
    // days. Day 2, for example, gets the time 1 * DAY + 1 = 86401.
    for (u64 day = 2; day <= 6; ++day) {
        main_db_backend.transaction_cache.put({.id = static_cast<s64>(day), .price = 5, .volume = 2, .exchange_id = 100,
                                               .item_type = type_of<Log>(), .buyer = 11, .seller = 12,
                                               .game_created = static_cast<f64>(day - 1) * DAY + 1.0});
    }
    struct Case {
        const char* name;
        f64 clock;
        s64 owed_day;  // 0 for none
        std::vector<u64> kept;
    };
    // Fills stay from the earlier of open day and clock day on: with the clock in day 5 that
    // leaves 5 and 6, with the clock in day 3 also 3 and 4. An owed day is kept by itself: owing
    // day 2 brings back fill 2, but not the 3 and 4 in between.
    const Case cases[] = {
        {"the clock in the open day", 4 * DAY + 9.0, 0, {5, 6}},
        {"the clock behind the open day prices its own day", 2 * DAY + 9.0, 0, {3, 4, 5, 6}},
        {"a day whose write is owed", 4 * DAY + 9.0, 2, {2, 5, 6}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the day owed by an earlier case, which would otherwise keep its fills here too.
        reset_economy_retry_holders();
        if (c.owed_day != 0) queue_economy_day_persistence_retry(c.owed_day);
        server_runtime_state.clock.elapsed_game_seconds = c.clock;
        Log_Capture capture;
        ASSERT_TRUE(db_load_economy_state(main_db_backend));
        std::vector<u64> kept;
        for (const auto& [id, trade] : economy_runtime.trades) kept.push_back(id);
        // The ids are sorted so that the comparison does not depend on the order in which the
        // table is walked.
        std::sort(kept.begin(), kept.end());
        EXPECT_EQ(c.kept, kept);
        // The line counts every fill read.
        EXPECT_NE(std::string::npos, capture.text().find("open_day=5 frozen_prices=11 holdings=0 fills=5 "));
    }
}

TEST_F(Economy_Load, ClosedDaysComeBackAsTheyWereClosed) {
    state_row("0", 3);
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    // With the server's port in place, closing a day writes it to the database; the second load
    // reads those rows back.
    install_server_economy_persistence_port();
    for (player_id id : {11, 12}) {
        Player& player = authoritative_players[id];
        init_player_defaults(&player);
        player.id = id;
    }
    economy_put_holding({1, 11, type_of<Gold>(), 1000, ITEM_STATE::NONE});
    economy_put_holding({2, 11, type_of<Axe>(), 1, ITEM_STATE::NONE});
    economy_put_holding({3, 12, type_of<Log>(), 9, ITEM_STATE::NONE});
    // The trade falls in day 3 and gives Log a market price for that day, which the check on
    // MARKET_VWAP at the end relies on.
    Transaction trade;
    trade.id = 1;
    trade.buyer_id = 11;
    trade.seller_id = 12;
    trade.item_type = type_of<Log>();
    trade.price = 2;
    trade.volume = 25;
    trade.game_created = 2 * DAY + 4.0;
    economy_project_transaction(100, trade);
    EconomicProductionEvent event;
    event.id = 1;
    event.producer_id = 11;
    event.game_created = 2 * DAY + 3.0;
    add_production_event_line(&event, type_of<Log>(), 2, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    ASSERT_TRUE(economy_accept_production_event(event, true));
    // The same object is sent again with a new id and time, so event 2 carries the same output
    // line of 2 Log as event 1.
    event.id = 2;
    event.game_created = 5 * DAY + 3.0;  // the day the clock stands in
    ASSERT_TRUE(economy_accept_production_event(event, true));
    economy_advance_day(5 * DAY + 10.0);  // closes days 3 to 5
    // This must hold before the load: it shows that the closing reached the database, so that the
    // load does not start from the old open day.
    ASSERT_EQ("6", query("SELECT open_day FROM economy_state"));

    // Copies, not references, because the load refills these tables and the comparison needs their
    // state before it.
    const auto closed = economy_runtime.closed_days;
    const auto events = economy_runtime.events;
    const auto trades_before_load = economy_runtime.trades;
    // economy_advance_day was given its time as an argument, but the load takes it from the server
    // clock, which still stands in day 3.
    server_runtime_state.clock.elapsed_game_seconds = 5 * DAY + 10.0;
    ASSERT_TRUE(db_load_economy_state(main_db_backend));
    ASSERT_EQ(closed.size(), economy_runtime.closed_days.size());
    for (const auto& [day, stored] : closed) {
        SCOPED_TRACE(day);
        const EconomyClosedDay& loaded = economy_runtime.closed_days.at(day);
        ASSERT_EQ(stored.prices.size(), loaded.prices.size());
        for (const EconomicItemPrice& price : stored.prices) {
            // Looked up by kind, not by position, so the order of the prices may differ after the
            // load.
            const EconomicItemPrice* back = economy_price_for_item(loaded.prices, price.item_type);
            ASSERT_NE(nullptr, back);
            EXPECT_EQ(price.price, back->price);
            EXPECT_EQ(price.source, back->source);
            EXPECT_EQ(price.eligible_volume, back->eligible_volume);
            EXPECT_EQ(price.confidence, back->confidence);
        }
        EXPECT_EQ(stored.record.gdp.nominal_value_added, loaded.record.gdp.nominal_value_added);
        EXPECT_EQ(stored.record.gdp.real_output, loaded.record.gdp.real_output);
        EXPECT_EQ(stored.record.gdp.event_count, loaded.record.gdp.event_count);
        EXPECT_EQ(stored.record.world_wealth, loaded.record.world_wealth);
        ASSERT_EQ(stored.wealth.size(), loaded.wealth.size());
        // Wealth is compared by position, so the closing must list the players in the order of the
        // read, by player id.
        for (std::size_t i = 0; i < stored.wealth.size(); ++i) {
            EXPECT_EQ(stored.wealth[i].owner_id, loaded.wealth[i].owner_id);
            EXPECT_EQ(stored.wealth[i].total, loaded.wealth[i].total);
            EXPECT_EQ(stored.wealth[i].lines.size(), loaded.wealth[i].lines.size());
        }
    }
    // 1000 gold plus 3 for the one Axe.
    EXPECT_EQ(1003, economy_daily_player_wealth(5, 11)->total);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::MARKET_VWAP,
              economy_price_for_item(economy_runtime.closed_days.at(3).prices, type_of<Log>())->source);
    // Event 1 belongs to a closed day; event 2, of the open day, is back.
    EXPECT_FALSE(economy_runtime.events.contains(1));
    EXPECT_TRUE(economy_runtime.events.contains(2));
    EXPECT_EQ(6, economy_runtime.open_day);
    // The run had let go of what the load does not read: the stored days' event and trade.
    auto ids_of = [](const auto& table) {
        std::vector<u64> ids;
        for (const auto& [id, value] : table) ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        return ids;
    };
    // Equal sets mean that the running economy had already dropped event 1 when its day closed,
    // just as the load leaves it out.
    EXPECT_EQ(ids_of(events), ids_of(economy_runtime.events));
    EXPECT_TRUE(trades_before_load.empty());
}

}  // namespace
