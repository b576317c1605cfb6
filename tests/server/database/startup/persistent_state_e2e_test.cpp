// The persistent-state load of the real server: accounts become players, stored claims are filed, missing
// timetables are repaired by the first frames, and an account read that fails stops the start-up.

#include "game/task/default_timetable.h"
#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/server_run.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Holds a migrated database and a server that is not yet running. A test first stores its rows and
// then starts the server, because the accounts and claims under test are read during the start-up.
class PersistentState : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_TRUE(run.database.ok()) << run.database.error();
        // The schema as the server's own start-up makes it, so the test can put rows in first.
        PostgresBackend backend;
        ASSERT_TRUE(db_connect(backend, run.database.url()).ok);
        DbResult migrated = run_migrations(backend);
        // Disconnecting before the result is asserted closes the connection even when the
        // migration failed.
        db_disconnect(backend);
        ASSERT_TRUE(migrated.ok) << migrated.error;
    }

    // Returns the index of the first line that contains the text, or the number of lines if there
    // is none. A test for "less than log.size()" therefore means found, and one for "equal to
    // log.size()" means absent.
    static std::size_t position_of(const std::vector<std::string>& lines, const std::string& text) {
        auto found = std::find_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
        return static_cast<std::size_t>(found - lines.begin());
    }

    Server_Run run;
};

TEST_F(PersistentState, AccountsAndClaimsAreLoadedAndMissingTimetablesRepaired) {
    PlayerTimetable mine = make_default_player_timetable();
    // The changed slot marks beta's timetable, so a repair that wrongly replaced it with the
    // default would show at the end.
    mine.slots[0] = FOBBLE_TIMETABLE_ACTIVITY::WORK;
    const std::string mine_json = player_timetable_to_json(mine);
    const std::string default_json = player_timetable_to_json(make_default_player_timetable());
    // Gaia (id 0) loses the timetable its migration gave it; the seeded admin makes way for two accounts of
    // the test.
    ASSERT_EQ("", run.database.exec(
                      "UPDATE users SET timetable = NULL WHERE id = 0;"
                      "DELETE FROM users WHERE id = 1; DELETE FROM subscriptions WHERE id = 1;"
                      "INSERT INTO subscriptions VALUES (2, '', '', 'active'), (3, '', '', 'active');"
                      "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) VALUES "
                      "(2, 'alpha', '', '', '', '', 2), (3, 'beta', '', '', '', '', 3);"
                      "UPDATE users SET colour = x'FF000000'::int, timetable = '" + mine_json + "' WHERE id = 3;"
                      "INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (5, 5, 3, 7), (1, 1, 0, 2), (-2, 2, 2, 4)"));

    // A fatal assertion inside start() leaves only that function; the macro passes the failure on
    // and stops the test here.
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.wait_for_ready());
    // A heartbeat comes after the first frames, whose output has written the repairs.
    ASSERT_TRUE(run.wait_for_heartbeats(1));
    Server_Run_Result result = run.stop(SIGINT);
    EXPECT_EQ(0, result.exit_code) << result.out << result.err;

    std::vector<std::string> log = run.log_lines();
    std::size_t accounts = position_of(log, "[Info] Loaded 3 account records from the database.");
    // Colours are stored as signed integers: the default -1 is 0xFFFFFFFF and decodes to (1, 1,
    // 1). Beta's 0xFF000000 decodes to (1, 0, 0), so the first component sits in the highest byte.
    std::size_t gaia = position_of(log, "[Info] [Network] Loaded player account id=0 username='gaia' packed_colour=0xFFFFFFFF decoded_colour=(1, 1, 1)");
    std::size_t alpha = position_of(log, "[Info] [Network] Loaded player account id=2 username='alpha' packed_colour=0xFFFFFFFF decoded_colour=(1, 1, 1)");
    std::size_t beta = position_of(log, "[Info] [Network] Loaded player account id=3 username='beta' packed_colour=0xFF000000 decoded_colour=(1, 0, 0)");
    std::size_t claims = position_of(log, "[Info] Loaded 3 chunk claims from the database.");
    // Once the claims line is known to exist, the comparisons below also prove that the account
    // lines were found, since an absent line would have the index log.size() and not come before
    // it.
    ASSERT_LT(claims, log.size()) << result.out;
    EXPECT_LT(accounts, gaia);
    EXPECT_LT(accounts, alpha);
    EXPECT_LT(accounts, beta);
    // The claims are loaded after the last account, so the players who own them already exist.
    EXPECT_LT(std::max({gaia, alpha, beta}), claims);
    // Gaia's timetable was set to NULL and alpha was inserted without one. The warnings come
    // before the account summary because timetables are checked while the rows are read.
    for (const char* id : {"0", "2"}) {
        EXPECT_LT(position_of(log, std::string("[Warning] [Database] CONTENT WARNING: missing timetable for user id=") + id +
                                       "; using compiled default and scheduling repair."),
                  accounts)
            << id;
    }
    // Exactly two warnings means that beta's valid timetable caused none.
    EXPECT_EQ(2, std::count_if(log.begin(), log.end(), [](const std::string& line) { return line.find("CONTENT WARNING") != std::string::npos; }));

    // The repaired rows hold the default timetable; the valid one is untouched.
    EXPECT_EQ("0,2", run.database.query_value("SELECT string_agg(id::text, ',' ORDER BY id) FROM users WHERE timetable = '" +
                                              default_json + "'::jsonb"));
    // Values of type jsonb are compared by content, so spacing and key order in the text do not
    // matter.
    EXPECT_EQ("3", run.database.query_value("SELECT string_agg(id::text, ',') FROM users WHERE timetable = '" + mine_json + "'::jsonb"));
}

// The migrations are already recorded as applied, so the server's own migration run does not bring
// the dropped column back and the account read fails.
TEST_F(PersistentState, AnAccountReadThatFailsStopsTheStartUpBeforeAnyFrame) {
    ASSERT_EQ("", run.database.exec("ALTER TABLE users DROP COLUMN timetable"));
    ASSERT_NO_FATAL_FAILURE(run.start());
    // The test waits for the process to end by itself, since the ready line is not expected. The
    // limit keeps a server that stays up from blocking the test.
    Server_Run_Result result = run.process->wait(60s);
    EXPECT_FALSE(result.timed_out);
    // No signal together with exit code 1 tells an orderly stop from a crash.
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(1, result.exit_code);

    std::vector<std::string> log = run.log_lines();
    EXPECT_LT(position_of(log, "[Error] [Database] Failed to load account records from the database: read.users failed: ERROR:  "
                               "column \"timetable\" does not exist"),
              log.size())
        << result.out << result.err;
    // The three texts must be absent: no heartbeat, no ready line and no claims line. The last one
    // would say 0, as no claims were stored, and its absence shows that the load ended at the
    // accounts.
    EXPECT_EQ(log.size(), position_of(log, "heartbeat"));
    EXPECT_EQ(log.size(), position_of(log, SERVER_READY_TEXT));
    EXPECT_EQ(log.size(), position_of(log, "Loaded 0 chunk claims"));
}

}  // namespace
