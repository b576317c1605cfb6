// The economy's writes and their retries on a private database: routing of failed writes by their exact
// table label, the per-frame flush (events no longer held dropped, a failing day kept while the others
// go, the open-day flag), a close the database keeps refusing while the frames' other rows commit, the
// back-off after three failures, a close let through after five failures stored once, and a refused
// close keeping its day's trades and events in memory until its retry is stored.

#include "targets/server/adapters/world/economy_port.h"

#include "definitions/context.h"
#include "game/economy/economy_days.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/economy_wealth.h"
#include "targets/server/database/connection/db_economy_retries.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <limits>
#include <string>
#include <vector>

namespace {

// Seven of these labels belong to the economy and leave six things owed: events 7 and 8, days 3, 4
// and 5, and the open-day flag. A label the router does not own returns false, which leaves the
// failed row to others.
TEST(Economy_Retry_Routing, FailedWritesAreQueuedByTheirExactLabel) {
    reset_economy_retry_holders();
    struct Case {
        const char* table;
        u64 id;
        bool owned;
    };
    // Event 7 and day 3 each fail under two tables and must be queued once, since the retry is per
    // event or per day and not per row. Day 0 is claimed by its label but adds no day. The last
    // two labels are mere prefixes of real ones, so a prefix match would wrongly claim them.
    const Case cases[] = {
        {"economic_production_events", 7, true}, {"economic_production_lines", 7, true},
        {"economic_production_lines", 8, true},  {"daily_item_prices", 3, true},
        {"daily_economy", 3, true},              {"daily_player_wealth", 4, true},
        {"daily_player_wealth_items", 5, true},  {"daily_economy", 0, true},
        {"economy_state", 4, true},              {"blocks", 9, false},
        {"economic_production", 10, false},      {"daily_", 11, false},
    };
    for (const Case& c : cases) EXPECT_EQ(c.owned, queue_economy_persistence_retry(c.table, c.id)) << c.table;
    const EconomyRetryHolders& holders = economy_retry_holders;
    EXPECT_EQ((std::vector<u64>{7, 8}), holders.event_ids);
    EXPECT_EQ((std::vector<s64>{3, 4, 5}), holders.days);
    EXPECT_TRUE(holders.open_day);
    // The owed count is 2 events + 3 days + 1 for the open-day flag = 6, so 5 remain once the flag
    // is taken off.
    EXPECT_EQ(5, economy_retry_owed_count() - 1);
    // An id of zero and a negative day are ignored, so both lists keep their sizes.
    queue_economy_event_persistence_retry(0);
    queue_economy_day_persistence_retry(-2);
    EXPECT_EQ(2u, holders.event_ids.size());
    EXPECT_EQ(3u, holders.days.size());
    reset_economy_retry_holders();
    EXPECT_EQ(0, economy_retry_owed_count());
}

// Below three failures there is no wait; from the third on it is 2^(failures - 3) seconds. Eight
// failures give 32 s, nine would give 64 s and are cut to 60 s, and forty stay there.
TEST(Economy_Retry_Routing, AfterThreeFailuresTheWaitDoublesUpToAMinute) {
    const std::pair<s32, f64> waits[] = {{0, 0.0}, {2, 0.0}, {3, 1.0}, {4, 2.0}, {8, 32.0}, {9, 60.0}, {40, 60.0}};
    for (auto [failures, wait] : waits) EXPECT_EQ(wait, economy_retry_wait_seconds(failures)) << failures;
    EconomyRetryPace pace{.failures = 4, .last_attempt = 10.0};
    // Four failures mean a wait of 2 s after the attempt at 10.0, so 11.5 is too early and exactly
    // 12.0 is already due.
    EXPECT_FALSE(economy_retry_due(pace, 11.5));
    EXPECT_TRUE(economy_retry_due(pace, 12.0));
}

// Each test runs the real port against a migrated database whose stored open day and in-memory
// open day both start at 3. The backend, the economy runtime and the retry holders are globals, so
// they are reset on both sides of a test.
class Economy_Port : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        // The base set-up may skip or fail, and its return alone would not stop this one from
        // going on to use a database that is not there.
        if (IsSkipped() || HasFatalFailure()) return;
        economy_reset_runtime(false);
        reset_economy_retry_holders();
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_item_types(main_db_backend).ok);
        ASSERT_EQ("", database().add_account(11, "ada"));
        ASSERT_EQ("", database().exec("INSERT INTO economy_state VALUES (1, 0, 3, 1, 1, false)"));
        // A switch the test throws to make the database refuse a table's rows, and a count of attempts that
        // outlives their rollback (a sequence).
        ASSERT_EQ("", database().exec(
                          "CREATE TABLE refusal(active boolean NOT NULL);"
                          "INSERT INTO refusal VALUES (false);"
                          "CREATE SEQUENCE attempts;"
                          "CREATE TABLE scratch(id int8 PRIMARY KEY);"
                          "CREATE FUNCTION refuse_row() RETURNS trigger AS $$ BEGIN "
                          "PERFORM nextval('attempts'); "
                          "IF (SELECT active FROM refusal) THEN RAISE EXCEPTION 'refused by the test'; END IF; "
                          "RETURN NEW; END $$ LANGUAGE plpgsql;"
                          "CREATE TRIGGER refuse_day BEFORE INSERT ON daily_economy FOR EACH ROW EXECUTE FUNCTION refuse_row();"
                          "CREATE TRIGGER refuse_open_day BEFORE UPDATE ON economy_state FOR EACH ROW EXECUTE FUNCTION refuse_row();"));
        install_server_economy_persistence_port();
        economy_initialize_runtime(0.0, 3, {}, 1, false);
    }
    // This also runs after a skipped or failed set-up. The port is taken out before the connection
    // goes, so nothing the economy does during the resets can reach a closed backend.
    void TearDown() override {
        install_economy_persistence_port({});
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        economy_reset_runtime(false);
        reset_economy_retry_holders();
        context().temporary_storage.reset();
        Fresh_Database_Test::TearDown();
    }

    void refuse(bool active) {
        ASSERT_EQ("", database().exec(std::string("UPDATE refusal SET active = ") + (active ? "true" : "false")));
    }
    // A sequence that was never used already has last_value 1, so is_called is what tells no
    // attempt from one. The number equals the attempts only while rows are refused: a close let
    // through fires the triggers of both tables.
    std::string attempts() {
        return database().query_value("SELECT CASE WHEN is_called THEN last_value ELSE 0 END FROM attempts");
    }
    std::string query(const std::string& sql) { return database().query_value(sql); }

    // One frame's output: the economy's retries, one other row, the batch sent and drained.
    void frame(f64 now, s64 scratch_id) {
        // The retries go ahead of the frame's own row on purpose. In a pipeline a failed statement
        // makes the server skip what follows up to the next sync, so a refused close sharing that
        // stretch would take the scratch row with it.
        flush_economy_persistence_retries_at(now);
        const std::string sql = "INSERT INTO scratch VALUES (" + std::to_string(scratch_id) + ")";
        ASSERT_TRUE(db_send_or_exec_params(main_db_backend, sql, 0, nullptr, nullptr, nullptr, nullptr, "create", "scratch",
                                           scratch_id)
                        .ok);
        ASSERT_TRUE(db_async_sync_frame(main_db_backend));
        // Draining reads the replies before the next frame, so a refusal is already known when the
        // next flush decides what to retry.
        ASSERT_TRUE(db_async_drain(main_db_backend));
    }

    static EconomicProductionEvent harvest(economic_event_id id) {
        EconomicProductionEvent event;
        event.id = id;
        event.producer_id = 11;
        // 172805 game seconds fall in day 3 (172805 / 86400 = 2, days counted from 1), the day the
        // fixture opens.
        event.game_created = 2 * 86400.0 + 5.0;
        add_production_event_line(&event, type_of<Log>(), 1, ECONOMIC_FLOW_DIRECTION::OUTPUT);
        return event;
    }

    Scoped_Game_Root root;
};

