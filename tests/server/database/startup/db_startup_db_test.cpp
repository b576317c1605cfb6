/*
 * Runs the server's database start-up and shutdown through the functions the server calls. They
 * work on the global main_db_backend: connect and migrate, replay the write journal, load the type
 * caches, prime the id counters, start the pipeline, and at the end drain and disconnect. The
 * replay must come before the counters are primed, and the drain before the disconnect. An
 * unreachable database makes the connect function return false, whereas a failed migration ends
 * the process.
 */
#include "definitions/logger.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/startup/db_startup.h"
#include "targets/server/database/rows/db_startup_caches.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"
#include "engine/paths.h"
#include "engine/platform/durable_log.h"
#include "targets/server/database/connection/db_write_journal.h"

#include <gtest/gtest.h>

namespace {

class DbStartupTest : public Fresh_Database_Test {
protected:
    // The start-up's own disconnect: it also forgets that a connection was made, which a later test of an
    // unreachable database in this process would otherwise see.
    void TearDown() override {
        // The start-and-stop test has already disconnected when it gets here, so this call must
        // accept a backend without a connection.
        server_database_disconnect();
        Fresh_Database_Test::TearDown();
    }
};

TEST_F(DbStartupTest, StartsUpAndShutsDownOnTheMainBackEnd) {
    Log_Capture capture(NORMAL);
    ASSERT_TRUE(server_database_connect_and_migrate(database().url()));
    ASSERT_TRUE(db_load_startup_caches(main_db_backend).ok);
    Server_Runtime_State state;
    ASSERT_TRUE(server_database_initialize_ids(state));
    // The pipeline starts last: the migrations, caches and id counters before it use ordinary
    // calls that wait for their results.
    ASSERT_TRUE(server_database_start_pipeline());
    server_database_log_ready();
    EXPECT_TRUE(main_db_backend.pipeline_active);
    EXPECT_TRUE(capture.contains("[Info] [Database] Database migrations: applied 14 (schema now at version 14).\n"));
    EXPECT_EQ(capture.lines().back(),
              "[Info] [Database] Database async persistence ready: one main-thread nonblocking pipeline connection.\n");

    capture.clear();
    // The drain completes the queued writes while the connection still exists; the final log line
    // relies on this order.
    server_database_shutdown_drain();
    server_database_disconnect();
    EXPECT_EQ(main_db_backend.conn, nullptr);
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline shutdown drain complete"));
    EXPECT_EQ(capture.lines().back(), "[Info] [Database] Shutdown: database disconnected after persistence drain.\n");
}

// A connection never made is not reported closed.
TEST(DbStartup, UnreachableDatabaseStopsTheStartUpAndTheShutdownSaysNothingOfADisconnect) {
    Log_Capture capture(NORMAL);
    // A host that begins with a slash is a socket directory to libpq. This one does not exist, so
    // the attempt fails without any network access.
    EXPECT_FALSE(server_database_connect_and_migrate("postgresql:///postgres?host=/nonexistent-fobbles-dir&port=1"));
    // Shutdown also runs after a failed start, so both calls have to cope with a connection that
    // was never made.
    server_database_shutdown_drain();
    server_database_disconnect();
    EXPECT_TRUE(capture.contains("[Error] [Database] Connection to database failed: "));
    EXPECT_FALSE(capture.contains("disconnected")) << capture.text();
}

TEST_F(DbStartupTest, FailedMigrationEndsTheProcessWithExitCodeOne) {
    // The child is forked from this process, so it works on this test's database.
    GTEST_FLAG_SET(death_test_style, "fast");
    // Migration 1 fails on this table because its seed row needs columns that are missing here.
    ASSERT_EQ(database().exec("CREATE TABLE users (id bigint PRIMARY KEY, username text UNIQUE)"), "");
    std::string url = database().url();
    // The exit happens in the child, so the test process carries on and its own main_db_backend
    // stays unconnected. The pattern is a regular expression matched against the child's standard
    // error, which is why the logger is installed there and the brackets are escaped.
    EXPECT_EXIT(
        {
            install_project_logger();
            server_database_connect_and_migrate(url);
        },
        ::testing::ExitedWithCode(1),
        "\\[Error\\] \\[Database\\] Database migration failed: migration 1 failed: migrate.v1 failed: ERROR:  column "
        "\"password\" of relation \"users\" does not exist");
    // The parent looks at the same database: the version table exists, but the failed migration
    // recorded nothing in it.
    EXPECT_EQ(database().query_value("SELECT count(*) FROM schema_migrations"), "0");
}

// A run that crashed during an outage left rows only in its journal: the start-up stores them before the id
// counters are primed, so no id the journal holds is handed to another object.
TEST_F(DbStartupTest, TheJournalOfACrashedRunIsReplayedBeforeTheIdsArePrimedAboveItsIds) {
    Scoped_Game_Root root;
    ASSERT_TRUE(server_database_connect_and_migrate(database().url()));
    // The journalled statements look up their type ids by name, and the migrations leave the type
    // tables empty, so these names must exist before the replay.
    ASSERT_EQ("", database().exec("INSERT INTO block_types (name) VALUES ('JournalTestBlock') ON CONFLICT DO NOTHING;"
                                  "INSERT INTO entity_types (name) VALUES ('JournalTestCreature') ON CONFLICT DO NOTHING"));
    struct Row {
        const char* table;
        s64 id;
        const char* sql;
    };
    // The two ids differ, so a counter primed from the wrong table would be noticed.
    const Row rows[] = {
        {"blocks", 9000,
         "INSERT INTO blocks (id, block_type, x, y, health, state, build_progress) VALUES "
         "(9000, (SELECT id FROM block_types WHERE name = 'JournalTestBlock'), 1, 2, 10, 0, 0)"},
        {"entities", 7000,
         "INSERT INTO entities (id, entity_type, x, y, health) VALUES "
         "(7000, (SELECT id FROM entity_types WHERE name = 'JournalTestCreature'), 1, 2, 10)"},
    };
    std::string writes;
    for (const Row& row : rows) {
        DbStatementCopy statement;
        statement.sql = row.sql;
        // Each call appends to the same buffer, so both writes end up in one frame, as the "1
        // frames, 2 writes" in the log shows.
        db_journal_encode_write(writes, "create", row.table, row.id, false, statement);
    }
    DbJournalIdentity identity;
    // The identity is read from the connected database, so the journal's header belongs to the
    // database it is replayed into.
    ASSERT_TRUE(db_read_journal_identity(main_db_backend, identity).ok);
    {
        // The inner scope ends the life of this log before the replay opens the same path.
        Durable_Log left;
        std::string error;
        ASSERT_TRUE(left.open_empty(game_path(DB_WRITE_JOURNAL_PATH), db_journal_encode_header(identity), error)) << error;
        left.append(db_journal_encode_frame(3, 2, writes), 3);
    }

    Log_Capture capture(NORMAL);
    ASSERT_TRUE(server_database_replay_write_journal(DB_WRITE_JOURNAL_DEFAULT_MAX_BYTES));
    EXPECT_TRUE(capture.contains("[Info] [Database] db write journal replayed: 1 frames, 2 writes (0 found stored already)\n"))
        << capture.text();
    ASSERT_TRUE(db_load_startup_caches(main_db_backend).ok);
    Server_Runtime_State state;
    ASSERT_TRUE(server_database_initialize_ids(state));
    // The rows came from the journal alone, so 9000 + 1 and 7000 + 1 prove that the replay ran
    // before the counters were primed.
    EXPECT_EQ(9001u, state.next_block_id.next.load());
    EXPECT_EQ(7001u, state.next_entity_id.next.load());
    // The journal was emptied for this run's writes: a second start replays nothing.
    capture.clear();
    // The replay leaves the journal open for new writes, so it is closed before a second start
    // opens it again.
    db_write_journal_close(main_db_backend);
    ASSERT_TRUE(server_database_replay_write_journal(DB_WRITE_JOURNAL_DEFAULT_MAX_BYTES));
    EXPECT_FALSE(capture.contains("replayed")) << capture.text();
}

}  // namespace
