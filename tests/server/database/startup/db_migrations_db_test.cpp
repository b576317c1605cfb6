/*
 * Runs the schema migrations against a live PostgreSQL database and checks which versions are
 * applied, in what order, what is logged, what a failure leaves behind and which rows are seeded
 * or repaired. The fixture connects a backend to the test's own database; a test calls
 * run_migrations on it and then inspects the result with SQL through the database object. The
 * table schema_migrations links successive runs: tests add or delete its rows to change what the
 * next run has to do. Where log lines are compared, the capture is opened after any preparatory
 * run or cleared again, so the run under test is what it holds.
 */
#include "definitions/logger.h"
#include "game/task/default_timetable.h"
#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

class DbMigrationsTest : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        // The base set-up can skip or fail the test, and a fatal assertion there leaves only the
        // base function. Both states are checked before database() is used.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(backend, database().url()).ok);
    }
    void TearDown() override {
        // GoogleTest calls TearDown even after SetUp skipped or failed, so the backend may have no
        // connection here. It is closed before the base class tears down its own part.
        db_disconnect(backend);
        Fresh_Database_Test::TearDown();
    }

    std::string value(const std::string& sql) { return database().query_value(sql); }

    PostgresBackend backend;
};

TEST_F(DbMigrationsTest, EmptyDatabaseGetsEveryMigrationAndTheSeedRows) {
    Log_Capture capture(NORMAL);
    DbResult result = run_migrations(backend);
    ASSERT_TRUE(result.ok) << result.error;
    std::vector<std::string> expected;
    // The number 14 is the count of built-in migrations, and the list is numbered from 1 without
    // gaps. A new migration has to raise it here, in the expectations below and in the other tests
    // that name the schema version.
    for (int version = 1; version <= 14; ++version) {
        expected.push_back("[Info] [Database] Applied migration " + std::to_string(version) + ".\n");
    }
    expected.push_back("[Info] [Database] Database migrations: applied 14 (schema now at version 14).\n");
    EXPECT_EQ(capture.lines(), expected);

    EXPECT_EQ(value("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"),
              "1,2,3,4,5,6,7,8,9,10,11,12,13,14");
    // The bookkeeping table is left out of the count, so 30 is the number of tables the migrations
    // themselves create.
    EXPECT_EQ(value("SELECT count(*) FROM information_schema.tables WHERE table_schema = 'public' AND "
                    "table_name <> 'schema_migrations'"),
              "30");
    // In SQL a NULL operand makes the whole || chain NULL, and string_agg skips NULLs. A seeded
    // account with a NULL in one of these columns would therefore vanish from the text and fail
    // the comparison.
    EXPECT_EQ(value("SELECT string_agg(id || ':' || username || ':' || firstname || ':' || lastname || ':' || "
                    "subscription_id || ':' || colour, ',' ORDER BY id) FROM users"),
              "0:gaia:Gaia:World:0:-1,1:admin:Dev:Admin:1:-1");
    EXPECT_EQ(value("SELECT string_agg(id || ':' || stripe_subscription_id || ':' || status, ',' ORDER BY id) FROM "
                    "subscriptions"),
              "0:gaia:active,1:dev-admin:active");
    EXPECT_EQ(value("SELECT id || ':' || elapsed_game_seconds FROM world_clock"), "1:21600");
    // The migrations leave the type tables empty; their rows are added later by
    // db_load_startup_caches.
    EXPECT_EQ(value("SELECT (SELECT count(*) FROM block_types) + (SELECT count(*) FROM item_types) + "
                    "(SELECT count(*) FROM entity_types) + (SELECT count(*) FROM task_types)"),
              "0");
    // enum_range with a NULL of the type lists every label in declared order, so a reordered enum
    // fails here as well as a missing label.
    EXPECT_EQ(value("SELECT array_to_string(enum_range(NULL::subscription_status), ',')"),
              "incomplete,incomplete_expired,trialing,active,past_due,canceled,unpaid,paused");
    EXPECT_EQ(value("SELECT string_agg(column_name, ',' ORDER BY ordinal_position) FROM information_schema.columns "
                    "WHERE table_name = 'users'"),
              "id,username,password,colour,firstname,lastname,email,subscription_id,created,starting_bundle_issued,"
              "camera_x,camera_y,camera_position_set,timetable");
}

