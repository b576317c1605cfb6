#pragma once

// One run of the real server binary for end-to-end tests: its own temporary game root, its own database on
// the private PostgreSQL, its own free UDP port; and the readers of the log file it writes.
//
//   Server_Run run;
//   ASSERT_NO_FATAL_FAILURE(run.start());
//   ASSERT_TRUE(run.wait_for_ready());
//   Test_Client client;  ASSERT_TRUE(client.connect(run.port.port()));
//   ...
//   Server_Run_Result result = run.stop();
//   std::vector<std::string> lines = run.log_lines();

#include "tests/support/db_test_database.h"
#include "tests/support/server_process.h"
#include "tests/support/udp_port.h"

#include <chrono>
#include <csignal>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <sys/types.h>
#include <vector>

// The text after the "[Info] [Database] " prefix of the line that ends a successful start-up.
extern const char* const SERVER_READY_TEXT;

// The lines of a text, without their line ends.
std::vector<std::string> lines_of(const std::string& text);
// How often `part` occurs in `text`, without overlaps.
std::size_t count_of(const std::string& text, const std::string& part);
std::string read_text_file(const std::filesystem::path& path);

// The log files a run from this game root has written so far.
std::vector<std::filesystem::path> log_files_of(const Temporary_Game_Root& root);
// The lines of the one log file a run wrote under the root; a test failure when there is not exactly one.
std::vector<std::string> log_lines_of(const Temporary_Game_Root& root);

struct Server_Run {
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
    Db_Test_Database database;
    Bound_Udp_Port port;
    std::unique_ptr<Server_Process> process;
    // More variables for the server (a node id, its advertise endpoint, seeds); set before `start`.
    std::map<std::string, std::string> extra_environment;
    // The log files that existed when `start_run` last started the server.
    std::vector<std::filesystem::path> logs_before;

    // The environment that points a server at this run's database and at `server_port`, with the extra
    // variables.
    Server_Run_Options options(const std::string& server_port) const;

    // Hands the port over and starts the server.
    void start();
    // Hands the port over and starts the server with standard output and standard error on `console_fd` and
    // no other descriptor inherited, outside `Server_Process` (which reads its pipes to the end): for tests
    // of a console that never reads or goes away. The caller waits for the process.
    pid_t spawn_with_console(int console_fd);
    // Waits until the start-up is complete.
    bool wait_for_ready(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Waits until the game root's log files hold `count` heartbeat lines in all. The heartbeat is a line
    // of the file's default level, not of the console's.
    bool wait_for_heartbeats(std::size_t count, std::chrono::milliseconds timeout = std::chrono::seconds(30));
    std::size_t heartbeats_logged() const;
    // Starts a new process on the same game root, database and port, the one before it having ended.
    void respawn();
    // Asks the server to stop after its current frame and waits for it to end; its port is then held again
    // for the next server of the test.
    Server_Run_Result stop(int signal_number = SIGTERM, std::chrono::milliseconds timeout = std::chrono::seconds(60));

    // For tests that stop the world and start it again: the first call starts the server, a later one
    // starts a new process on the same game root, database and port; both wait until it is ready (a test
    // failure otherwise) and remember the log files that exist, so `stop_run` can tell the new one.
    void start_run();
    // Stops a run started by `start_run` with SIGTERM, expects a clean exit and gives the lines of the one
    // log file this run wrote (a test failure when it wrote none or several).
    std::vector<std::string> stop_run();

    std::vector<std::filesystem::path> log_files() const { return log_files_of(root); }
    // The log files written since `start_run` last started the server (the run's own, once it has opened it).
    std::vector<std::filesystem::path> run_log_files() const;
    // Whether a log file of the game root shows the text within the time. A line the test waits for
    // is looked for here rather than on the console: the file keeps every line, while the console drops
    // what it cannot take, and a test busy with its clients lets the console pipe fill.
    bool log_shows(const std::string& text, std::chrono::milliseconds timeout = std::chrono::seconds(20)) const;
    std::vector<std::string> log_lines() const { return log_lines_of(root); }
};
