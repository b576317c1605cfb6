// The operator's log settings on the real server: by default the file leaves out the lines written per
// database statement, which the debug level brings back; the console can be lowered on its own; and a
// small size bound with a small count of files keeps the log folder bounded while the server runs.

#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const OPENING_LINE = R"(=== server log started at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ===)";
const char* const CLOSING_LINE = R"(=== server log closed at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ===)";

// Texts of the lines written once per statement: its SQL, its "ok", and the pipeline's queue and result.
const std::vector<std::string> PER_STATEMENT = {" sql=\"", "db pipeline queued batch=", "db pipeline result batch=", " ok rows="};

// Lines every level from verbose up keeps: start-up, a login, the heartbeat and the shutdown.
const std::vector<std::string> ALWAYS = {" account records from the database.", SERVER_READY_TEXT,
                                         "Created account 'ada' (id=", "heartbeat frame=", "[Info] ada disconnected.",
                                         "Shutdown: flushing dirty persistent state."};

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The number of a log file's name ("server_<date>_<number>.log").
int number_of(const fs::path& file) {
    const std::string name = file.filename().string();
    return std::stoi(name.substr(name.rfind('_') + 1));
}

class LogSettings : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    // Starts the server with the settings, logs a player in (its account, first Fobble and bundle are
    // written), lets two heartbeats pass and stops it; gives what it printed.
    static Server_Run_Result run_with(Server_Run& run, const std::map<std::string, std::string>& settings) {
        run.extra_environment = settings;
        run.start();
        if (!run.process) return {};
        // The ready line is looked for in the log files: a lowered console does not show it.
        EXPECT_TRUE(run.log_shows(SERVER_READY_TEXT, 60s)) << run.process->out() << run.process->err();
        Test_Client client;
        EXPECT_TRUE(client.connect(run.port.port()));
        EXPECT_TRUE(client.send(client_packet::login_request("ada")));
        EXPECT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
        EXPECT_TRUE(run.log_shows("heartbeat frame=", 30s));
        EXPECT_TRUE(client.disconnect());
        EXPECT_TRUE(run.log_shows("[Info] ada disconnected.", 30s));
        Server_Run_Result result = run.stop();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(0, result.exit_code) << result.err;
        return result;
    }
};

// The default file level keeps everything but the per-statement lines, and `debug` gives them back; the
// console follows its own level.
TEST_F(LogSettings, TheFileLeavesOutPerStatementLinesUntilDebugAndTheConsoleHasItsOwnLevel) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        bool per_statement_in_file;
        bool information_on_console;
    };
    const Case cases[] = {
        {"defaults, console lowered to warnings", {{"FOBBLES_CONSOLE_LOG_LEVEL", "warning"}}, false, false},
        {"debug file, default console", {{"FOBBLES_LOG_LEVEL", "debug"}}, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server_Run run;
        Server_Run_Result result = run_with(run, c.settings);
        std::vector<std::string> lines = run.log_lines();
        for (const std::string& text : ALWAYS) EXPECT_GE(lines_containing(lines, text), 1u) << text;
        for (const std::string& text : PER_STATEMENT) {
            EXPECT_EQ(c.per_statement_in_file, lines_containing(lines, text) > 0) << text;
        }
        // The console shows the per-statement lines too when it keeps information at all (its default).
        EXPECT_EQ(c.information_on_console, result.out.find("[Info] ") != std::string::npos) << result.out;
        EXPECT_EQ(c.information_on_console, result.out.find("db pipeline queued batch=") != std::string::npos);
        EXPECT_EQ(std::string::npos, result.err.find("[Info] ")) << result.err;
    }
}

// With a bound of one page and four files the server goes on from file to file as it writes, and the
// folder keeps the four newest: numbered on without gaps, each whole from its opening to its closing
// line, the oldest removed with a line that names them.
TEST_F(LogSettings, ASmallBoundRotatesTheFilesAndKeepsTheNewestFew) {
    Server_Run run;
    run_with(run, {{"FOBBLES_LOG_MAX_BYTES", "4096"}, {"FOBBLES_LOG_MAX_FILES", "4"}});
    std::vector<fs::path> files = run.log_files();
    std::sort(files.begin(), files.end(), [](const fs::path& a, const fs::path& b) { return number_of(a) < number_of(b); });
    ASSERT_EQ(4u, files.size());
    const int first = number_of(files.front());
    ASSERT_GT(first, 1) << "no file was removed";
    for (std::size_t i = 0; i < files.size(); i++) {
        SCOPED_TRACE(files[i].string());
        EXPECT_EQ(first + int(i), number_of(files[i]));
        std::vector<std::string> lines = lines_of(read_text_file(files[i]));
        ASSERT_GE(lines.size(), 2u);
        EXPECT_THAT(lines.front(), testing::MatchesRegex(OPENING_LINE));
        EXPECT_THAT(lines.back(), testing::MatchesRegex(CLOSING_LINE));
        EXPECT_EQ(1u, lines_containing(lines, "=== server log started at "));
        EXPECT_EQ(1u, lines_containing(lines, "=== server log closed at "));
        if (i + 1 < files.size()) {
            EXPECT_GE(fs::file_size(files[i]), 4096u);
        }
        EXPECT_LE(fs::file_size(files[i]), 4096u + 16384u + 100u);
        for (const std::string& text : PER_STATEMENT) EXPECT_EQ(0u, lines_containing(lines, text)) << text;
        // Every file opened once four were there began by removing the one opened four before it.
        const int number = number_of(files[i]);
        if (number >= 5) {
            ASSERT_GE(lines.size(), 3u);
            char older[16];
            std::snprintf(older, sizeof older, "_%03d.log", number - 4);
            EXPECT_THAT(lines[1], testing::StartsWith("[Info] [Logging] removed the old log file "));
            EXPECT_THAT(lines[1], testing::HasSubstr("/logs/server_"));
            EXPECT_THAT(lines[1], testing::EndsWith(std::string(older) + " to keep at most 4 log files."));
        } else {
            EXPECT_EQ(0u, lines_containing(lines, "[Logging] removed")) << "removed with fewer than four files";
        }
    }
}

}  // namespace
