#include "tests/support/db_test_database.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"

#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>

namespace {

const std::string USAGE =
    "[Info] Usage: server [--port <1-65535>] [--database-url <libpq-url>] [--node-id <id>] "
    "[--node-advertise <host:port>] [--node-seed <host:port> ...] [--debug-requests] [--log-level <level>] "
    "[--console-log-level <level>] [--log-max-bytes <bytes>] [--log-max-files <count>] [--player-creature-limit <1-1000000>] "
        "[--journal-max-bytes <bytes>] [--player-stockpile-limit <1-1000000>] [--player-task-limit <1-1000000>] "
        "[--contract-proposal-limit <1-100000>] [--address-chunk-creation-limit <1-4096>] "
        "[--address-connection-limit <1-32>] [--world-creature-limit <1-1000000>] [--world-animal-limit <1-1000000>] "
        "[--world-task-limit <1-1000000>] [--world-stockpile-limit <1-1000000>] [--address-stockpile-limit <1-1000000>] "
        "[--world-contract-limit <1-1000000>] [--address-budget-share <1-100>]\n"
    "[Info] Environment: FOBBLES_SERVER_PORT, FOBBLES_DATABASE_URL, FOBBLES_NODE_ID, FOBBLES_NODE_ADVERTISE, "
    "FOBBLES_NODE_SEEDS, FOBBLES_DEBUG_REQUESTS, FOBBLES_LOG_LEVEL, FOBBLES_CONSOLE_LOG_LEVEL, FOBBLES_LOG_MAX_BYTES, "
    "FOBBLES_LOG_MAX_FILES, FOBBLES_PLAYER_CREATURE_LIMIT, FOBBLES_JOURNAL_MAX_BYTES, FOBBLES_PLAYER_STOCKPILE_LIMIT, "
    "FOBBLES_PLAYER_TASK_LIMIT, FOBBLES_CONTRACT_PROPOSAL_LIMIT, FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT, "
    "FOBBLES_ADDRESS_CONNECTION_LIMIT, FOBBLES_WORLD_CREATURE_LIMIT, FOBBLES_WORLD_ANIMAL_LIMIT, FOBBLES_WORLD_TASK_LIMIT, "
    "FOBBLES_WORLD_STOCKPILE_LIMIT, FOBBLES_ADDRESS_STOCKPILE_LIMIT, FOBBLES_WORLD_CONTRACT_LIMIT, FOBBLES_ADDRESS_BUDGET_SHARE\n"
    "[Info] Command-line values override environment values.\n";

class ServerStart : public testing::Test {
protected:
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};

    // Nothing may be written into the game root or the working directory before the log file opens.
    void expect_no_files_written() {
        EXPECT_FALSE(std::filesystem::exists(root.root() / "logs"));
        EXPECT_TRUE(std::filesystem::is_empty(root.elsewhere()));
    }
};

TEST_F(ServerStart, HelpPrintsTheUsageAndExitsZeroWhateverElseIsWrong) {
    const Server_Run_Options cases[] = {
        // An invalid option after it and a missing database URL.
        {.arguments = {"--help", "--bogus"}},
        // A bad environment, as a service manager may leave it.
        {.arguments = {"--help"}, .environment = {{"FOBBLES_SERVER_PORT", "abc"}}},
        // A bad value before it.
        {.arguments = {"--port", "70000", "--help"}, .environment = {{"FOBBLES_DATABASE_URL", "postgres://db"}}},
    };
    for (const Server_Run_Options& options : cases) {
        Server_Run_Result run = run_server(root, options);
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(0, run.exit_code) << run.err;
        EXPECT_EQ(USAGE, run.out);
        EXPECT_EQ("", run.err);
    }
    expect_no_files_written();
}

// The data folder is the operator's and must be there: a start without it names the folder and the reason,
// writes nothing and exits 2, as for any other setting to mend before a restart can help.
TEST_F(ServerStart, AMissingDataFolderOrOneThatIsNoFolderExitsTwo) {
    struct Case {
        const char* name;
        bool file_in_its_place;
        std::string reason;
    };
    const Case cases[] = {{"missing", false, "it does not exist"}, {"a file", true, "it is not a folder"}};
    const std::filesystem::path data = root.root() / "data";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(data);
        if (c.file_in_its_place) std::ofstream(data).put('x');
        Server_Run_Result run = run_server(root, {.environment = {{"FOBBLES_DATABASE_URL", "postgres://db"}}});
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(2, run.exit_code);
        EXPECT_EQ("[Error] Data folder " + data.string() + " is not usable: " + c.reason +
                      ". It must exist under the game root, the folder above the one that holds the server.\n",
                  run.err);
        EXPECT_EQ("", run.out);
        EXPECT_EQ(c.file_in_its_place, std::filesystem::exists(data));
        EXPECT_FALSE(std::filesystem::exists(data / "CDO"));
    }
    expect_no_files_written();
}