TEST_F(DbMigrationsTest, AnUpToDateDatabaseRunsNothing) {
    ASSERT_TRUE(run_migrations(backend).ok);
    Log_Capture capture(NORMAL);
    ASSERT_TRUE(run_migrations(backend).ok);
    // With nothing to apply there is one summary line and no "Applied migration" line.
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Info] [Database] Database schema up to date (version 14).\n"});

    // A version no built-in migration has is not an error; it is the version reported.
    ASSERT_EQ(database().exec("INSERT INTO schema_migrations (version) VALUES (15)"), "");
    capture.clear();
    ASSERT_TRUE(run_migrations(backend).ok);
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Info] [Database] Database schema up to date (version 15).\n"});
}

// Deleting rows from schema_migrations makes the runner repeat versions whose effects are already
// in the schema, so 6 and 8 to 14 must tolerate being applied over their own results. Version 7
// stays recorded, which shows that a missing lower version is found even when a higher one is
// present.
TEST_F(DbMigrationsTest, GapsAreFilledInListOrderAndDeadAnimalsRepaired) {
    ASSERT_TRUE(run_migrations(backend).ok);
    ASSERT_EQ(database().exec("INSERT INTO entity_types (name) VALUES ('Cow'), ('Pig'), ('Fobble');"
                              "INSERT INTO entities (id, entity_type, owner_id, x, y, health) VALUES "
                              "(1, (SELECT id FROM entity_types WHERE name = 'Cow'), 0, 0, 0, 0),"
                              "(2, (SELECT id FROM entity_types WHERE name = 'Pig'), 0, 0, 0, -3),"
                              "(3, (SELECT id FROM entity_types WHERE name = 'Fobble'), 0, 0, 0, 0),"
                              "(4, (SELECT id FROM entity_types WHERE name = 'Cow'), 0, 0, 0, 7);"
                              "DELETE FROM schema_migrations WHERE version = 6 OR version >= 8;"),
              "");
    Log_Capture capture(NORMAL);
    ASSERT_TRUE(run_migrations(backend).ok);
    std::vector<std::string> expected;
    // Version 6 and the seven versions 8 to 14 make the 8 of the summary line.
    for (int version : {6, 8, 9, 10, 11, 12, 13, 14}) {
        expected.push_back("[Info] [Database] Applied migration " + std::to_string(version) + ".\n");
    }
    expected.push_back("[Info] [Database] Database migrations: applied 8 (schema now at version 14).\n");
    EXPECT_EQ(capture.lines(), expected);
    // Cow 1 with health 0 is set to 100 and pig 2 with -3 to 80. The Fobble with 0 is not
    // repaired, and the living cow keeps its 7.
    EXPECT_EQ(value("SELECT string_agg(id || '=' || health, ',' ORDER BY id) FROM entities"), "1=100,2=80,3=0,4=7");
}

TEST_F(DbMigrationsTest, FailedMigrationRollsBackAndIsAppliedOnceFixed) {
    // A table in the way that migration 1 cannot use: its seed row needs columns this one lacks.
    ASSERT_EQ(database().exec("CREATE TABLE users (id bigint PRIMARY KEY, username text UNIQUE)"), "");
    Log_Capture capture(NORMAL);
    DbResult result = run_migrations(backend);
    EXPECT_FALSE(result.ok);
    // rfind with position 0 compares only the start of the string, because PostgreSQL's message
    // goes on after this text.
    EXPECT_EQ(result.error.rfind("migration 1 failed: migrate.v1 failed: ERROR:  column \"password\" of relation "
                                 "\"users\" does not exist",
                                 0),
              0u)
        << result.error;
    std::vector<std::string> lines = capture.lines();
    // The failure is logged twice: first by the failing statement, then with the whole error that
    // run_migrations returns.
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0].rfind("[Error] [Database] migrate.v1 failed: ERROR:  column \"password\"", 0), 0u) << lines[0];
    EXPECT_EQ(lines[1], "[Error] [Database] " + std::string(log_format_message("%", result.error)) + "\n");
    // Nothing of the migration stayed, not even the tables it created before the failing statement.
    EXPECT_EQ(value("SELECT count(*) FROM schema_migrations"), "0");
    // to_regclass gives NULL for an unknown table instead of raising an error, so the absence can
    // be queried.
    EXPECT_EQ(value("SELECT to_regclass('subscriptions') IS NULL"), "t");

    // Version 1 was not recorded, so once the obstacle is gone the next run starts with it again,
    // on the same connection.
    ASSERT_EQ(database().exec("DROP TABLE users"), "");
    ASSERT_TRUE(run_migrations(backend).ok);
    EXPECT_EQ(value("SELECT max(version) FROM schema_migrations"), "14");
}

