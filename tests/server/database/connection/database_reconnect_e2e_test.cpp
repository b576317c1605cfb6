// The real server over a PostgreSQL cluster of the test's own, which the test stops and starts under it.

#include "tests/support/db_test_database.h"
#include "tests/support/private_cluster.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/udp_port.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Two end-to-end tests run the server binary against a database that goes away, one where it
// returns and one where it stays down. Each waits for a text in the server's output before its
// next step, so the cluster and the signal act on a known state. After SIGTERM and the exit, the
// log is read and its lines are counted, which catches repeats that waiting for a first match
// would miss.
const std::string READY_TEXT = SERVER_READY_TEXT;
const std::string LOST_TEXT = "[Error] [Database] db connection lost: ";
const std::string RESTORED_TEXT = "[Info] [Database] db connection restored after ";

// Returns the first cell of the first row as text. Failures come back as text too, so a comparison
// with the expected value fails and shows the reason; a statement that succeeds with no rows gives
// an empty string.
std::string query(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    std::string value = "<no connection>";
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* result = PQexec(conn, sql.c_str());
        // The cell belongs to the result, so it is copied into the string before PQclear frees it.
        value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0)
                                                                                     : PQresultErrorMessage(result);
        PQclear(result);
    }
    // A failed connection attempt still leaves an object to free, so this runs on both paths.
    PQfinish(conn);
    return value;
}

// Counts lines, not occurrences: a line holding the text twice counts once.
std::size_t count_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class DatabaseReconnect : public testing::Test {
protected:
    void SetUp() override {
        // The skip returns from SetUp and the test body does not run, so a missing setting is not
        // reported as a cluster failure.
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_TRUE(cluster.ok()) << cluster.error();
    }

    Server_Run_Options options() {
        Bound_Udp_Port free_port;
        return {.environment = {{"FOBBLES_DATABASE_URL", cluster.url()}, {"FOBBLES_SERVER_PORT", free_port.port_text()}}};
    }

    Private_Cluster cluster;
};

TEST_F(DatabaseReconnect, TheServerOutlivesADatabaseRestartWithOneLineForTheLossAndOneForTheReturn) {
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
    Server_Process server(root, options());
    ASSERT_TRUE(server.wait_for_output(READY_TEXT, 60s));

    ASSERT_TRUE(cluster.stop()) << cluster.error();
    // The loss must be seen before the cluster starts again, or a quick restart could pass
    // unnoticed.
    EXPECT_TRUE(server.wait_for_output(LOST_TEXT, 30s));
    ASSERT_TRUE(cluster.start()) << cluster.error();
    EXPECT_TRUE(server.wait_for_output(RESTORED_TEXT, 30s));

    server.send_signal(SIGTERM);
    Server_Run_Result result = server.wait(60s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.exit_code) << result.out;
    std::vector<std::string> log = log_lines_of(root);
    EXPECT_EQ(1u, count_containing(log, LOST_TEXT));
    EXPECT_EQ(1u, count_containing(log, RESTORED_TEXT));
    // The loss is the only error: no line per frame while the database was away.
    EXPECT_EQ(1u, count_containing(log, "[Error]"));
    EXPECT_EQ(0u, count_containing(log, "dropped"));
    // The world clock was written again over the new connection: the shutdown stored the run's time.
    EXPECT_EQ("t", query(cluster.url(), "SELECT elapsed_game_seconds > 21600 FROM world_clock WHERE id = 1"));
}

TEST_F(DatabaseReconnect, AShutdownWhileTheDatabaseIsDownNamesWhatItDroppedAndExitsWithOne) {
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
    Server_Process server(root, options());
    ASSERT_TRUE(server.wait_for_output(READY_TEXT, 60s));
    ASSERT_TRUE(cluster.stop()) << cluster.error();
    ASSERT_TRUE(server.wait_for_output(LOST_TEXT, 30s));

    // The shutdown waits for the database up to its drain limit, then gives up on the world clock.
    server.send_signal(SIGTERM);
    Server_Run_Result result = server.wait(90s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(1, result.exit_code);
    std::vector<std::string> log = log_lines_of(root);
    EXPECT_EQ(1u, count_containing(log, "[Error] [Database] Shutdown: database pipeline drain failed."));
    // The total is the sum of the counters: pipeline=1 and eight zeros give 1.
    EXPECT_EQ(1u, count_containing(log, "[Error] [Database] Shutdown: 1 unsaved writes dropped: pipeline=1 set_aside=0 "
                                        "blocks=0 entities=0 items=0 stockpiles=0 tasks=0 entity_deletes=0 task_deletes=0"));
    EXPECT_EQ(1u, count_containing(log, "[Info] [Database] Shutdown: database disconnected after persistence drain."));
}

}  // namespace
