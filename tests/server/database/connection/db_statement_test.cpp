/*
 * Checks the statement helpers of the database connection with no server behind them: hex
 * previews, parameter checks, the begin and finish log lines, result checks, and the backend
 * record's resets and pipeline calls when there is no connection. A statement is logged in two
 * steps: db_log_begin writes the SQL line and returns a start time, which db_log_finish takes to
 * print the elapsed milliseconds. The log tests read those lines through a capture, from stdout or
 * from the log file. The file and console log levels are globals, so a test that changes them sets
 * both back to debug before it ends.
 */
#include "definitions/logger.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "engine/log_file.h"
#include "engine/log_ring.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "tests/support/console_capture.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>
#include <gmock/gmock.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// The limit counts bytes, not printed characters, and the " ..." mark appears only when bytes are
// left out: 64 bytes at a limit of 64 print in full, while 65 bytes print 64 groups and the mark.
TEST(DbHexPreview, PrintsLowerCaseGroupsAndMarksTheCut) {
    struct Case {
        std::string bytes;
        s64 max;
        std::string expected;
    };
    std::string sixty_five(65, '\x7f');
    std::string sixty_four_groups;
    for (int i = 0; i < 64; ++i) sixty_four_groups += (i ? " 7f" : "7f");
    // The zero byte case passes its length of 3, because a std::string built from the bare literal
    // would end at the first zero byte and come out empty.
    const Case cases[] = {
        {"", 64, ""},
        {std::string("\x00\xab\x10", 3), 64, "00 ab 10"},
        {sixty_five, 64, sixty_four_groups + " ..."},
        {std::string(64, '\x7f'), 64, sixty_four_groups},
        {"\x01\x02", 1, "01 ..."},
    };
    for (const Case& c : cases) EXPECT_EQ(db_hex_preview(c.bytes, c.max), c.expected) << c.expected;
}

TEST(DbAssertParamsValid, AcceptsWellFormedSets) {
    // Eight bytes is the length demanded of a binary parameter that has content; in network byte
    // order these spell 42.
    const char eight[8] = {0, 0, 0, 0, 0, 0, 0, 42};
    // The four sets read down the columns: an eight-byte binary value, a four-byte text, a null
    // with length 0, and an empty binary value. The last shows that the eight-byte rule lets a
    // length of 0 through.
    const char* values[] = {eight, "abcd", nullptr, ""};
    const int lengths[] = {8, 4, 0, 0};
    const int formats[] = {1, 0, 0, 1};
    // The check returns nothing and ends the process on a broken rule, so reaching the next line
    // is the whole proof.
    db_assert_params_valid("ok", 4, values, lengths, formats);
    SUCCEED();
}

TEST(DbAssertParamsValidDeathTest, StopsOnEveryBrokenRule) {
    // The threadsafe style runs the test binary afresh for the child process instead of going on
    // from a bare fork, which matters when other threads may be running.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    struct Case {
        const char* value;
        int length;
        int format;
        const char* message;
    };
    // Each message is matched as a regular expression against the child's stderr, hence the
    // escaped parentheses in the last one.
    const Case cases[] = {
        {"x", -1, 0, "blocks param 0 has negative length -1"},
        {nullptr, 3, 0, "blocks param 0 has length 3 but null value"},
        {"abcd", 4, 1, "blocks binary param 0 length 4 != size_of\\(s64\\)"},
    };
    for (const Case& c : cases) {
        const char* values[] = {c.value};
        const int lengths[] = {c.length};
        const int formats[] = {c.format};
        EXPECT_DEATH(
            {
                install_project_logger();
                db_assert_params_valid("blocks", 1, values, lengths, formats);
            },
            c.message);
    }
}