// Task 2 names parent 1 before that row exists. The inserts succeed only if the parent reference
// is not checked until COMMIT; an immediate check would refuse the first one. Task type 1 is the
// id of the first row in the still empty task_types.
TEST_F(DbMigrationsTest, ChildTaskMayPrecedeItsParentInOneTransaction) {
    ASSERT_TRUE(run_migrations(backend).ok);
    EXPECT_EQ(database().exec("INSERT INTO task_types (name) VALUES ('WalkTask');"
                              "BEGIN;"
                              "INSERT INTO tasks (id, task_type, owner_id, parent_id, state, location_x, location_y) "
                              "VALUES (2, 1, 0, 1, 0, 0, 0);"
                              "INSERT INTO tasks (id, task_type, owner_id, parent_id, state, location_x, location_y) "
                              "VALUES (1, 1, 0, NULL, 0, 0, 0);"
                              "COMMIT;"),
              "");
    EXPECT_EQ(value("SELECT count(*) FROM tasks"), "2");
}

TEST_F(DbMigrationsTest, BlankMigrationsAreSkipped) {
    // Version 2 holds nothing but whitespace. It is neither counted nor recorded, yet the run goes
    // on to 3, so the summary says 2 applied at version 3.
    const DbMigration migrations[] = {{1, "CREATE TABLE a (id int8);"}, {2, " \n\t\r "}, {3, "CREATE TABLE b (id int8);"}};
    Log_Capture capture(NORMAL);
    ASSERT_TRUE(run_migrations(backend, migrations).ok);
    EXPECT_EQ(capture.lines().back(), "[Info] [Database] Database migrations: applied 2 (schema now at version 3).\n");
    EXPECT_EQ(value("SELECT string_agg(version::text, ',' ORDER BY version) FROM schema_migrations"), "1,3");
}

TEST_F(DbMigrationsTest, TheSeededAccountsGetTheDefaultTimetableUnlessTheyHoldOne) {
    // A database from before the timetable's migration: the admin's timetable was written since (its
    // start-up repair, or the admin's own change), gaia's is still missing.
    ASSERT_TRUE(run_migrations(backend, db_builtin_migrations().first(11)).ok);
    PlayerTimetable admins = make_default_player_timetable();
    // This slot marks the admin's timetable, so that a migration overwriting it with the default
    // would show.
    admins.slots[2] = FOBBLE_TIMETABLE_ACTIVITY::WORK;
    ASSERT_EQ(database().exec("UPDATE users SET timetable = '" + player_timetable_to_json(admins) + "' WHERE id = 1"), "");
    ASSERT_TRUE(run_migrations(backend).ok);

    // A fresh database the same way: both seeded accounts hold the default from the start.
    Db_Test_Database fresh;
    ASSERT_TRUE(fresh.ok()) << fresh.error();
    PostgresBackend fresh_backend;
    ASSERT_TRUE(db_connect(fresh_backend, fresh.url()).ok);
    ASSERT_TRUE(run_migrations(fresh_backend).ok);

    const PlayerTimetable compiled = make_default_player_timetable();
    const struct {
        PostgresBackend* backend;
        const PlayerTimetable* admin;
    } cases[] = {{&backend, &admins}, {&fresh_backend, &compiled}};
    for (const auto& c : cases) {
        Log_Capture capture;
        DbAccountsRead read = db_read_accounts(*c.backend);
        ASSERT_TRUE(read.ok) << read.error;
        // Reading an account without a timetable logs a warning and substitutes the default.
        // Without this check such a substitute could pass for a stored timetable.
        EXPECT_TRUE(capture.matching("[Warning]").empty()) << capture.text();
        ASSERT_EQ(2u, read.accounts.size());
        for (const Account& account : read.accounts) {
            const PlayerTimetable& expected = account.id == 1 ? *c.admin : compiled;
            EXPECT_FALSE(account.timetable_needs_repair) << account.id;
            // The raw bytes are compared, so padding or a pointer member added to PlayerTimetable
            // could make equal timetables differ.
            EXPECT_EQ(0, std::memcmp(&expected, &account.timetable, sizeof expected)) << account.id;
        }
    }
    // TearDown closes the fixture's connection only, so this one is closed here, before its
    // database object goes out of scope.
    db_disconnect(fresh_backend);
}

}  // namespace