// Day 4 sits between two good days, so its failure must neither stop day 5 nor undo day 3. The
// asynchronous pipeline is not started here, and the outcome is checked as soon as the flush
// returns.
TEST_F(Economy_Port, TheFlushDropsEventsNoLongerHeldAndKeepsOnlyTheDaysThatFail) {
    ASSERT_TRUE(economy_accept_production_event(harvest(5), false));
    queue_economy_event_persistence_retry(4);  // gone after a reload
    queue_economy_event_persistence_retry(5);
    install_economy_persistence_port({});  // the closes are queued by hand below
    economy_finalize_day(3, false, false);
    economy_finalize_day(5, false, true);
    install_server_economy_persistence_port();
    for (s64 day : {3, 4, 5}) queue_economy_day_persistence_retry(day);  // day 4 was never closed
    flush_economy_persistence_retries_at(0.0);
    EXPECT_TRUE(economy_retry_holders.event_ids.empty());
    EXPECT_EQ((std::vector<s64>{4}), economy_retry_holders.days);
    EXPECT_EQ("5", query("SELECT string_agg(id::text, ',') FROM economic_production_events"));
    EXPECT_EQ("3,5", query("SELECT string_agg(game_day::text, ',' ORDER BY game_day) FROM daily_economy"));
    // Two stored days with 11 item kinds each.
    EXPECT_EQ("22", query("SELECT count(*) FROM daily_item_prices"));
    // The stored open day is one past day 5, even though day 4 is still owed.
    EXPECT_EQ("6", query("SELECT open_day FROM economy_state"));
}

