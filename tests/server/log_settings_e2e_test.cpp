// The operator's log settings on the real server: by default the file leaves out the lines written per
// database statement and per batch, which the debug level brings back, and the console keeps information
// only; the console can be set on its own; a small size bound with a small count of files keeps the log
// folder bounded while the server runs; and a ready line ends the start-up.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <memory>
#include <regex>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const char* const OPENING_LINE = R"(=== server log started at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ===)";
const char* const CLOSING_LINE = R"(=== server log closed at [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3} ===)";

// Texts of the lines written once per statement: its SQL, its "ok", and the pipeline's queue and result.
const std::vector<std::string> PER_STATEMENT = {" sql=\"", "db pipeline queued batch=", "db pipeline result batch=", " ok rows="};

// Texts of the lines written once per batch of the database pipeline.
const std::vector<std::string> PER_BATCH = {"db frame flush stockpiles=", "db pipeline batch submitted id=",
                                            "db pipeline batch committed id="};

// Lines every level from verbose up keeps: start-up, a login, the heartbeat and its database line, and the
// shutdown.
const std::vector<std::string> ALWAYS = {" account records from the database.", SERVER_READY_TEXT, "[Info] Server ready: ",
                                         "Created account 'ada' (id=", "heartbeat frame=",
                                         "[Info] [Database] db pipeline since the last heartbeat: batches=",
                                         "[Info] ada disconnected.", "Shutdown: flushing dirty persistent state."};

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

// The default file level keeps everything but the per-statement and per-batch lines, and `debug` gives
// them back; the console follows its own level, information by default.
TEST_F(LogSettings, TheFileLeavesOutPerStatementLinesUntilDebugAndTheConsoleHasItsOwnLevel) {
    struct Case {
        const char* name;
        std::map<std::string, std::string> settings;
        bool debug_in_file;
        bool information_on_console;
        bool debug_on_console;
    };
    const Case cases[] = {
        {"defaults, console lowered to warnings", {{"FOBBLES_CONSOLE_LOG_LEVEL", "warning"}}, false, false, false},
        {"debug file, default console", {{"FOBBLES_LOG_LEVEL", "debug"}}, true, true, false},
        {"default file, debug console", {{"FOBBLES_CONSOLE_LOG_LEVEL", "debug"}}, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server_Run run;
        Server_Run_Result result = run_with(run, c.settings);
        std::vector<std::string> lines = run.log_lines();
        for (const std::string& text : ALWAYS) EXPECT_GE(lines_containing(lines, text), 1u) << text;
        for (const std::string& text : PER_STATEMENT) EXPECT_EQ(c.debug_in_file, lines_containing(lines, text) > 0) << text;
        for (const std::string& text : PER_BATCH) EXPECT_EQ(c.debug_in_file, lines_containing(lines, text) > 0) << text;
        EXPECT_EQ(c.information_on_console, result.out.find("[Info] ") != std::string::npos) << result.out;
        EXPECT_EQ(c.information_on_console, result.out.find("[Info] Server ready: ") != std::string::npos);
        EXPECT_EQ(c.debug_on_console, result.out.find("db pipeline queued batch=") != std::string::npos);
        EXPECT_EQ(c.debug_on_console, result.out.find("db pipeline batch committed id=") != std::string::npos);
        // The sign of life and its summaries are the file's: a console of information does without them.
        EXPECT_EQ(c.debug_on_console, result.out.find("heartbeat frame=") != std::string::npos);
        EXPECT_EQ(std::string::npos, result.err.find("[Info] ")) << result.err;
    }
}

// The start-up ends with one line that says the server is ready, after the pipeline's own line: it names
// the port clients reach, the database (never the password of its URL) and what was loaded.
TEST_F(LogSettings, TheReadyLineEndsTheStartUpAndNamesThePortAndTheDatabase) {
    Server_Run run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.log_shows("[Info] Server ready: ", 60s)) << run.process->out() << run.process->err();
    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code) << result.err;
    std::vector<std::string> lines = run.log_lines();
    const auto pipeline = std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find(SERVER_READY_TEXT) != std::string::npos; });
    const auto ready = std::find_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("[Info] Server ready: "); });
    ASSERT_NE(lines.end(), pipeline);
    ASSERT_NE(lines.end(), ready);
    EXPECT_LT(pipeline, ready);
    EXPECT_EQ(1u, lines_containing(lines, "Server ready: "));
    // The two accounts every new database holds are its players; no chunk is loaded before a player asks.
    EXPECT_THAT(*ready, testing::MatchesRegex("\\[Info\\] Server ready: UDP port " + run.port.port_text() +
                                              ", database [^ ]+ on [^ ]+, 2 players and 0 chunks loaded\\."));
    EXPECT_THAT(*ready, testing::HasSubstr("database " + run.database.name() + " on "));
    // The console shows it too, at its default level, as the start-up's last line.
    EXPECT_THAT(result.out, testing::HasSubstr(*ready + "\n"));
}

