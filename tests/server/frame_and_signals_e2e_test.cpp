#include "tests/support/server_run.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::HasSubstr;
using testing::MatchesRegex;
using testing::StartsWith;

class FrameLoop : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }
};

const char* const OPENING_LINE = R"(=== server log started at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ===)";
const char* const CLOSING_LINE = R"(=== server log closed at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ===)";
const char* const REASON_LINE = "Server main loop stopping after";

TEST_F(FrameLoop, RunsFramesWithHeartbeatsAndMetricsUntilInterrupted) {
    Server_Run run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.wait_for_heartbeats(3)) << run.process->out() << run.process->err();
    run.process->send_signal(SIGINT);
    Server_Run_Result result = run.process->wait(60s);

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(0, result.exit_code);
    EXPECT_THAT(result.out, StartsWith("[Info] Hello, server\n"));
    EXPECT_THAT(result.out, HasSubstr("[Info] [Network] Listening for clients on UDP port " + run.port.port_text() + ".\n"));
    EXPECT_EQ("", result.err);

    std::vector<std::string> lines = run.log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines.front(), MatchesRegex(OPENING_LINE));
    EXPECT_THAT(lines.back(), MatchesRegex(CLOSING_LINE));

    // Every heartbeat line is followed by a metrics report before anything else of the loop; each one
    // comes more than a second of elapsed time after the one before, in a later frame.
    // Ctrl+C is named after the last frame, like every other stop request.
    std::vector<std::size_t> heartbeats;
    std::size_t reason_at = lines.size();
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (lines[i] == "[Info] Server main loop stopping after SIGINT.") reason_at = i;
        if (lines[i].starts_with("[Info] heartbeat ")) heartbeats.push_back(i);
    }
    ASSERT_LT(reason_at, lines.size());
    ASSERT_GE(heartbeats.size(), 3u);
    EXPECT_GT(reason_at, heartbeats.back());
    double previous_t = 0;
    long previous_frame = -1;
    for (std::size_t at : heartbeats) {
        // The two accounts every new database holds (the world's own and the admin) are loaded as players.
        EXPECT_THAT(lines[at], MatchesRegex(R"(\[Info\] heartbeat frame=[0-9]+ t=[0-9.e+-]+ active_groups=0 chunks=0 players=2 logged_in=0)"));
        // The database's batches since the heartbeat before, then the metrics report.
        ASSERT_LT(at + 2, lines.size());
        EXPECT_THAT(lines[at + 1], MatchesRegex(R"(\[Info\] \[Database\] db pipeline since the last heartbeat: batches=[0-9]+ )"
                                                R"(statements=[0-9]+ rows=[0-9]+ slowest_batch_ms=[0-9]+\.[0-9]{3})"));
        EXPECT_THAT(lines[at + 2], StartsWith("[Info] [Perf] metrics avg: "));
        EXPECT_THAT(lines[at + 2], HasSubstr("runtime.cpp:server_receive_frame:"));
        long frame = std::stol(lines[at].substr(lines[at].find("frame=") + 6));
        double t = std::stod(lines[at].substr(lines[at].find(" t=") + 3));
        EXPECT_GT(t - previous_t, 1.0) << lines[at];
        EXPECT_GT(frame, previous_frame) << lines[at];
        previous_t = t;
        previous_frame = frame;
    }
}