TEST_F(Economy_Port, AFailedOpenDayWriteSetsTheFlagUntilTheCurrentOpenDayIsWritten) {
    refuse(true);
    Log_Capture capture;
    queue_economy_persistence_retry("economy_state", 3);
    // The open day changes after the failed write was queued. The retry must store the value
    // current at the flush, 8, and not the 3 that came with the failure.
    economy_runtime.open_day = 8;
    flush_economy_persistence_retries_at(0.0);
    EXPECT_TRUE(economy_retry_holders.open_day);
    refuse(false);
    flush_economy_persistence_retries_at(1.0);
    EXPECT_FALSE(economy_retry_holders.open_day);
    EXPECT_EQ("8", query("SELECT open_day FROM economy_state"));
}

TEST_F(Economy_Port, AClosingDayTheDatabaseKeepsRefusingNeverTakesTheFramesOtherRowsDown) {
    ASSERT_TRUE(db_async_start(main_db_backend));
    refuse(true);
    Log_Capture capture;
    economy_finalize_day(3, false, false);
    f64 now = 0.0;
    // The eight frames run from 0.0 to 0.14 s, so the third failure starts a 1 s wait that none of
    // them outlasts.
    for (s64 id = 1; id <= 8; ++id) {
        frame(now, id);
        now += 0.02;
    }
    // Every frame's own row is stored; the day never is, and stays owed.
    EXPECT_EQ("8", query("SELECT count(*) FROM scratch"));
    EXPECT_EQ("0", query("SELECT count(*) FROM daily_economy"));
    EXPECT_EQ("3", query("SELECT open_day FROM economy_state"));
    EXPECT_TRUE(economy_day_write_owed(3));
    // Three attempts at once, then the wait: within the first second no fourth.
    EXPECT_EQ("3", attempts());
    EXPECT_NE(std::string::npos, capture.text().find("Economy write of closed day 3 failed 3 times in a row"));
    // From here now is 0.16. The fourth attempt comes at 1.16 and raises the wait to 2 s, so 1.66
    // is too early and 3.66 makes the fifth.
    frame(now + 1.0, 9);
    EXPECT_EQ("4", attempts());
    frame(now + 1.5, 10);
    EXPECT_EQ("4", attempts());
    frame(now + 3.5, 11);
    EXPECT_EQ("5", attempts());
    EXPECT_EQ(std::string::npos, capture.text().find("set aside"));

    // Let through: stored once, and the open day moves with it.
    refuse(false);
    // Five failures mean a wait of 4 s, long over at 10.16. The frame after it must find nothing
    // owed, or the day would be written again.
    frame(now + 10.0, 12);
    frame(now + 20.0, 13);
    EXPECT_EQ("1", query("SELECT count(*) FROM daily_economy WHERE game_day = 3"));
    EXPECT_EQ("11", query("SELECT count(*) FROM daily_item_prices WHERE game_day = 3"));
    EXPECT_EQ("4", query("SELECT open_day FROM economy_state"));
    EXPECT_FALSE(economy_day_write_owed(3));
    // Eight quick frames and five later ones, so no refusal cost a frame its row.
    EXPECT_EQ("13", query("SELECT count(*) FROM scratch"));
}