// A row count of -1 means the rows were not counted and leaves out the rows= field; 0 is a real
// count and is printed. Empty params end the line right after "ms", with no trailing space.
TEST(DbStatementLog, FinishLinesCarryRowsOnlyWhenCounted) {
    struct Case {
        s32 rows;
        std::string params;
        std::string expected_prefix;
        std::string expected_suffix;
    };
    const Case cases[] = {
        {0, "", "[Info] [Database] read.blocks ok rows=0 ", "ms\n"},
        {3, "id=7", "[Info] [Database] read.blocks ok rows=3 ", "ms id=7\n"},
        {-1, "", "[Info] [Database] read.blocks ok ", "ms\n"},
        {-1, "id=7", "[Info] [Database] read.blocks ok ", "ms id=7\n"},
    };
    for (const Case& c : cases) {
        // Called before the capture exists, so the begin line is not captured and exactly one
        // line, the finish line, is expected below.
        const f64 start = db_log_begin("read", "blocks", "SELECT 1", c.params);
        Log_Capture capture(VERY_VERBOSE);
        db_log_finish("read", "blocks", start, c.rows, c.params);
        std::vector<std::string> lines = capture.lines();
        ASSERT_EQ(lines.size(), 1u);
        const std::string& line = lines[0];
        // Searching backwards from position 0 can only match at the start, so this is a
        // starts-with check.
        EXPECT_EQ(line.rfind(c.expected_prefix, 0), 0u) << line;
        EXPECT_EQ(line.substr(line.size() - c.expected_suffix.size()), c.expected_suffix) << line;
        // Exactly three digits after the point in the elapsed milliseconds.
        std::size_t ms = line.find("ms");
        // For "1.234ms" the point stands four characters before the "m". This relies on no earlier
        // "ms" in the line, so a table name or prefix containing it would break the check.
        EXPECT_EQ(line[ms - 4], '.') << line;
    }
}

TEST(DbStatementLog, BeginLineOnlyAtVeryVerboseAndShortForBlockUpserts) {
    {
        Log_Capture capture(VERBOSE);
        db_log_begin("upsert", "tasks", "INSERT INTO tasks", "id=1");
        EXPECT_TRUE(capture.lines().empty());
    }
    Log_Capture capture(VERY_VERBOSE);
    db_log_begin("upsert", "tasks", "INSERT INTO tasks", "id=1");
    db_log_begin("upsert", "tasks", "INSERT INTO tasks", "");
    db_log_begin("upsert", "blocks", "INSERT INTO blocks", "id=2");
    db_log_begin("upsert", "blocks", "INSERT INTO blocks", "");
    // A block upsert logs only the length of its SQL: "INSERT INTO blocks" has 18 characters.
    // Empty params drop the params= field for either table.
    std::vector<std::string> expected = {
        "[Info] [Database] upsert.tasks sql=\"INSERT INTO tasks\" params=id=1\n",
        "[Info] [Database] upsert.tasks sql=\"INSERT INTO tasks\"\n",
        "[Info] [Database] upsert.blocks sql_len=18 params=id=2\n",
        "[Info] [Database] upsert.blocks sql_len=18\n",
    };
    EXPECT_EQ(capture.lines(), expected);
}

// Both trace lines of a statement are debug lines: below the debug level of every destination nothing
// of them is written or even prepared, and either destination at debug brings both back.
TEST(DbStatementLog, TraceLinesAreKeptOnlyAtTheDebugLevel) {
    using L = Log_Output_Level;
    struct Case {
        L file;
        L console;
        bool wanted;
        std::size_t console_lines;  // no log file is open: only the console can show them
    };
    // The last case tells the two questions apart: the file level alone makes the trace wanted,
    // yet the console, still at verbose, shows nothing.
    const Case cases[] = {
        {L::VERBOSE, L::VERBOSE, false, 0},
        {L::INFO, L::ERROR, false, 0},
        {L::VERBOSE, L::DEBUG, true, 2},
        {L::DEBUG, L::VERBOSE, true, 0},
    };
    install_project_logger();
    for (const Case& c : cases) {
        log_file_level = c.file;
        log_console_level = c.console;
        EXPECT_EQ(c.wanted, db_statement_trace_wanted()) << log_output_level_name(c.file) << "/" << log_output_level_name(c.console);
        testing::internal::CaptureStdout();
        // The inner call runs first, as an argument, so the begin line precedes the finish line;
        // together they make the two console lines expected at debug.
        db_log_finish("upsert", "tasks", db_log_begin("upsert", "tasks", "INSERT INTO tasks", "id=1"), 1, "id=1");
        const std::string out = testing::internal::GetCapturedStdout();
        EXPECT_EQ(c.console_lines, static_cast<std::size_t>(std::count(out.begin(), out.end(), '\n'))) << out;
    }
    log_file_level = L::DEBUG;
    log_console_level = L::DEBUG;
}

