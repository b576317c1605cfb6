#include "game/object/default_objects.h"
#include "game/object/kinds.h"
#include "tests/support/db_test_database.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/udp_port.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::Contains;

const std::string READY_TEXT = SERVER_READY_TEXT;
const std::string DISCONNECTED_LINE = "[Info] [Database] Shutdown: database disconnected after persistence drain.";
const std::string FLUSHING_LINE = "[Info] Shutdown: flushing dirty persistent state.";
const std::string UNREACHABLE_URL = "postgresql:///postgres?host=/nonexistent-fobbles-dir&port=1";

// Runs of the real server binary, each from a temporary game root of its own on a free port. Lines
// logged after the log file opens are checked in that file: the console echo of the last ones is not
// waited for when the process ends.
class DatabaseStartUp : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    static Server_Run_Options options(const std::string& database_url) {
        Bound_Udp_Port free_port;
        return {.environment = {{"FOBBLES_DATABASE_URL", database_url}, {"FOBBLES_SERVER_PORT", free_port.port_text()}}};
    }

    // Starts the server, waits until its start-up is complete and stops it.
    static Server_Run_Result start_and_stop(const Temporary_Game_Root& root, const std::string& database_url) {
        Server_Process server(root, options(database_url));
        bool ready = server.wait_for_output(READY_TEXT, 60s);
        server.send_signal(SIGINT);
        Server_Run_Result result = server.wait(60s);
        EXPECT_TRUE(ready) << result.out << result.err;
        return result;
    }

    static bool has_line_containing(const std::vector<std::string>& lines, const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    }
};

TEST_F(DatabaseStartUp, AFreshDatabaseGetsTheSchemaAndASecondStartAppliesNothing) {
    Db_Test_Database database;
    ASSERT_TRUE(database.ok()) << database.error();

    Temporary_Game_Root first_root{FOBBLES_SERVER_BINARY};
    Server_Run_Result first = start_and_stop(first_root, database.url());
    EXPECT_FALSE(first.timed_out);
    EXPECT_EQ(0, first.exit_code);
    EXPECT_EQ("", first.err);
    std::vector<std::string> log = log_lines_of(first_root);
    std::string applied;
    for (const std::string& line : log) {
        if (line.starts_with("[Info] [Database] Applied migration ")) applied += line.substr(36) + " ";
    }
    EXPECT_EQ("1. 2. 3. 4. 5. 6. 7. 8. 9. 10. 11. 12. 13. 14. ", applied);
    EXPECT_THAT(log, Contains("[Info] [Database] Database migrations: applied 14 (schema now at version 14)."));
    EXPECT_THAT(log, Contains("[Info] [Database] " + READY_TEXT));
    EXPECT_THAT(log, Contains(FLUSHING_LINE));
    EXPECT_THAT(log, Contains(DISCONNECTED_LINE));
    EXPECT_FALSE(has_line_containing(log, "[Error]"));

    EXPECT_EQ("1,2,3,4,5,6,7,8,9,10,11,12,13,14",
              database.query_value("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"));
    // One clock row, seeded at 6:00 of the first day and written back at shutdown after the run's frames
    // moved it on by their clamped steps.
    EXPECT_EQ("1:true", database.query_value("SELECT string_agg(id || ':' || (elapsed_game_seconds BETWEEN 21600 AND "
                                             "21600 + 60 * 60), ',') FROM world_clock"));
    // The start-up seeded the kind registries.
    EXPECT_EQ("Cow,Fobble,Pig", database.query_value("SELECT string_agg(name, ',' ORDER BY id) FROM entity_types"));
    EXPECT_EQ("16", database.query_value("SELECT count(*) FROM task_types"));

    Temporary_Game_Root second_root{FOBBLES_SERVER_BINARY};
    Server_Run_Result second = start_and_stop(second_root, database.url());
    EXPECT_FALSE(second.timed_out);
    EXPECT_EQ(0, second.exit_code);
    EXPECT_EQ("", second.err);
    log = log_lines_of(second_root);
    EXPECT_FALSE(has_line_containing(log, "Applied migration"));
    EXPECT_THAT(log, Contains("[Info] [Database] Database schema up to date (version 14)."));
    EXPECT_THAT(log, Contains("[Info] [Database] " + READY_TEXT));
    EXPECT_EQ("14", database.query_value("SELECT count(*) FROM schema_migrations"));
    EXPECT_EQ("3", database.query_value("SELECT count(*) FROM entity_types"));
}