TEST_F(Economy_Port, AnEventStillQueuedAtTheStopIsWrittenByTheShutdownsRounds) {
    ASSERT_TRUE(db_async_start(main_db_backend));
    ASSERT_TRUE(economy_accept_production_event(harvest(5), false));
    queue_economy_event_persistence_retry(5);
    queue_economy_event_persistence_retry(5);
    queue_economy_event_persistence_retry(5);  // waiting after three failures
    // Queuing the same event three times adds failures to its pace, but it is still one unsaved
    // thing.
    EXPECT_EQ(1, db_unsaved_counts(main_db_backend).economy);
    // With infinity as the time, any back-off has run out, so the shutdown does not leave a
    // waiting event behind.
    ASSERT_TRUE(db_drain_until_stored(main_db_backend,
                                      [] { flush_economy_persistence_retries_at(std::numeric_limits<f64>::infinity()); }));
    EXPECT_EQ("1", query("SELECT count(*) FROM economic_production_events WHERE id = 5"));
    EXPECT_EQ(0, db_unsaved_counts(main_db_backend).economy);
}

// A close that is refused must keep what its day was made of, even when a later day closes
// meanwhile. The trade and the event may go only after day 3 is stored.
TEST_F(Economy_Port, AClosedDayKeepsItsTradesAndEventsUntilItsRefusedWriteIsStored) {
    ASSERT_TRUE(db_async_start(main_db_backend));
    Transaction fill;
    fill.id = 1;
    fill.buyer_id = 11;
    fill.seller_id = 12;
    fill.item_type = type_of<Log>();
    fill.price = 4;
    fill.volume = 30;
    fill.game_created = 2 * 86400.0 + 10.0;  // day 3, the open day
    economy_project_transaction(100, fill);
    ASSERT_TRUE(economy_accept_production_event(harvest(5), false));
    refuse(true);
    Log_Capture capture;
    economy_advance_day(3 * 86400.0 + 1.0);  // day 3 closes; the database refuses it
    f64 now = 0.0;
    // Frames 100 s apart exceed the longest wait of 60 s, so each one is free to retry. The time
    // and the scratch ids run on through the later loops, as a repeated id would break the primary
    // key.
    for (s64 id = 1; id <= 4; ++id, now += 100.0) frame(now, id);
    // The close of day 4 is the moment at which day 3's trades and events would be let go had day
    // 3 been stored.
    economy_advance_day(4 * 86400.0 + 1.0);  // day 4 closes and is refused too
    for (s64 id = 5; id <= 6; ++id, now += 100.0) frame(now, id);
    EXPECT_TRUE(economy_day_write_owed(3));
    EXPECT_TRUE(economy_runtime.trades.contains(1));
    EXPECT_TRUE(economy_runtime.events.contains(5));

    refuse(false);
    for (s64 id = 7; id <= 8; ++id, now += 100.0) frame(now, id);
    ASSERT_EQ("3,4", query("SELECT string_agg(game_day::text, ',' ORDER BY game_day) FROM daily_economy"));
    // Price 4 comes from the single Log fill and the count 1 from event 5, so the late write still
    // carries what happened in day 3.
    EXPECT_EQ("4 1", query("SELECT price || ' ' || event_count FROM daily_item_prices p JOIN daily_economy d USING "
                           "(game_day) JOIN item_types t ON t.id = p.item_type WHERE game_day = 3 AND t.name = 'Log'"));
    EXPECT_FALSE(economy_day_write_owed(3));
    // The next close lets the stored days' trades and events go.
    economy_advance_day(5 * 86400.0 + 1.0);
    EXPECT_FALSE(economy_runtime.trades.contains(1));
    EXPECT_FALSE(economy_runtime.events.contains(5));
    // The per-day indexes must empty together with the maps, or they would go on naming trades and
    // events that are no longer held.
    EXPECT_TRUE(economy_runtime.trades_by_day.empty());
    EXPECT_TRUE(economy_runtime.events_by_day.empty());
}

}  // namespace