TEST_F(ServerStart, InvalidConfigurationExitsTwo) {
    struct Case {
        Server_Run_Options options;
        std::string error;
    };
    const Case cases[] = {
        {{}, "A database URL is required. Set FOBBLES_DATABASE_URL or pass --database-url."},
        {{.arguments = {"--database-url", ""}}, "--database-url cannot be empty."},
        {{.arguments = {"--port", "70000"}, .environment = {{"FOBBLES_DATABASE_URL", "postgres://db"}}},
         "--port must be an integer from 1 through 65535."},
        {{.environment = {{"FOBBLES_DATABASE_URL", "postgres://db"}, {"FOBBLES_NODE_ID", "node-1"}}},
         "Node advertise endpoint is required when node discovery is configured."},
        {{.environment = {{"FOBBLES_DATABASE_URL", "postgres://db"}, {"FOBBLES_DEBUG_REQUESTS", "yes"}}},
         "FOBBLES_DEBUG_REQUESTS must be 1, true, on, 0, false or off."},
    };
    for (const Case& c : cases) {
        Server_Run_Result run = run_server(root, c.options);
        EXPECT_FALSE(run.timed_out) << c.error;
        EXPECT_EQ(2, run.exit_code) << c.error;
        EXPECT_EQ("[Error] Server configuration error: " + c.error + "\n", run.err);
        EXPECT_EQ(USAGE, run.out);
    }
    expect_no_files_written();
}

TEST_F(ServerStart, ValidConfigurationSaysHelloAndItsPort) {
    // The start-up connects to the database, so a valid configuration needs a real one.
    if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    Db_Test_Database database;
    ASSERT_TRUE(database.ok()) << database.error();
    const std::string url = database.url();
    struct Case {
        Server_Run_Options options;
        std::string port;
        bool debug_requests = false;
    };
    const Case cases[] = {
        {{.environment = {{"FOBBLES_DATABASE_URL", url}, {"FOBBLES_SERVER_PORT", ""}}}, "3791"},
        {{.arguments = {"--port", "4100"}, .environment = {{"FOBBLES_DATABASE_URL", url}, {"FOBBLES_SERVER_PORT", "4000"}}},
         "4100"},
        {{.arguments = {"--database-url", url, "--node-id", "node-1", "--node-advertise", "localhost:3792"}}, "3791"},
        {{.arguments = {"--debug-requests"}, .environment = {{"FOBBLES_DATABASE_URL", url}, {"FOBBLES_DEBUG_REQUESTS", "0"}}},
         "3791", true},
    };
    const std::string debug_warning =
        "[Warning] [Network] Debug requests are on: any logged-in player may reset the world and its database.\n";
    for (const Case& c : cases) {
        // The server runs until it is told to stop. It is stopped once its start-up is complete: a stop
        // that arrives during the database's migrations abandons them with an error line of its own.
        std::string listening = "[Info] [Network] Listening for clients on UDP port " + c.port + ".\n";
        Server_Process server(root, c.options);
        EXPECT_TRUE(server.wait_for_output(listening, std::chrono::seconds(30)));
        EXPECT_TRUE(server.wait_for_output(SERVER_READY_TEXT, std::chrono::seconds(60))) << server.out() << server.err();
        // The start-up writes it before the client host starts; waited for, so the stop cannot overtake it.
        if (c.debug_requests) {
            EXPECT_TRUE(server.wait_for_output(debug_warning, std::chrono::seconds(30)));
        }
        server.send_signal(SIGINT);
        Server_Run_Result run = server.wait(std::chrono::seconds(60));
        EXPECT_FALSE(run.timed_out);
        EXPECT_EQ(0, run.exit_code);
        // Hello first; the listening line once the port is bound, before the start-up is complete.
        EXPECT_TRUE(run.out.starts_with("[Info] Hello, server\n")) << run.out;
        const std::size_t listening_at = run.out.find(listening);
        EXPECT_NE(std::string::npos, listening_at) << run.out;
        EXPECT_LT(listening_at, run.out.find(SERVER_READY_TEXT)) << run.out;
        EXPECT_EQ("", run.err);
        // Only when on, and once.
        const std::size_t warning_at = run.out.find(debug_warning);
        EXPECT_EQ(c.debug_requests, warning_at != std::string::npos) << run.out;
        if (warning_at != std::string::npos) {
            EXPECT_EQ(std::string::npos, run.out.find(debug_warning, warning_at + 1)) << run.out;
        }
    }
    // The log file goes under the game root, never into the working directory.
    EXPECT_TRUE(std::filesystem::is_empty(root.elsewhere()));
}

}  // namespace