// The shape of a line with its numbers left out: the lines one place writes again and again share one.
std::string shape_of(const std::string& line) { return std::regex_replace(line, std::regex("[0-9]+"), "#"); }

// Lines of a shape seen more often than the heartbeat in a span of the log: lines written per frame or per
// batch, or per anything else that comes many times a second.
std::vector<std::string> oftener_than_the_heartbeat(const std::string& text, std::size_t heartbeats) {
    std::map<std::string, std::size_t> shapes;
    for (const std::string& line : lines_of(text)) shapes[shape_of(line)] += 1;
    std::vector<std::string> often;
    for (const auto& [shape, count] : shapes)
        if (count > heartbeats + 1) often.push_back(shape + " x" + std::to_string(count));
    return often;
}

// At the default levels nothing is written for every frame or every batch while players hold their
// chunks: the file keeps the heartbeat with its database and metrics lines once a second, and the
// console keeps only what happens. A line that comes oftener than the heartbeat is written per frame or
// per batch.
TEST_F(LogSettings, AtTheDefaultLevelsNothingIsWrittenPerFrameOrPerBatch) {
    constexpr int PLAYERS = 8;
    constexpr std::size_t HEARTBEATS = 4;
    Server_Run run;
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.log_shows("[Info] Server ready: ", 60s)) << run.process->out() << run.process->err();
    std::vector<std::unique_ptr<Test_Client>> clients;
    // Every client is serviced while any of them waits, so none falls behind on what the server sends.
    auto service_all = [&clients, &run] {
        for (const auto& other : clients) other->service_once();
        run.process->pump(std::chrono::milliseconds(0));
    };
    for (int i = 0; i < PLAYERS; ++i) {
        clients.push_back(std::make_unique<Test_Client>());
        Test_Client& client = *clients.back();
        ASSERT_TRUE(client.connect(run.port.port(), service_all));
        const Login_Reply reply = client.log_in("holder" + std::to_string(i), service_all);
        ASSERT_EQ(client_wire::LOGIN_OK, reply.result);
        const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
        ASSERT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, Wire_Writer().s64(home.x).s64(home.y).bytes())));
        ASSERT_TRUE(client.wait_until([&] { return !ready_chunks(client).empty(); }, service_all, 90s)) << "player " << i;
    }

    // A span of the log from here on, while every player holds its chunk, once the chunks around the homes
    // have all been generated: on a loaded machine the last ones come in after the homes are ready.
    ASSERT_EQ(1u, run.log_files().size());
    const fs::path file = run.log_files().front();
    const auto generation_settled = [&] {
        const std::string text = read_text_file(file);
        const std::size_t started = count_of(text, "Generating chunk ");
        return started > 0 && count_of(text, " done (") >= started;
    };
    ASSERT_TRUE(clients.front()->wait_until(generation_settled, service_all, 90s)) << "chunks still generating";
    const std::size_t file_mark = read_text_file(file).size();
    run.process->pump(std::chrono::milliseconds(0));
    const std::size_t console_mark = run.process->out().size();
    const std::size_t heartbeats_before = run.heartbeats_logged();
    ASSERT_TRUE(clients.front()->wait_until([&] { return run.heartbeats_logged() >= heartbeats_before + HEARTBEATS + 1; }, service_all, 60s));
    const std::string file_span = read_text_file(file).substr(file_mark);
    run.process->pump(std::chrono::milliseconds(0));
    const std::string console_span = run.process->out().substr(console_mark);

    const std::size_t heartbeats = count_of(file_span, "heartbeat frame=");
    EXPECT_GE(heartbeats, HEARTBEATS);
    EXPECT_EQ(heartbeats, count_of(file_span, "db pipeline since the last heartbeat: "));
    EXPECT_THAT(oftener_than_the_heartbeat(file_span, heartbeats), testing::IsEmpty()) << file_span;
    EXPECT_THAT(oftener_than_the_heartbeat(console_span, heartbeats), testing::IsEmpty()) << console_span;
    for (const std::string& text : PER_BATCH) {
        EXPECT_EQ(0u, count_of(file_span, text)) << text;
        EXPECT_EQ(0u, count_of(console_span, text)) << text;
    }
    EXPECT_EQ(0u, count_of(console_span, "heartbeat frame=")) << console_span;

    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code) << result.err;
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