namespace {

// The lines of a text, without their newlines.
std::vector<std::string> text_lines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // A final newline adds no empty entry: "a\nb\n" gives two lines, just as "a\nb" does.
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

// Waits until the log worker has taken every queued line (a minute at most).
bool log_ring_drained() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (std::chrono::steady_clock::now() < deadline) {
        {
            // The inner scope releases the mutex before the sleep, so the ring is not locked while
            // this thread waits.
            std::lock_guard lock(log_ring_transport.ring.mutex);
            if (log_ring_transport.ring.entry_count == 0) return true;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return false;
}

}  // namespace

// The statement lines of many row writes with the log file open, as the server writes them: at debug every
// one reaches the file and the console word for word and in the order logged, over more lines than the
// log ring holds at once; at info neither destination shows one.
TEST(DbStatementLog, StatementLinesReachTheFileAndTheConsoleWordForWord) {
    using L = Log_Output_Level;
    constexpr int ROUNDS = 3;
    constexpr int ROWS_PER_ROUND = 1000;  // two lines each: the three rounds pass the ring's capacity
    const std::string sql_prefix = "[Info] [Database] upsert.entities sql=\"INSERT INTO entities(id, entity_type, owner_id, x, y, "
                                   "health, data, deleted) VALUES ($1, $2, $3, $4, $5, $6, $7, false) ON CONFLICT (id) DO UPDATE "
                                   "SET entity_type = EXCLUDED.entity_type, owner_id = EXCLUDED.owner_id, x = EXCLUDED.x, y = "
                                   "EXCLUDED.y, health = EXCLUDED.health, data = EXCLUDED.data, deleted = false\" params=id=";
    const std::regex finish("\\[Info\\] \\[Database\\] upsert\\.entities ok rows=1 [0-9]+\\.[0-9]+ms");
    struct Case {
        const char* name;
        L level;
        bool shown;
    };
    const Case cases[] = {{"debug", L::DEBUG, true}, {"info", L::INFO, false}};
    install_project_logger();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped_Game_Root root;
        log_file_level = c.level;
        log_console_level = c.level;
        // An ASSERT that fails inside the lambda returns only from the lambda, so the test itself
        // carries on to the level reset and the checks below.
        Console console = capture_console([&] {
            ASSERT_TRUE(log_file_open("server"));
            for (int round = 0; round < ROUNDS; round++) {
                for (int row = 0; row < ROWS_PER_ROUND; row++) {
                    // Ids run on across the rounds, from 1 to 3000 (round 2, row 999), so a lost,
                    // doubled or swapped line shows up as a wrong id.
                    const int id = round * ROWS_PER_ROUND + row + 1;
                    const std::string params = "id=" + std::to_string(id) + " type=Cow p=(1.5, -2)";
                    db_log_finish("upsert", "entities", db_log_begin("upsert", "entities", DB_UPSERT_ENTITY_SQL, params), 1, "");
                    context().temporary_storage.reset();
                }
                // Waiting here keeps the backlog to one round's 2000 lines at most.
                ASSERT_TRUE(log_ring_drained());
            }
            log_file_close(true);
        });
        // Reset before the first ASSERT of the test body, since a failing one returns at once and
        // would leave the changed levels to later tests.
        log_file_level = L::DEBUG;
        log_console_level = L::DEBUG;

        std::vector<std::string> file_lines;
        for (const auto& entry : std::filesystem::directory_iterator(root.path() / "logs")) {
            std::ifstream in(entry.path(), std::ios::binary);
            std::stringstream text;
            text << in.rdbuf();
            // Lines starting with "===" are not statement lines and would upset the count and the
            // pairing below.
            for (const std::string& line : text_lines(text.str()))
                if (line.rfind("===", 0) != 0) file_lines.push_back(line);
        }
        const std::vector<std::string> console_lines = text_lines(console.out);
        EXPECT_EQ("", console.err);
        if (!c.shown) {
            // The streamed front() is evaluated only when the check fails, that is when there is a
            // first line to show.
            EXPECT_TRUE(file_lines.empty()) << file_lines.front();
            EXPECT_TRUE(console_lines.empty()) << console_lines.front();
            continue;
        }
        const std::vector<std::string>* destinations[] = {&file_lines, &console_lines};
        for (const std::vector<std::string>* lines : destinations) {
            ASSERT_EQ(std::size_t(2 * ROUNDS * ROWS_PER_ROUND), lines->size());
            for (int id = 1; id <= ROUNDS * ROWS_PER_ROUND; id++) {
                // Each id owns two neighbouring lines: id 3 has its begin line at index 4 and its
                // finish line at index 5.
                const std::string& begin = (*lines)[std::size_t(2 * (id - 1))];
                const std::string& end = (*lines)[std::size_t(2 * (id - 1) + 1)];
                ASSERT_EQ(sql_prefix + std::to_string(id) + " type=Cow p=(1.5, -2)", begin) << id;
                ASSERT_TRUE(std::regex_match(end, finish)) << id << ": " << end;
            }
        }
    }
}

