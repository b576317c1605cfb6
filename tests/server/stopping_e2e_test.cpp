// How the server ends when things around it go wrong: a console nobody reads, a database that takes the
// connection and never answers, a shutdown that cannot finish and an operator who asks twice.

#include "tests/support/server_run.h"
#include "tests/support/silent_database.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;

const char* const CLOSING_LINE = R"(=== server log closed at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ===)";

class Stopping : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }
};

// Waits for the child to end, for at most `limit`; -1 when it has not ended (it is then left running).
int wait_for_exit(pid_t pid, std::chrono::milliseconds limit, int& status) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (waitpid(pid, &status, WNOHANG) == pid) return 0;
        if (std::chrono::steady_clock::now() >= deadline) return -1;
        std::this_thread::sleep_for(20ms);
    }
}

void kill_and_reap(pid_t pid) {
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
}

// The "t=" value of every heartbeat line.
std::vector<double> heartbeat_times(const std::vector<std::string>& lines) {
    std::vector<double> times;
    for (const std::string& line : lines) {
        std::size_t at = line.find("heartbeat frame=");
        if (at == std::string::npos) continue;
        std::size_t t = line.find(" t=", at);
        if (t != std::string::npos) times.push_back(std::stod(line.substr(t + 3)));
    }
    return times;
}

// Standard output and standard error on a pipe that is full from the start and never read: the log
// file still gets a heartbeat about every second for the whole run, the server stops on SIGTERM at once
// with exit code 0, and its file ends with the line counting what the console did not take, then the
// closing line.
TEST_F(Stopping, AConsoleThatNeverReadsChangesNothingInTheFileOrTheShutdown) {
    Server_Run run;
    ASSERT_TRUE(run.database.ok()) << run.database.error();

    int console[2];
    ASSERT_EQ(0, pipe(console));
    // The smallest pipe the system allows, filled up, so the very first console line finds it full.
    fcntl(console[1], F_SETPIPE_SZ, 4096);
    ASSERT_EQ(0, fcntl(console[1], F_SETFL, O_NONBLOCK));
    const std::string filler(4096, 'x');
    while (write(console[1], filler.data(), filler.size()) > 0) {
    }
    while (write(console[1], filler.data(), 1) > 0) {
    }
    ASSERT_EQ(0, fcntl(console[1], F_SETFL, 0));

    pid_t pid = run.spawn_with_console(console[1]);
    ASSERT_GT(pid, 0);
    close(console[1]);

    // Ten seconds of frames, read from the file alone.
    std::vector<std::string> lines;
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + 60s;
    for (;;) {
        std::vector<fs::path> files = run.log_files();
        if (files.size() == 1) {
            std::vector<double> times = heartbeat_times(lines_of(read_text_file(files[0])));
            if (!times.empty() && times.back() >= 10.0) break;
        }
        if (waitpid(pid, &status, WNOHANG) == pid) FAIL() << "the server ended on its own, status " << status;
        if (std::chrono::steady_clock::now() >= deadline) {
            kill_and_reap(pid);
            FAIL() << "no heartbeat at 10 s in the log file";
        }
        std::this_thread::sleep_for(100ms);
    }

    kill(pid, SIGTERM);
    if (wait_for_exit(pid, 5s, status) != 0) {
        kill_and_reap(pid);
        FAIL() << "the server did not stop within 5 s of SIGTERM";
    }
    close(console[0]);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));

    lines = run.log_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines.back(), MatchesRegex(CLOSING_LINE));
    EXPECT_THAT(lines[lines.size() - 2],
                MatchesRegex(R"(\[Warning\] \[Logging\] the console did not take [1-9][0-9]* log line\(s\); they were written to the log file only\.)"));
    std::vector<double> times = heartbeat_times(lines);
    ASSERT_GE(times.size(), 8u);
    for (std::size_t i = 1; i < times.size(); ++i) EXPECT_LT(times[i] - times[i - 1], 2.0) << "a gap before heartbeat " << i;
}

// A database that takes the connection and never answers holds the start-up; SIGINT ends it at once:
// no frame, no failure (the stop was asked for), exit code 0 and a closed log.
TEST_F(Stopping, InterruptEndsAStartUpHungOnTheDatabase) {
    Silent_Database silent;
    ASSERT_GT(silent.port, 0);
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
    Bound_Udp_Port port;
    port.release();
    Server_Process server(root, {.environment = {{"FOBBLES_DATABASE_URL", silent.url()}, {"FOBBLES_SERVER_PORT", port.port_text()}}});
    ASSERT_TRUE(server.wait_for_output("[Info] [Database] Database connection starting.", 30s)) << server.out() << server.err();

    server.send_signal(SIGINT);
    Server_Run_Result result = server.wait(5s);
    EXPECT_FALSE(result.timed_out) << "the start-up did not end within 5 s of SIGINT";
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(0, result.exit_code);

    std::vector<std::string> lines = log_lines_of(root);
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines.back(), MatchesRegex(CLOSING_LINE));
    for (const std::string& line : lines) {
        EXPECT_THAT(line, testing::Not(HasSubstr("heartbeat")));
        EXPECT_THAT(line, testing::Not(HasSubstr("Connection to database failed")));
        // The connection was never made: nothing to say about closing it.
        EXPECT_THAT(line, testing::Not(HasSubstr("database disconnected")));
    }
}