TEST_F(FrameLoop, OtherConsoleSignalsEndTheLoopNamingTheSignal) {
    struct Case {
        int signal_number;
        const char* name;
    };
    const Case cases[] = {{SIGQUIT, "SIGQUIT"}, {SIGHUP, "SIGHUP"}, {SIGTERM, "SIGTERM"}};
    // The servers run side by side, each from its own game root on its own port.
    std::vector<std::unique_ptr<Server_Run>> runs;
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        runs.push_back(std::make_unique<Server_Run>());
        ASSERT_NO_FATAL_FAILURE(runs.back()->start());
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        ASSERT_TRUE(runs[i]->wait_for_heartbeats(1)) << runs[i]->process->out() << runs[i]->process->err();
        runs[i]->process->send_signal(cases[i].signal_number);
    }
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        SCOPED_TRACE(cases[i].signal_number);
        Server_Run_Result result = runs[i]->process->wait(60s);
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(0, result.signal);
        EXPECT_EQ(0, result.exit_code);
        EXPECT_EQ("", result.err);

        std::vector<std::string> lines = runs[i]->log_lines();
        ASSERT_GE(lines.size(), 3u);
        EXPECT_THAT(lines.front(), MatchesRegex(OPENING_LINE));
        EXPECT_THAT(lines.back(), MatchesRegex(CLOSING_LINE));
        std::string reason = "[Info] " + std::string(REASON_LINE) + " " + cases[i].name + ".";
        auto found = std::find(lines.begin(), lines.end(), reason);
        ASSERT_NE(lines.end(), found);
        // The reason comes after the last frame.
        for (auto line = found; line != lines.end(); ++line) EXPECT_THAT(*line, testing::Not(HasSubstr("heartbeat")));
    }
}

// The names of a running process's threads, from /proc.
std::vector<std::string> thread_names_of(pid_t pid) {
    std::vector<std::string> names;
    const fs::path tasks = fs::path("/proc") / std::to_string(pid) / "task";
    std::error_code error;
    for (const auto& task : fs::directory_iterator(tasks, error)) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        if (std::getline(comm, name)) names.push_back(name);
    }
    return names;
}

TEST_F(FrameLoop, TheEightChunkGroupThreadsRunWithTheFramesAndAllEndWithTheServer) {
    Server_Run run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.wait_for_heartbeats(1)) << run.process->out() << run.process->err();
    const std::vector<std::string> names = thread_names_of(run.process->pid());
    for (int group = 1; group <= 8; ++group) {
        const std::string name = "chunk_group_" + std::to_string(group);
        EXPECT_EQ(1, std::count(names.begin(), names.end(), name)) << name;
    }
    // The groups passed the barriers of every frame, or the loop would not have reached a second heartbeat.
    ASSERT_TRUE(run.wait_for_heartbeats(2)) << run.process->out() << run.process->err();
    run.process->send_signal(SIGTERM);
    Server_Run_Result result = run.process->wait(60s);

    // A thread left running at exit ends the process with an abort instead of code 0.
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ("", result.err);
    std::vector<std::string> lines = run.log_lines();
    ASSERT_GE(lines.size(), 3u);
    EXPECT_THAT(lines.back(), MatchesRegex(CLOSING_LINE));
    for (const std::string& line : lines) EXPECT_THAT(line, testing::Not(StartsWith("[Error]")));
    EXPECT_THAT(result.out, testing::Not(HasSubstr("[Error]")));
}

// A start-up that fails runs no frame and exits with code 1, so that a service manager sees the failure;
// the reason is on the console and in the file.
TEST_F(FrameLoop, ClientPortInUseRunsNoFrameAndExitsOne) {
    Server_Run run;
    ASSERT_TRUE(run.database.ok()) << run.database.error();
    Bound_Udp_Port taken;
    Server_Run_Result result = run_server(run.root, run.options(taken.port_text()));

    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.signal);
    EXPECT_EQ(1, result.exit_code);
    EXPECT_THAT(result.err, HasSubstr("[Error] [Network] Could not create the server host.\n"));
    // The port and the system's reason, in a line of their own; no claim of listening on a port not bound.
    const std::string reason = "[Warning] [Network] UDP port " + taken.port_text() + " could not be bound: Address already in use.";
    EXPECT_THAT(result.out, HasSubstr(reason + "\n"));
    EXPECT_THAT(result.out, StartsWith("[Info] Hello, server\n"));
    EXPECT_THAT(result.out, testing::Not(HasSubstr("Listening for clients")));

    std::vector<std::string> lines = run.log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_THAT(lines.front(), MatchesRegex(OPENING_LINE));
    EXPECT_THAT(lines.back(), MatchesRegex(CLOSING_LINE));
    EXPECT_THAT(lines, testing::Contains("[Error] [Network] Could not create the server host."));
    EXPECT_THAT(lines, testing::Contains(reason));
    // Not a single frame ran: no heartbeat, no timing report, no reason line; the database was never
    // reached, so no line says it was disconnected.
    for (const std::string& line : lines) {
        EXPECT_THAT(line, testing::Not(HasSubstr("heartbeat")));
        EXPECT_THAT(line, testing::Not(HasSubstr("metrics avg:")));
        EXPECT_THAT(line, testing::Not(HasSubstr(REASON_LINE)));
        EXPECT_THAT(line, testing::Not(HasSubstr("Listening for clients")));
        EXPECT_THAT(line, testing::Not(HasSubstr("database disconnected")));
    }
}