TEST(DbResultOk, NullResultAndStatusNames) {
    Log_Capture capture;
    // A null result counts as a failure whatever status was expected, and the same text goes both
    // into the error field and to the log.
    DbResult result = db_result_ok(nullptr, PGRES_COMMAND_OK, "upsert", "users.camera");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error, "upsert.users.camera failed: no PGresult");
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Error] [Database] upsert.users.camera failed: no PGresult\n"});
    EXPECT_EQ(exec_status_name(PGRES_PIPELINE_ABORTED), "PGRES_PIPELINE_ABORTED");
    // Given by number, so the test builds without a header that declares this enumerator.
    EXPECT_EQ(exec_status_name(ExecStatusType(12)), "PGRES_TUPLES_CHUNK");
    EXPECT_EQ(tprint("%", PGRES_FATAL_ERROR), "PGRES_FATAL_ERROR");
}

TEST(DbDisconnect, NeverConnectedRecordOnlyResetsItsFields) {
    // Every field set here gets a value other than its reset one, so a field that db_disconnect
    // skips shows up below.
    PostgresBackend backend;
    backend.next_batch_id = 7;
    backend.unsynced_statements = 2;
    backend.batch_aborted = true;
    backend.owner_thread_set = true;
    backend.owner_thread = 3;
    backend.pending_results.resize(4);
    backend.next_pending_index = 2;
    backend.dirty_block_ids = {1, 2};
    backend.entity_types.loaded = true;
    backend.entity_types.name_to_id["Cow"] = 1;
    backend.caches_loaded = true;
    db_disconnect(backend);
    EXPECT_EQ(backend.conn, nullptr);
    // The batch counter is the exception: it survives the disconnect, so numbering goes on from 7
    // rather than starting over.
    EXPECT_EQ(backend.next_batch_id, 7);
    EXPECT_EQ(backend.unsynced_statements, 0);
    EXPECT_FALSE(backend.batch_aborted);
    EXPECT_FALSE(backend.owner_thread_set);
    EXPECT_EQ(backend.owner_thread, 0u);
    EXPECT_TRUE(backend.pending_results.empty());
    EXPECT_EQ(backend.next_pending_index, 0);
    EXPECT_TRUE(backend.dirty_block_ids.empty());
    // Only the flag is cleared while the map keeps "Cow", so a filled map does not mean the
    // registry is loaded.
    EXPECT_FALSE(backend.entity_types.loaded);
    EXPECT_FALSE(backend.caches_loaded);
    // The registries' contents stay until the caches are reset.
    EXPECT_EQ(backend.entity_types.name_to_id.size(), 1u);
    db_reset_runtime_caches(backend);
    EXPECT_TRUE(backend.entity_types.name_to_id.empty());
}

TEST(DbPipelineStart, RefusesWithoutAConnection) {
    PostgresBackend backend;
    EXPECT_FALSE(db_async_start(backend));
    EXPECT_FALSE(backend.pipeline_active);
    // With the pipeline off, the sync, the drain and the barrier have nothing to do.
    Log_Capture capture;
    // True here means there was nothing to do, not that a pipeline is running; pipeline_active
    // tells that.
    EXPECT_TRUE(db_async_sync_frame(backend));
    EXPECT_TRUE(db_async_drain(backend));
    EXPECT_TRUE(db_sync_barrier_begin(backend, "test"));
    EXPECT_TRUE(capture.lines().empty());
}