// The default-object files of every concrete kind, in the order start-up registers them.
std::vector<std::string> expected_cdo_files() {
    std::vector<std::string> names;
    auto add = [&]<class Kind>() { names.emplace_back(cdo_file_name<Kind>()); };
    for_each_type(Block_Kinds{}, add);
    for_each_type(Item_Kinds{}, add);
    for_each_type(Entity_Kinds{}, add);
    for_each_type(Order_Kinds{}, add);
    for_each_type(Task_Kinds{}, add);
    return names;
}

std::map<std::string, fs::file_time_type> cdo_files(const Temporary_Game_Root& root) {
    std::map<std::string, fs::file_time_type> files;
    fs::path folder = root.root() / "data" / "CDO";
    if (!fs::exists(folder)) return files;
    for (const auto& entry : fs::directory_iterator(folder)) {
        files["data/CDO/" + entry.path().filename().string()] = entry.last_write_time();
    }
    return files;
}

TEST_F(DatabaseStartUp, AnEmptyDataFolderGetsEveryDefaultObjectFileOnceAndASecondStartWritesNothing) {
    Db_Test_Database database;
    ASSERT_TRUE(database.ok()) << database.error();
    const std::vector<std::string> expected = expected_cdo_files();
    ASSERT_EQ(41u, expected.size());

    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
    Server_Run_Result first = start_and_stop(root, database.url());
    EXPECT_EQ(0, first.exit_code);
    EXPECT_EQ("", first.err);
    std::vector<std::string> written;
    const std::string missing = "[Warning] [Content] Missing CDO ";
    for (const std::string& line : log_lines_of(root)) {
        if (line.starts_with(missing)) written.push_back(line.substr(missing.size(), line.find(',') - missing.size()));
    }
    EXPECT_EQ(expected, written);
    std::map<std::string, fs::file_time_type> files = cdo_files(root);
    ASSERT_EQ(41u, files.size());
    for (const std::string& name : expected) EXPECT_TRUE(files.count(name)) << name;

    fs::remove_all(root.root() / "logs");
    Server_Run_Result second = start_and_stop(root, database.url());
    EXPECT_EQ(0, second.exit_code);
    EXPECT_FALSE(has_line_containing(log_lines_of(root), "CDO"));
    EXPECT_EQ(files, cdo_files(root));
}

TEST_F(DatabaseStartUp, AMigrationThatCannotApplyEndsTheProcessWithExitCodeOne) {
    Db_Test_Database database;
    ASSERT_TRUE(database.ok()) << database.error();
    // A `users` table of another shape: migration 1 keeps it and then fails on its missing columns.
    ASSERT_EQ("", database.exec("CREATE TABLE users (id bigint PRIMARY KEY, username text UNIQUE)"));

    // The server ends on its own, without being signalled.
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
    Server_Run_Result run = run_server(root, options(database.url()));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(0, run.signal);
    EXPECT_EQ(1, run.exit_code);

    // The line reached the log file before the process ended, and the shutdown never ran.
    std::vector<std::string> log = log_lines_of(root);
    const std::string failure = "[Error] [Database] Database migration failed: migration 1 failed: "
                                "migrate.v1 failed: ERROR:  column \"password\" of relation \"users\" does not exist";
    EXPECT_TRUE(has_line_containing(log, failure)) << run.out << run.err;
    EXPECT_TRUE(has_line_containing(log, ". Shutting down."));
    EXPECT_FALSE(has_line_containing(log, "Shutdown:"));
    EXPECT_FALSE(has_line_containing(log, "heartbeat"));
    EXPECT_EQ("0", database.query_value("SELECT count(*) FROM schema_migrations"));
}

