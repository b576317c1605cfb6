// The real binary closes economic days on its own database: a clock stored just before midnight of the
// ledger's first day closes that day within a second of play (partial, at base prices, with the player's
// starting wealth) and the next start finds the open day raised; a stopped server's clock stands still, so
// an open day left behind the stored clock is caught up by the first frame, the days after the first one
// carried. A day that closes while the database is stopped is stored once it is back, and the stored open
// day moves with it, never before.

#include "tests/support/db_test_database.h"
#include "tests/support/private_cluster.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : lines) count += line.find(text) != std::string::npos ? 1 : 0;
    return count;
}

// Polls the database until the query gives the value; the last value read.
std::string wait_for_value(const std::string& url, const std::string& sql, const std::string& value,
                           std::chrono::seconds limit = 60s) {
    const auto end = std::chrono::steady_clock::now() + limit;
    std::string last;
    while (std::chrono::steady_clock::now() < end) {
        last = db_query_value_on(url, sql);
        if (last == value) break;
        std::this_thread::sleep_for(100ms);
    }
    return last;
}

const char* const ADA_STACKS = "SELECT count(*) FROM item_stacks s JOIN users u ON u.id = s.owner_id WHERE u.username = 'ada'";

class Economy_Days_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    std::string query(const std::string& sql) { return run.database.query_value(sql); }
    std::string wait_for(const std::string& sql, const std::string& value, std::chrono::seconds limit = 60s) {
        return wait_for_value(run.database.url(), sql, value, limit);
    }

    Server_Run run;
};

TEST_F(Economy_Days_E2e, DaysCloseWhenTheClockLeavesThemAndAStoppedServerCatchesUp) {
    // Run 1: a new player with its starting bundle; the ledger begins at the stored clock, in day 1.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        ASSERT_TRUE(client.send(client_packet::login_request("ada")));
        ASSERT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
        ASSERT_EQ("2", wait_for(ADA_STACKS, "2"));
    }
    std::vector<std::string> lines = run.stop_run();
    EXPECT_EQ(1u, lines_containing(lines, "Economy restored epoch=21600"));
    EXPECT_EQ("1 1 t", query("SELECT open_day || ' ' || first_day || ' ' || first_day_partial::text::char FROM economy_state"));
    const std::string ada = query("SELECT id FROM users WHERE username = 'ada'");

    // Run 2: 30 game seconds before midnight; the day closes half a second into the run.
    ASSERT_EQ("", run.database.exec("UPDATE world_clock SET elapsed_game_seconds = 86370"));
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    EXPECT_EQ("2", wait_for("SELECT open_day FROM economy_state", "2"));
    lines = run.stop_run();
    EXPECT_EQ(1u, lines_containing(lines, "Economy restored epoch=21600 open_day=1 frozen_prices=11"));
    EXPECT_EQ("11 BASE", query("SELECT count(*) || ' ' || CASE WHEN max(source) = 0 THEN 'BASE' ELSE 'other' END FROM "
                               "daily_item_prices WHERE game_day = 1"));
    EXPECT_EQ("t t", query("SELECT partial::text::char || ' ' || gdp_valid::text::char FROM daily_economy WHERE game_day = 1"));
    EXPECT_EQ("1000 3 1003 t", query("SELECT gold || ' ' || non_gold_value || ' ' || total || ' ' || valid::text::char FROM "
                                     "daily_player_wealth WHERE game_day = 1 AND player_id = " + ada));
    EXPECT_EQ("1 Axe 1x3=3 0", query("SELECT count(*) || ' ' || max(t.name) || ' ' || max(i.quantity) || 'x' || "
                                     "max(i.unit_price) || '=' || max(i.value) || ' ' || max(i.price_source) FROM "
                                     "daily_player_wealth_items i JOIN item_types t ON t.id = i.item_type WHERE "
                                     "i.game_day = 1 AND i.player_id = " + ada));

    // Run 3: the next start reads the raised open day back.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    lines = run.stop_run();
    EXPECT_EQ(1u, lines_containing(lines, "Economy restored epoch=21600 open_day=2 frozen_prices=11"));

    // Run 4: an open day left behind the stored clock (day 7): the first frame closes days 3 to 6.
    ASSERT_EQ("", run.database.exec("UPDATE economy_state SET open_day = 3"));
    ASSERT_EQ("", run.database.exec("UPDATE world_clock SET elapsed_game_seconds = " + std::to_string(6 * 86400 + 100)));
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    EXPECT_EQ("7", wait_for("SELECT open_day FROM economy_state", "7"));
    lines = run.stop_run();
    EXPECT_EQ("3,4,5,6", query("SELECT string_agg(game_day::text, ',' ORDER BY game_day) FROM daily_economy WHERE game_day > 1"));
    // Day 3 from the market, which is empty: the tradeable kinds carry day 1, the others are at base.
    EXPECT_EQ("3:8 4:11 5:11 6:11",
              query("SELECT string_agg(game_day || ':' || carried, ' ' ORDER BY game_day) FROM (SELECT game_day, "
                    "count(*) FILTER (WHERE source = 1) AS carried FROM daily_item_prices WHERE game_day > 1 GROUP BY "
                    "game_day) d"));
    EXPECT_EQ("4", query("SELECT count(*) FROM daily_player_wealth WHERE game_day > 2 AND player_id = " + ada));
}