// The console's reader goes away while the server runs (a pager quit, a log shipper restarted): the
// writes to the closed pipe fail, but the server keeps running its frames and, asked to stop, shuts down
// normally with its log file closed. The closed console is one stall for as long as it stays closed: the
// file says once that it closed, and counts what it refused once, at the end.
TEST_F(FrameLoop, ClosedConsolePipesDoNotEndTheServer) {
    Server_Run run;
    ASSERT_TRUE(run.database.ok()) << run.database.error();
    // The heartbeats go to the console as well, so the closed console refuses a line every second.
    run.extra_environment = {{"FOBBLES_CONSOLE_LOG_LEVEL", "verbose"}};

    // Standard output and standard error share one pipe, which this test closes itself.
    int console[2];
    ASSERT_EQ(0, pipe(console));
    pid_t pid = run.spawn_with_console(console[1]);
    ASSERT_GE(pid, 0);
    close(console[1]);

    std::string seen;
    char buffer[4096];
    while (seen.find("Hello, server") == std::string::npos) {
        ssize_t count = read(console[0], buffer, sizeof buffer);
        if (count <= 0) break;
        seen.append(buffer, static_cast<std::size_t>(count));
    }
    close(console[0]);
    EXPECT_THAT(seen, HasSubstr("Hello, server"));

    // Every heartbeat is written to the closed console before it reaches the log file.
    int status = 0;
    bool ended = false;
    auto deadline = std::chrono::steady_clock::now() + 30s;
    for (;;) {
        std::vector<fs::path> files = run.log_files();
        if (files.size() == 1 && count_of(read_text_file(files[0]), "heartbeat frame=") >= 4) break;
        ended = waitpid(pid, &status, WNOHANG) == pid;
        if (ended || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(100ms);
    }
    if (!ended) {
        kill(pid, SIGTERM);
        deadline = std::chrono::steady_clock::now() + 60s;
        while (!(ended = waitpid(pid, &status, WNOHANG) == pid) && std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(50ms);
        }
        if (!ended) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            FAIL() << "the server did not end after SIGTERM";
        }
    }

    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
    EXPECT_EQ(0, WEXITSTATUS(status));
    std::vector<std::string> lines = run.log_lines();
    ASSERT_GE(lines.size(), 2u);
    EXPECT_GE(std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("heartbeat frame=") != std::string::npos; }), 4);
    EXPECT_THAT(lines, testing::Contains(std::string("[Info] ") + REASON_LINE + " SIGTERM."));
    auto count_containing = [&lines](const char* text) {
        return std::count_if(lines.begin(), lines.end(), [text](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(1, count_containing("[Warning] [Logging] the console was closed; log lines are written to the log file only until it takes them again."));
    EXPECT_LE(count_containing("the console did not take "), 1);
    EXPECT_THAT(lines.back(), MatchesRegex(CLOSING_LINE));
}

}  // namespace