TEST_F(DatabaseStartUp, AnUnreachableDatabaseRunsNoFrameAndExitsOne) {
    // The server ends on its own: no frame loop runs to keep it alive. The failed start-up is exit code 1,
    // and the reason is on the console as well as in the file.
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
    Server_Run_Result run = run_server(root, options(UNREACHABLE_URL));
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(0, run.signal);
    EXPECT_EQ(1, run.exit_code);
    EXPECT_THAT(run.err, testing::HasSubstr("[Error] [Database] Connection to database failed: "));

    std::vector<std::string> log = log_lines_of(root);
    ASSERT_GE(log.size(), 2u);
    EXPECT_TRUE(has_line_containing(log, "[Error] [Database] Connection to database failed: "));
    // The shutdown ran without a connection to flush through or to close, and says nothing of one.
    EXPECT_THAT(log.back(), testing::StartsWith("=== server log closed at "));
    for (const std::string& text :
         {std::string("heartbeat"), std::string("metrics avg:"), FLUSHING_LINE, READY_TEXT, DISCONNECTED_LINE}) {
        EXPECT_FALSE(has_line_containing(log, text)) << text;
    }
}

// A database belongs to one server: a second one started on it stops before writing anything, says why and
// who holds it (the first server names its session with its host and process id), and exits 1; the first
// runs on and stops cleanly.
TEST_F(DatabaseStartUp, ASecondServerOnTheSameDatabaseExitsOneAndTheFirstRunsOn) {
    Server_Run first;
    ASSERT_NO_FATAL_FAILURE(first.start());
    ASSERT_TRUE(first.wait_for_ready()) << first.process->out() << first.process->err();
    const std::string migrations = first.database.query_value("SELECT count(*) FROM schema_migrations");

    Temporary_Game_Root second_root{FOBBLES_SERVER_BINARY};
    Server_Run_Result second = run_server(second_root, options(first.database.url()));
    EXPECT_FALSE(second.timed_out);
    EXPECT_EQ(0, second.signal);
    EXPECT_EQ(1, second.exit_code);
    const std::string refusal = "[Error] [Database] Cannot start: the database is in use by another server (database process ";
    const std::string holder = ", application \"fobbles server on ";
    const std::string holder_pid = " pid " + std::to_string(first.process->pid()) + "\").";
    EXPECT_THAT(second.err, testing::HasSubstr(refusal)) << second.out;
    EXPECT_THAT(second.err, testing::HasSubstr(holder)) << second.err;
    EXPECT_THAT(second.err, testing::HasSubstr(holder_pid)) << second.err;
    std::vector<std::string> log = log_lines_of(second_root);
    EXPECT_TRUE(has_line_containing(log, refusal));
    for (const std::string& text : {std::string("migration"), std::string("heartbeat"), READY_TEXT, FLUSHING_LINE}) {
        EXPECT_FALSE(has_line_containing(log, text)) << text;
    }
    EXPECT_EQ(migrations, first.database.query_value("SELECT count(*) FROM schema_migrations"));

    // The first server still runs its frames (a heartbeat after everything it had written so far) and
    // stores everything at its stop.
    for (int i = 0; i < 5; ++i) first.process->pump(std::chrono::milliseconds(20));
    ASSERT_TRUE(first.wait_for_heartbeats(first.heartbeats_logged() + 1)) << first.process->out();
    Server_Run_Result stopped = first.stop();
    EXPECT_FALSE(stopped.timed_out);
    EXPECT_EQ(0, stopped.exit_code) << stopped.err;
    EXPECT_EQ("", stopped.err);
}

}  // namespace