// A shutdown that cannot finish (its last write waits on a row another session holds locked) is ended
// at once by a second SIGTERM: exit code 1, the log drained and closed.
TEST_F(Stopping, ASecondStopEndsAShutdownThatCannotFinish) {
    Server_Run run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();

    // The world clock is written at shutdown; holding its table locked makes that write wait.
    PGconn* holder = PQconnectdb(run.database.url().c_str());
    ASSERT_EQ(CONNECTION_OK, PQstatus(holder)) << PQerrorMessage(holder);
    PGresult* locked = PQexec(holder, "BEGIN; LOCK TABLE world_clock IN ACCESS EXCLUSIVE MODE");
    EXPECT_EQ(PGRES_COMMAND_OK, PQresultStatus(locked)) << PQerrorMessage(holder);
    PQclear(locked);

    run.process->send_signal(SIGTERM);
    ASSERT_TRUE(run.log_shows("db pipeline shutdown drain begin", 30s));
    run.process->send_signal(SIGTERM);
    Server_Run_Result result = run.process->wait(5s);
    PQfinish(holder);

    EXPECT_FALSE(result.timed_out) << "the second SIGTERM did not end the server within 5 s";
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(1, result.exit_code);
    std::vector<std::string> lines = run.log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines.back(), MatchesRegex(CLOSING_LINE));
    // It ended inside the drain: the drain never reported its end; the second request said why it ended.
    for (const std::string& line : lines) EXPECT_THAT(line, testing::Not(HasSubstr("shutdown drain complete")));
    EXPECT_THAT(lines, testing::Contains("[Warning] Second stop request (SIGTERM): ending at once without finishing the "
                                         "shutdown; unsaved writes are lost."));
}

// A generation worker's read of the blocks waits behind another session's lock when the stop comes: the
// stop ends the wait (the read is cancelled on the server), so the server ends well within the drain bound
// and names the generation jobs it abandoned.
TEST_F(Stopping, ASigtermWhileAnotherSessionLocksTheBlocksEndsWithinTheBoundNamingTheAbandonedJobs) {
    Server_Run run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    PGconn* holder = PQconnectdb(run.database.url().c_str());
    ASSERT_EQ(CONNECTION_OK, PQstatus(holder)) << PQerrorMessage(holder);
    PGresult* locked = PQexec(holder, "BEGIN; LOCK TABLE blocks IN ACCESS EXCLUSIVE MODE");
    EXPECT_EQ(PGRES_COMMAND_OK, PQresultStatus(locked)) << PQerrorMessage(holder);
    PQclear(locked);

    // A login queues the home chunk: its worker's first read waits for the lock.
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_TRUE(client.send(client_packet::login_request("locked")));
    ASSERT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
    PGconn* watcher = PQconnectdb(run.database.url().c_str());
    ASSERT_EQ(CONNECTION_OK, PQstatus(watcher));
    bool waiting = false;
    for (int poll = 0; poll < 300 && !waiting; ++poll) {
        PGresult* found = PQexec(watcher, "SELECT count(*) FROM pg_stat_activity WHERE wait_event_type = 'Lock' AND query LIKE '%FROM blocks%'");
        waiting = PQresultStatus(found) == PGRES_TUPLES_OK && std::string_view(PQgetvalue(found, 0, 0)) != "0";
        PQclear(found);
        if (!waiting) std::this_thread::sleep_for(100ms);
    }
    ASSERT_TRUE(waiting) << "no worker waits for the lock";

    const auto asked = std::chrono::steady_clock::now();
    Server_Run_Result result = run.stop(SIGTERM, 60s);
    const auto took = std::chrono::steady_clock::now() - asked;
    PQfinish(watcher);
    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);

    EXPECT_FALSE(result.timed_out);
    EXPECT_LT(took, 10s) << "the stop waited for the lock";
    // Nothing the server had to write touched the blocks: everything else was stored.
    EXPECT_EQ(0, result.exit_code) << result.out;
    std::vector<std::string> lines = run.log_lines();
    const auto named = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[Info] [Database] Chunk generation stopped; ") != std::string::npos &&
               line.find(" jobs abandoned: (") != std::string::npos;
    });
    EXPECT_EQ(1, named) << run.process->out();
    for (const std::string& line : lines) EXPECT_THAT(line, testing::Not(HasSubstr("did not stop within")));
}

}  // namespace
