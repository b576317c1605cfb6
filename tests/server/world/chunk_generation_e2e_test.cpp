// The real server with its chunk-generation workers: their connections live as long as the server runs,
// and a start-up whose workers cannot connect fails before the first frame.

#include "tests/support/db_test_database.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/udp_port.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

// Runs the built server binary as a child process against a database made for the test and judges
// it from outside, by its exit status, its log lines and the sessions PostgreSQL counts. The
// fixture supplies the environment that points the server at that database and at a UDP port. One
// test lets start-up finish and then stops the server with SIGINT. The other logs in as a role
// with too few sessions for all workers, so start-up has to fail and give back the connections it
// did get.
class ChunkGenerationServer : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    // The port object is destroyed on return, before the caller starts the server, which gets only
    // the number as text.
    static Server_Run_Options options(const std::string& database_url) {
        Bound_Udp_Port free_port;
        return {.environment = {{"FOBBLES_DATABASE_URL", database_url}, {"FOBBLES_SERVER_PORT", free_port.port_text()}}};
    }

    static bool has_line_containing(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

TEST_F(ChunkGenerationServer, NineConnectionsWhileItRunsNoneAfterAStop) {
    Db_Test_Database database;
    ASSERT_TRUE(database.ok()) << database.error();
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
    Server_Process server(root, options(database.url()));
    // The sessions are counted only after the ready text, since a count during start-up could
    // catch just some of the workers.
    ASSERT_TRUE(server.wait_for_output(SERVER_READY_TEXT, 60s)) << server.out() << server.err();
    EXPECT_EQ(9, database.sessions()) << "the main connection and eight workers'";
    server.send_signal(SIGINT);
    Server_Run_Result result = server.wait(60s);
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.exit_code);
    // PostgreSQL can list a session for a moment after its client has gone, hence the settled
    // count.
    EXPECT_EQ(0, database.sessions_once_settled(0));
    std::vector<std::string> log = log_lines_of(root);
    EXPECT_TRUE(has_line_containing(log, "[Info] [Database] Chunk generation ready with 8 worker-owned database connections."));
}

TEST_F(ChunkGenerationServer, WorkerConnectionsRefusedStopTheStartUpBeforeAnyFrame) {
    // Declared outside the block because the role is dropped only after the database has gone out
    // of scope.
    std::string role;
    {
        Db_Test_Database database;
        ASSERT_TRUE(database.ok()) << database.error();
        // A role that may hold five sessions: the main connection and four workers get in, the fifth worker not.
        role = "limited_" + database.name();
        // The limit binds because the role is no superuser. Owning the database and its public
        // schema lets it create objects there.
        ASSERT_EQ("", database.exec("CREATE ROLE " + role + " LOGIN CONNECTION LIMIT 5;"
                                    "ALTER DATABASE " + database.name() + " OWNER TO " + role + ";"
                                    "ALTER SCHEMA public OWNER TO " + role));
        Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
        // In a keyword/value connection string a later user overrides an earlier one, so appending
        // it is enough.
        Server_Run_Result run = run_server(root, options(database.url() + " user=" + role));
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(0, run.signal);
        EXPECT_EQ(1, run.exit_code);
        std::vector<std::string> log = log_lines_of(root);
        EXPECT_TRUE(has_line_containing(log, "[Error] [Database] Connection to database failed: ")) << run.out << run.err;
        EXPECT_TRUE(has_line_containing(log, "[Info] [Database] Shutdown: database disconnected after persistence drain."));
        // Four of the eight workers did connect, yet the pool must not report itself ready.
        for (const std::string& text : {std::string("heartbeat"), std::string("metrics avg:"), std::string(SERVER_READY_TEXT),
                                        std::string("Chunk generation ready")}) {
            EXPECT_FALSE(has_line_containing(log, text)) << text;
        }
        EXPECT_EQ(0, database.sessions_once_settled(0));
    }
    // The database, which the role owned, is gone; the role has nothing left.
    PGconn* admin = PQconnectdb(db_test_admin_url().c_str());
    // PostgreSQL refuses to drop a role that still owns a database, so this has to follow the
    // block above.
    PQclear(PQexec(admin, ("DROP ROLE IF EXISTS " + role).c_str()));
    PQfinish(admin);
}

}  // namespace