// The same server over a PostgreSQL cluster of the test's own, which the test stops under it.
class Economy_Days_Outage_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_TRUE(cluster.ok()) << cluster.error();
        run.extra_environment["FOBBLES_DATABASE_URL"] = cluster.url();
    }

    std::string query(const std::string& sql) { return db_query_value_on(cluster.url(), sql); }
    std::string wait_for(const std::string& sql, const std::string& value) {
        return wait_for_value(cluster.url(), sql, value);
    }
    // The latest world clock the client was told, or -1 before the first.
    static double latest_clock(const Test_Client& client) {
        double latest = -1.0;
        for (const Received_Packet& packet : client.packets()) {
            if (std::optional<Wire_World_Clock> clock = read_world_clock_snapshot(packet))
                latest = std::max(latest, clock->elapsed_game_seconds);
        }
        return latest;
    }

    Private_Cluster cluster;
    Server_Run run;
};

TEST_F(Economy_Days_Outage_E2e, ADayClosedWhileTheDatabaseIsStoppedIsStoredOnceItIsBackAndTheOpenDayMovesOnlyThen) {
    // Run 1: the world and a player with its starting bundle; the ledger begins in day 1.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        ASSERT_TRUE(client.send(client_packet::login_request("ada")));
        ASSERT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
        ASSERT_EQ("2", wait_for(ADA_STACKS, "2"));
    }
    run.stop_run();
    const std::string ada = query("SELECT id FROM users WHERE username = 'ada'");

    // Run 2 starts 20 s of real time (1200 game seconds) before midnight; the database stops well before it.
    ASSERT_EQ("", db_exec_on(cluster.url(), "UPDATE world_clock SET elapsed_game_seconds = 85200"));
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_TRUE(client.send(client_packet::login_request("ada")));
    ASSERT_TRUE(client.wait_until([&] { return latest_clock(client) >= 0.0; }));
    ASSERT_LT(latest_clock(client), 86400.0 - 420.0) << "the start-up took too long to stop the database before midnight";
    ASSERT_EQ("1 0", query("SELECT open_day || ' ' || (SELECT count(*) FROM daily_economy) FROM economy_state"));
    // The client answers the server while the cluster stops: a stop that takes seconds on a busy machine would
    // otherwise outlast the server's patience with a silent client, and no broadcast would reach it.
    std::future<bool> stopped = std::async(std::launch::async, [this] { return cluster.stop(); });
    ASSERT_TRUE(client.wait_until([&] { return stopped.wait_for(0s) == std::future_status::ready; }, {}, 120s));
    ASSERT_TRUE(stopped.get()) << cluster.error();

    // The clock's broadcasts tell when midnight has passed: day 1 is closed then, with nowhere to store it.
    EXPECT_TRUE(client.wait_until([&] { return latest_clock(client) >= 86400.0; }, {}, 90s));
    ASSERT_TRUE(run.log_shows("[Error] [Database] db connection lost: ", 30s));
    ASSERT_TRUE(cluster.start()) << cluster.error();
    ASSERT_TRUE(run.log_shows("[Info] [Database] db connection restored after ", 60s));
    EXPECT_EQ("2", wait_for("SELECT open_day FROM economy_state", "2"));
    // The day and the raised open day in one transaction.
    EXPECT_EQ("t", query("SELECT (SELECT xmin::text FROM economy_state WHERE id = 1) = "
                         "(SELECT xmin::text FROM daily_economy WHERE game_day = 1)"));
    const std::vector<std::string> lines = run.stop_run();

    EXPECT_EQ("1 t", query("SELECT count(*) || ' ' || bool_and(partial)::text::char FROM daily_economy"));
    EXPECT_EQ("11", query("SELECT count(*) FROM daily_item_prices WHERE game_day = 1"));
    // The player's wealth as the close measured it (what its Fobble did in the night is not asked).
    EXPECT_EQ("1000 t t", query("SELECT gold || ' ' || valid::text::char || ' ' || (total = gold + non_gold_value)::text::char "
                                "FROM daily_player_wealth WHERE game_day = 1 AND player_id = " + ada));
    EXPECT_EQ(1u, lines_containing(lines, "db connection lost: "));
    EXPECT_EQ(1u, lines_containing(lines, "db connection restored after "));
    EXPECT_EQ(0u, lines_containing(lines, "dropped"));
}

}  // namespace
