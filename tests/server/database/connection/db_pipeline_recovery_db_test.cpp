// The pipeline's promise that nothing handed to it is lost: rows written in the order their writes were
// made, retries that write current state, bisected commit failures, drains that wait while results keep
// coming, and a connection that is lost and comes back.

#include "definitions/logger.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_server_lock.h"
#include "targets/server/database/startup/db_startup.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/held_writes.h"
#include "tests/support/log_capture.h"
#include "tests/support/private_cluster.h"
#include "tests/support/silent_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

constexpr const char* TABLES =
    "CREATE TABLE widgets (id int8 PRIMARY KEY, value text NOT NULL CHECK (value <> 'poison'));"
    "CREATE TABLE orders (id int8 PRIMARY KEY, volume int8 NOT NULL);"
    "CREATE TABLE users (id int8 PRIMARY KEY, name text NOT NULL, camera_x float8, timetable text);"
    "CREATE TABLE item_stacks (id int8 PRIMARY KEY, count int8);"
    "CREATE TABLE item_slots (stack_id int8 PRIMARY KEY, x int8);"
    "CREATE TABLE entities (id int8 PRIMARY KEY, health int8 NOT NULL CHECK (health >= 0));"
    "CREATE TABLE blocks (id int8 PRIMARY KEY, deleted boolean NOT NULL);"
    "CREATE TABLE parent (id int8 PRIMARY KEY);"
    "CREATE TABLE child (id int8 PRIMARY KEY, parent_id int8 REFERENCES parent (id) DEFERRABLE INITIALLY DEFERRED);";

struct Write {
    std::string sql;
    const char* operation;
    const char* table;
    s64 row_id;
};

// The main back end over a database of the test's own (or over a private cluster), in pipeline mode.
class Pipeline_Recovery_Test : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        open(database().url());
    }

    void open(const std::string& url) {
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(backend, url).ok);
        ASSERT_TRUE(db_exec_ddl(backend, TABLES));
        ASSERT_TRUE(db_async_start(backend));
    }

    void TearDown() override {
        backend.drain_time_limit_seconds = 0.5;
        db_disconnect(backend);
        backend.drain_time_limit_seconds = 10.0;
        backend.reconnect_attempt_limit_seconds = 30.0;
        reset_server_persistence_state();
        Fresh_Database_Test::TearDown();
    }

    bool queue(const Write& write, bool tombstone = false) {
        return db_async_send_params(backend, write.operation, write.table, write.row_id, write.sql, 0, nullptr, nullptr,
                                    nullptr, nullptr, 0, PGRES_COMMAND_OK, tombstone);
    }
    // A statement that fails, so that its batch rolls back.
    bool queue_poison() { return queue({"SELECT 1/0", "insert", "poison", 0}); }

    bool pump_until(const std::function<bool()>& done, int rounds = 400) {
        for (int round = 0; round < rounds; ++round) {
            db_async_pump(backend);
            if (done()) return true;
            if (backend.conn && !backend.connection_lost) PQflush(backend.conn);
            if (backend.conn && !backend.connection_lost && PQsocket(backend.conn) >= 0) {
                PQsocketPoll(PQsocket(backend.conn), 1, 0, PQgetCurrentTimeUSec() + 25000);
            } else {
                std::this_thread::sleep_for(std::chrono::milliseconds(25));
            }
        }
        return false;
    }

    std::string query(const std::string& sql) { return database().query_value(sql); }

    PostgresBackend& backend = main_db_backend;
};

Write upsert_widget(s64 id, const std::string& value) {
    return {"INSERT INTO widgets VALUES (" + std::to_string(id) + ", '" + value +
                "') ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value",
            "upsert", "widgets", id};
}

TEST_F(Pipeline_Recovery_Test, WritesOfOneRowReachTheDatabaseInTheOrderTheyWereMade) {
    // `earlier` is drained first; `first` is a frame whose batch rolls back (a poisoned statement leads it
    // unless it is empty); `second` is the next frame, already sent when the rollback comes in.
    struct Case {
        const char* name;
        const char* setup;
        std::vector<Write> earlier;
        std::vector<Write> first;
        std::vector<Write> second;
        const char* check;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"order create resent behind its volume update", "",
         {},
         {{"INSERT INTO orders VALUES (7, 10)", "create", "orders", 7}},
         {{"UPDATE orders SET volume = 4 WHERE id = 7", "update", "orders", 7}},
         "SELECT string_agg(id || ':' || volume, ',') FROM orders WHERE id = 7", "7:4"},
        {"order create resent while its delete is queued", "",
         {},
         {{"INSERT INTO orders VALUES (8, 10)", "create", "orders", 8}},
         {{"DELETE FROM orders WHERE id = 8", "delete", "orders", 8}},
         "SELECT count(*) FROM orders WHERE id = 8", "0"},
        {"account create behind its camera and timetable updates", "",
         {},
         {{"INSERT INTO users (id, name) VALUES (5, 'ann')", "create", "users", 5}},
         {{"UPDATE users SET camera_x = 3 WHERE id = 5", "update", "users.camera", 5},
          {"UPDATE users SET timetable = 'farm' WHERE id = 5", "upsert", "users.timetable", 5}},
         "SELECT name || ',' || camera_x || ',' || timetable FROM users WHERE id = 5", "ann,3,farm"},
        {"stack delete behind its slot upsert", "INSERT INTO item_stacks VALUES (9, 1); INSERT INTO item_slots VALUES (9, 1);",
         {},
         {{"INSERT INTO item_slots VALUES (9, 2) ON CONFLICT (stack_id) DO UPDATE SET x = EXCLUDED.x", "upsert", "item_slots", 9}},
         {{"WITH slot AS (DELETE FROM item_slots WHERE stack_id = 9) DELETE FROM item_stacks WHERE id = 9", "delete",
           "item_stacks", 9}},
         "SELECT (SELECT count(*) FROM item_stacks WHERE id = 9) || ',' || (SELECT count(*) FROM item_slots WHERE stack_id = 9)",
         "0,0"},
        {"a suspect and a non-suspect write of one row in one frame", "",
         {{"INSERT INTO widgets VALUES (3, 'poison') ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value", "upsert", "widgets", 3}},
         {{"INSERT INTO widgets VALUES (3, 'a') ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value", "upsert", "widgets", 3},
          {"UPDATE widgets SET value = 'b' WHERE id = 3", "update", "widgets.value", 3}},
         {},
         "SELECT value FROM widgets WHERE id = 3", "b"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (*c.setup) {
            ASSERT_EQ(database().exec(c.setup), "");
        }
        Log_Capture quiet;
        for (const Write& write : c.earlier) ASSERT_TRUE(queue(write));
        if (!c.earlier.empty()) {
            ASSERT_TRUE(db_async_sync_frame(backend));
            ASSERT_TRUE(db_async_drain(backend));
        }
        if (c.earlier.empty()) {
            ASSERT_TRUE(queue_poison());
        }
        for (const Write& write : c.first) ASSERT_TRUE(queue(write));
        ASSERT_TRUE(db_async_sync_frame(backend));
        for (const Write& write : c.second) ASSERT_TRUE(queue(write));
        ASSERT_TRUE(db_async_sync_frame(backend));
        ASSERT_TRUE(db_async_drain(backend));
        EXPECT_EQ(query(c.check), c.expected);
        // Nothing is left behind in the row index once everything is answered.
        EXPECT_TRUE(backend.held_writes.empty());
        EXPECT_TRUE(backend.row_index.empty());
    }
}

TEST_F(Pipeline_Recovery_Test, RetriesWriteTheCurrentStateAndOnlyGoneObjectsAreResentFromTheirCopy) {
    // A failed creature upsert goes back through the creature's dirty mark, not as its stale copy.
    entity_persistence_mark_saved_id(4);
    Log_Capture capture;
    ASSERT_TRUE(queue({"INSERT INTO entities VALUES (4, -1) ON CONFLICT (id) DO UPDATE SET health = EXCLUDED.health",
                       "upsert", "entities", 4}));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until([&] { return db_async_awaited_count(backend) == 0; }));
    EXPECT_EQ(main_db_backend.dirty_entity_ids, std::vector<u64>{4});
    EXPECT_TRUE(held_labels(backend).empty());
    EXPECT_TRUE(capture.contains("[Warning] [Database] db pipeline retrying upsert.entities id=4 in a batch of its own failures=1\n"));

    // The flush writes what the creature holds now, alone, since its last write failed.
    main_db_backend.dirty_entity_ids.clear();
    ASSERT_TRUE(queue({"INSERT INTO entities VALUES (4, 50) ON CONFLICT (id) DO UPDATE SET health = EXCLUDED.health",
                       "upsert", "entities", 4}));
    EXPECT_EQ(held_labels(backend), std::vector<std::string>{"upsert.entities 4 alone"});
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(query("SELECT health FROM entities WHERE id = 4"), "50");
    EXPECT_TRUE(backend.suspect_writes.empty());

    // A tombstone shares the block upsert's labels, but its block is gone from memory: it is resent from
    // its copy, whether or not a state is left.
    ASSERT_TRUE(queue_poison());
    ASSERT_TRUE(queue({"INSERT INTO blocks VALUES (6, true) ON CONFLICT (id) DO UPDATE SET deleted = true", "upsert", "blocks", 6},
                      true));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until([&] { return db_async_awaited_count(backend) == 0; }));
    EXPECT_EQ(held_labels(backend), (std::vector<std::string>{"insert.poison 0 alone", "upsert.blocks 6"}));
    EXPECT_TRUE(main_db_backend.dirty_block_ids.empty());
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(query("SELECT deleted FROM blocks WHERE id = 6"), "t");

    // A set-aside write is forgotten once its row is deleted.
    for (int attempt = 0; attempt < 3; ++attempt) {
        ASSERT_TRUE(queue({"INSERT INTO widgets VALUES (30, 'poison')", "create", "widgets", 30}));
        ASSERT_TRUE(db_async_sync_frame(backend));
        ASSERT_TRUE(db_async_drain(backend));
    }
    const std::string key = db_write_key("create", "widgets", 30);
    EXPECT_TRUE(backend.suspect_writes.contains(key));
    ASSERT_TRUE(queue({"DELETE FROM widgets WHERE id = 30", "delete", "widgets", 30}));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_FALSE(backend.suspect_writes.contains(key));
    EXPECT_TRUE(backend.suspect_keys_by_row.empty());
}

TEST_F(Pipeline_Recovery_Test, CommitFailureIsBisectedUntilTheOtherWritesCommit) {
    constexpr s64 WRITES = 1000;
    for (s64 id = 1; id <= WRITES; ++id) {
        if (id == 500) {
            ASSERT_TRUE(queue({"INSERT INTO child VALUES (1, 99)", "insert", "child", 1}));
        } else {
            ASSERT_TRUE(queue({"INSERT INTO widgets VALUES (" + std::to_string(id) + ", 'ok')", "insert", "widgets", id}));
        }
    }
    Log_Capture capture;
    ASSERT_TRUE(db_async_sync_frame(backend));
    // Frame by frame: sync what came back, pump, and count the batches the server has finished until
    // every good row is stored.
    auto transactions = [&] {
        return capture.matching("db pipeline batch committed id=").size() + capture.matching("db pipeline batch rolled back id=").size();
    };
    std::size_t finished = 0;
    bool stored = false;
    for (int frame = 0; frame < 2000 && !stored; ++frame) {
        ASSERT_TRUE(db_async_sync_frame(backend));
        ASSERT_TRUE(pump_until([&] { return db_async_awaited_count(backend) == 0; }));
        finished = transactions();
        stored = query("SELECT count(*) FROM widgets") == std::to_string(WRITES - 1);
    }
    ASSERT_TRUE(stored);
    EXPECT_LE(static_cast<f64>(finished), 2.0 * std::log2(static_cast<f64>(WRITES)) + 2.0);
    // The culprit ends alone and is set aside once its limit is reached.
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_TRUE(capture.contains("db pipeline write set aside after 3 failed attempts insert.child id=1"));
    EXPECT_TRUE(backend.held_writes.empty());
    EXPECT_EQ(query("SELECT count(*) FROM child"), "0");
}

TEST_F(Pipeline_Recovery_Test, DrainLimitCountsTimeWithoutResultsNotTheWholeDrain) {
    // Eight batches of 100 ms each take longer than the limit, but a result arrives well within it.
    backend.drain_time_limit_seconds = 0.35;
    for (s64 batch = 1; batch <= 8; ++batch) {
        ASSERT_TRUE(queue({"DO $$BEGIN PERFORM pg_sleep(0.1); END$$", "update", "sleep", batch}));
        ASSERT_TRUE(queue({"INSERT INTO widgets VALUES (" + std::to_string(batch) + ", 'slow')", "insert", "widgets", batch}));
        ASSERT_TRUE(db_async_sync_frame(backend));
    }
    Log_Capture capture;
    EXPECT_TRUE(db_async_drain(backend));
    EXPECT_FALSE(capture.contains("gave up"));
    EXPECT_EQ(query("SELECT count(*) FROM widgets"), "8");
}

TEST_F(Pipeline_Recovery_Test, TerminatedBackendIsReplacedAndEveryWriteIsStoredWithItsNewestValue) {
    PGconn* locker = PQconnectdb(database().url().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    PQclear(PQexec(locker, "BEGIN"));
    PGresult* locked = PQexec(locker, "LOCK TABLE widgets IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK);
    PQclear(locked);

    Log_Capture capture(VERY_VERBOSE);
    ASSERT_TRUE(queue(upsert_widget(1, "one")));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(queue(upsert_widget(2, "two")));
    ASSERT_TRUE(db_async_sync_frame(backend));
    db_async_pump(backend);
    // A write queued at the moment of the loss, in a batch that has no sync yet.
    ASSERT_TRUE(queue(upsert_widget(3, "three")));
    db_async_pump(backend);

    std::string terminate = "SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(backend.conn)) + ")";
    PGresult* terminated = PQexec(locker, terminate.c_str());
    ASSERT_EQ(PQresultStatus(terminated), PGRES_TUPLES_OK);
    PQclear(terminated);
    ASSERT_TRUE(pump_until([&] { return backend.connection_lost; }));

    // While it is lost, the back end still takes writes and reports pending work; drains and barriers
    // fail at once.
    EXPECT_TRUE(db_async_has_pending_work());
    EXPECT_FALSE(db_async_drain(backend));
    EXPECT_FALSE(db_sync_barrier_begin(backend, "chunk hydration"));
    ASSERT_TRUE(queue(upsert_widget(1, "newer")));
    ASSERT_TRUE(db_async_sync_frame(backend));

    ASSERT_TRUE(pump_until([&] { return !backend.connection_lost; }));
    ASSERT_TRUE(queue(upsert_widget(2, "newest")));
    ASSERT_TRUE(db_async_sync_frame(backend));
    db_async_pump(backend);
    // Still behind the lock: none of these writes has been reported stored.
    EXPECT_FALSE(capture.contains("upsert.widgets id=3 status=PGRES_COMMAND_OK"));
    EXPECT_EQ(capture.matching("db pipeline batch committed id=").size(), 0u);

    PQclear(PQexec(locker, "COMMIT"));
    PQfinish(locker);
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(query("SELECT string_agg(id || '=' || value, ',' ORDER BY id) FROM widgets"), "1=newer,2=newest,3=three");
    EXPECT_EQ(capture.matching("[Error] [Database] db connection lost: ").size(), 1u);
    EXPECT_EQ(capture.matching("[Info] [Database] db connection restored after ").size(), 1u);
    EXPECT_TRUE(capture.matching("set aside").empty());
    EXPECT_TRUE(backend.row_index.empty());
}

TEST_F(Pipeline_Recovery_Test, ResentCreateThatFindsItsOwnRowCountsAsStored) {
    // A link cut after the commit but before its answer arrived: the batch's outcome is unknown.
    ASSERT_TRUE(queue({"INSERT INTO orders VALUES (11, 5)", "create", "orders", 11}));
    ASSERT_TRUE(queue(upsert_widget(12, "twelve")));
    ASSERT_TRUE(db_async_sync_frame(backend));
    while (PQflush(backend.conn) == 1) PQsocketPoll(PQsocket(backend.conn), 0, 1, PQgetCurrentTimeUSec() + 25000);
    for (int wait = 0; wait < 400 && query("SELECT count(*) FROM widgets") != "1"; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(query("SELECT count(*) FROM orders"), "1");
    Log_Capture capture(VERBOSE);
    db_connection_broken(backend, "link cut");
    EXPECT_EQ(held_labels(backend), (std::vector<std::string>{"create.orders 11 alone", "upsert.widgets 12"}));

    ASSERT_TRUE(pump_until([&] { return !backend.connection_lost; }));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline create.orders id=11 was stored before the connection was lost\n"));
    EXPECT_TRUE(capture.matching("retrying").empty());
    EXPECT_TRUE(backend.suspect_writes.empty());
    EXPECT_TRUE(backend.held_writes.empty());
    EXPECT_EQ(query("SELECT volume FROM orders WHERE id = 11"), "5");
    EXPECT_EQ(query("SELECT value FROM widgets WHERE id = 12"), "twelve");
}

TEST(PipelineClusterRestart, WritesWaitWhileTheServerIsDownAndAreStoredWhenItIsBack) {
    if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    Private_Cluster cluster;
    ASSERT_TRUE(cluster.ok()) << cluster.error();
    PostgresBackend& backend = main_db_backend;
    reset_server_persistence_state();
    ASSERT_TRUE(db_connect(backend, cluster.url()).ok);
    ASSERT_TRUE(db_exec_ddl(backend, TABLES));
    ASSERT_TRUE(db_async_start(backend));
    auto upsert = [&](s64 id, s64 value) {
        std::string sql = "INSERT INTO orders VALUES (" + std::to_string(id) + ", " + std::to_string(value) +
                          ") ON CONFLICT (id) DO UPDATE SET volume = EXCLUDED.volume";
        return db_async_send_params(backend, "upsert", "orders", id, sql, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                    PGRES_COMMAND_OK);
    };
    ASSERT_TRUE(upsert(1, 1));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));

    Log_Capture capture;
    ASSERT_TRUE(cluster.stop()) << cluster.error();
    // Five seconds of frames while the server is down, each writing.
    s64 frame = 0;
    auto run_frame = [&] {
        ++frame;
        db_async_pump(backend);
        EXPECT_TRUE(upsert(1 + frame % 3, frame));
        EXPECT_TRUE(db_async_sync_frame(backend));
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    };
    auto down_until = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (std::chrono::steady_clock::now() < down_until) run_frame();
    EXPECT_TRUE(backend.connection_lost);
    EXPECT_FALSE(db_async_drain(backend));
    EXPECT_TRUE(db_async_has_pending_work());

    ASSERT_TRUE(cluster.start()) << cluster.error();
    for (int i = 0; i < 1000 && backend.connection_lost; ++i) run_frame();
    ASSERT_FALSE(backend.connection_lost);
    ASSERT_TRUE(db_async_drain(backend));

    PGconn* reader = PQconnectdb(cluster.url().c_str());
    ASSERT_EQ(PQstatus(reader), CONNECTION_OK);
    PGresult* rows = PQexec(reader, "SELECT string_agg(id || '=' || volume, ',' ORDER BY id) FROM orders");
    std::string stored = PQresultStatus(rows) == PGRES_TUPLES_OK ? std::string(db_text_value(rows, 0, 0)) : "";
    PQclear(rows);
    PQfinish(reader);
    // The newest value of each row.
    auto newest = [&](s64 id) {
        s64 last = 0;
        for (s64 f = 1; f <= frame; ++f) {
            if (1 + f % 3 == id) last = f;
        }
        return std::to_string(id) + "=" + std::to_string(last);
    };
    EXPECT_EQ(stored, newest(1) + "," + newest(2) + "," + newest(3));
    // One line at the loss, one when back; no line per frame.
    EXPECT_EQ(capture.matching("[Error] [Database] db connection lost: ").size(), 1u);
    EXPECT_EQ(capture.matching("[Info] [Database] db connection restored after ").size(), 1u);
    EXPECT_LE(capture.matching("[Error]").size(), 1u);
    EXPECT_LE(capture.matching("[Warning]").size(), 1u);
    EXPECT_TRUE(backend.row_index.empty());

    db_disconnect(backend);
    reset_server_persistence_state();
}

// The creatures' health as memory holds it; the flush writes the dirty ones from here, as the frame
// flush writes objects from their current state.
std::map<u64, s64> creature_health;

void flush_dirty_creatures() {
    std::vector<u64> ids;
    {
        std::lock_guard lock(main_db_backend.persistence_queue_mutex);
        ids.swap(main_db_backend.dirty_entity_ids);
    }
    for (u64 id : ids) {
        std::string sql = "INSERT INTO entities VALUES (" + std::to_string(id) + ", " + std::to_string(creature_health[id]) +
                          ") ON CONFLICT (id) DO UPDATE SET health = EXCLUDED.health";
        db_async_send_params(main_db_backend, "upsert", "entities", static_cast<s64>(id), sql, 0, nullptr, nullptr,
                             nullptr, nullptr, 0, PGRES_COMMAND_OK);
        entity_persistence_mark_saved_id(id);
    }
    db_async_sync_frame(main_db_backend);
}

TEST_F(Pipeline_Recovery_Test, ShutdownRepeatsFlushAndDrainUntilTheRolledBackSweepIsStored) {
    // The forced sweep of the shutdown: five creatures, one of which the database refuses.
    creature_health = {{1, 10}, {2, 20}, {3, -1}, {4, 40}, {5, 50}};
    for (const auto& [id, health] : creature_health) entity_mark_persist_dirty_id(id);
    Log_Capture capture;
    flush_dirty_creatures();
    // The final batch rolls back; the other four go back to their dirty marks, which the next round's
    // flush writes again.
    EXPECT_FALSE(server_database_shutdown_drain(flush_dirty_creatures));
    EXPECT_EQ(query("SELECT string_agg(id || '=' || health, ',' ORDER BY id) FROM entities"), "1=10,2=20,4=40,5=50");
    EXPECT_TRUE(capture.contains("[Error] [Database] db pipeline write set aside after 3 failed attempts upsert.entities id=3"));
    EXPECT_EQ(capture.matching("[Error] [Database] Shutdown: 1 unsaved writes dropped: pipeline=0 set_aside=1 blocks=0 "
                               "entities=0 items=0 stockpiles=0 tasks=0 entity_deletes=0 task_deletes=0 starting_bundle_markers=0 "
                               "timetables=0 orders=0 transactions=0 economy=0\n")
                  .size(),
              1u);
    EXPECT_FALSE(backend.pipeline_active);

    // Without the refused creature everything is stored and nothing is named.
    ASSERT_TRUE(db_async_start(backend));
    creature_health[3] = 30;
    for (const auto& [id, health] : creature_health) entity_mark_persist_dirty_id(id);
    creature_health[1] = 11;
    capture.clear();
    EXPECT_TRUE(server_database_shutdown_drain(flush_dirty_creatures));
    EXPECT_EQ(query("SELECT string_agg(id || '=' || health, ',' ORDER BY id) FROM entities"), "1=11,2=20,3=30,4=40,5=50");
    EXPECT_TRUE(capture.matching("dropped").empty());
}

// One statement text with its values as parameters, as the frame flush sends its rows: every write of it
// after the first runs the statement prepared on this connection.
TEST_F(Pipeline_Recovery_Test, PreparedStatementsSurviveASkippedPreparationAndAReconnection) {
    const std::string upsert = "INSERT INTO widgets VALUES ($1::int8, $2) ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value";
    const std::string update = "UPDATE widgets SET value = $2 WHERE id = $1::int8";
    auto send = [&](const std::string& sql, s64 id, const std::string& value) {
        std::string id_text = std::to_string(id);
        const char* values[2] = {id_text.c_str(), value.c_str()};
        return db_async_send_params(backend, "upsert", "widgets", id, sql, 2, nullptr, values, nullptr, nullptr, 0,
                                    PGRES_COMMAND_OK);
    };
    auto stored = [&] { return query("SELECT string_agg(id || '=' || value, ',' ORDER BY id) FROM widgets"); };
    Log_Capture capture;

    // The first use's preparation sits behind a failing statement, so the server skips it; the next frame,
    // sent before that answer came back, already uses the statement by its name.
    ASSERT_TRUE(queue_poison());
    ASSERT_TRUE(send(upsert, 1, "one"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(send(upsert, 2, "two"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(stored(), "1=one,2=two");
    // Only the poisoned statement failed; the writes that used the skipped statement did not.
    EXPECT_TRUE(capture.matching("upsert.widgets id=2 failed").empty()) << capture.text();
    EXPECT_TRUE(capture.matching("retrying upsert.widgets").empty()) << capture.text();

    // Two texts under one label are two statements, and a new connection prepares them again.
    ASSERT_TRUE(send(upsert, 3, "three"));
    ASSERT_TRUE(send(update, 1, "uno"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    db_connection_broken(backend, "link cut");
    ASSERT_TRUE(pump_until([&] { return !backend.connection_lost; }));
    ASSERT_TRUE(send(update, 2, "dos"));
    ASSERT_TRUE(send(upsert, 4, "four"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(stored(), "1=uno,2=dos,3=three,4=four");
    EXPECT_TRUE(backend.held_writes.empty());
    // The poisoned statement is the only write ever held against its row.
    ASSERT_EQ(backend.suspect_writes.size(), 1u);
    EXPECT_TRUE(backend.suspect_writes.contains(db_write_key("insert", "poison", 0)));
}

// A reconnection attempt whose server takes the connection and never answers is given up after its
// limit, and the next attempt reaches the database once it answers again.
TEST_F(Pipeline_Recovery_Test, AReconnectionThatNeverGetsAnAnswerIsGivenUpAndTriedAgain) {
    Silent_Database silent;
    ASSERT_GT(silent.port, 0);
    const std::string real = backend.conninfo;
    Log_Capture capture;
    ASSERT_TRUE(queue(upsert_widget(1, "one")));
    ASSERT_TRUE(db_async_sync_frame(backend));
    backend.conninfo = silent.url();
    backend.reconnect_attempt_limit_seconds = 0.3;
    db_connection_broken(backend, "link cut");
    ASSERT_TRUE(pump_until([&] { return backend.reconnect_conn != nullptr; }));
    backend.conninfo = real;
    ASSERT_TRUE(pump_until([&] { return !backend.connection_lost; }));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(query("SELECT value FROM widgets WHERE id = 1"), "one");
    EXPECT_EQ(capture.matching("[Info] [Database] db connection restored after ").size(), 1u);
}

// A reopened connection writes nothing before it holds the database's server lock again: while another
// session holds it (the old session not yet gone, or another server that took the database meanwhile) the
// outage goes on, with one warning, and the writes wait; once it is free the connection is back, holds the
// lock, and the newest writes are stored.
TEST_F(Pipeline_Recovery_Test, AReconnectionWaitsWhileAnotherSessionHoldsTheServerLock) {
    const std::string lock = "SELECT pg_advisory_lock(" + std::to_string(DB_SERVER_LOCK_KEY) + ")";
    const std::string try_lock = "SELECT pg_try_advisory_lock(" + std::to_string(DB_SERVER_LOCK_KEY) + ")";
    PGconn* other = PQconnectdb(database().url().c_str());
    ASSERT_EQ(PQstatus(other), CONNECTION_OK);
    PGresult* locked = PQexec(other, lock.c_str());
    ASSERT_EQ(PQresultStatus(locked), PGRES_TUPLES_OK);
    PQclear(locked);

    Log_Capture capture;
    db_connection_broken(backend, "link cut");
    ASSERT_TRUE(queue(upsert_widget(1, "during the outage")));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(queue(upsert_widget(1, "newest")));
    ASSERT_TRUE(db_async_sync_frame(backend));
    const std::string refused = "[Warning] [Database] db connection reopened, but the database is in use by another server";
    ASSERT_TRUE(pump_until([&] { return capture.contains(refused); }));
    // Further attempts, each refused: still lost, nothing written, and the warning not repeated.
    const s64 attempts_from = backend.reconnections;
    pump_until([] { return false; }, 80);
    EXPECT_TRUE(backend.connection_lost);
    EXPECT_EQ(attempts_from, backend.reconnections);
    EXPECT_EQ(query("SELECT count(*) FROM widgets"), "0");
    EXPECT_EQ(capture.matching(refused).size(), 1u);

    PQfinish(other);
    ASSERT_TRUE(pump_until([&] { return !backend.connection_lost; }));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(query("SELECT value FROM widgets WHERE id = 1"), "newest");
    EXPECT_EQ(capture.matching("[Info] [Database] db connection restored after ").size(), 1u);
    // The back end's new session holds the lock now.
    EXPECT_EQ(query(try_lock), "f");
}

Write camera_save(s64 player, s64 value) {
    return {"UPDATE users SET camera_x = " + std::to_string(value) + " WHERE id = " + std::to_string(player), "update",
            "users.camera", player};
}

// A write repeated while the database is away (a camera saved every frame of an outage) holds one copy per
// row and label, and the newest of them is what is stored once the connection is back.
TEST_F(Pipeline_Recovery_Test, WritesRepeatedDuringAnOutageHoldOneCopyPerRowAndTheNewestIsStored) {
    for (int player = 1; player <= 3; ++player) {
        ASSERT_EQ(query("INSERT INTO users VALUES (" + std::to_string(player) + ", 'p') RETURNING id"), std::to_string(player));
    }
    const std::string real = backend.conninfo;
    backend.conninfo = "postgresql:///nowhere?host=/nonexistent";
    db_connection_broken(backend, "link cut");
    for (s64 save = 1; save <= 60000; ++save) {
        ASSERT_TRUE(queue(camera_save(1 + save % 3, save)));
        if (save % 1000 == 0) db_async_pump(backend);
    }
    EXPECT_EQ(held_labels(backend),
              (std::vector<std::string>{"update.users.camera 2", "update.users.camera 3", "update.users.camera 1"}));
    EXPECT_EQ(backend.row_index.size(), 3u);
    for (const auto& [key, track] : backend.row_index) EXPECT_EQ(track.writes, 1) << key.id;

    backend.conninfo = real;
    ASSERT_TRUE(pump_until([&] { return !backend.connection_lost; }));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(query("SELECT string_agg(id || '=' || camera_x, ',' ORDER BY id) FROM users"), "1=60000,2=59998,3=59999");
    EXPECT_TRUE(backend.row_index.empty());
    EXPECT_TRUE(backend.held_index.empty());
}

void flush_markers_and_creatures() {
    std::vector<player_id> markers;
    markers.swap(server_runtime_state.starting_bundle_marker_retries);
    for (player_id id : markers) {
        std::string sql = "UPDATE users SET name = 'started' WHERE id = " + std::to_string(id);
        db_async_send_params(main_db_backend, "update", "users.starting_bundle", static_cast<s64>(id), sql, 0, nullptr,
                             nullptr, nullptr, nullptr, 0, PGRES_COMMAND_OK);
    }
    flush_dirty_creatures();
}

// The final drain's connection drops while a marker and a creature are in flight: both go back to their
// lists, the reconnection counts as progress, and the next round stores them; nothing is called dropped.
TEST_F(Pipeline_Recovery_Test, AReconnectionDuringTheFinalDrainIsProgressAndTheRequeuedMarkerIsStored) {
    ASSERT_EQ(query("INSERT INTO users VALUES (9, 'p') RETURNING id"), "9");
    creature_health = {{4, 40}};
    entity_mark_persist_dirty_id(4);
    server_runtime_state.starting_bundle_marker_retries = {9};

    // Another session holds the tables, so the round's batch waits; its backend is then ended.
    PGconn* locker = PQconnectdb(database().url().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    PQclear(PQexec(locker, "BEGIN"));
    PQclear(PQexec(locker, "LOCK TABLE users, entities IN ACCESS EXCLUSIVE MODE"));
    const int pid = PQbackendPID(backend.conn);
    std::thread killer([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        PQclear(PQexec(locker, ("SELECT pg_terminate_backend(" + std::to_string(pid) + ")").c_str()));
        PQclear(PQexec(locker, "COMMIT"));
    });
    Log_Capture capture;
    const bool stored = server_database_shutdown_drain(flush_markers_and_creatures);
    killer.join();
    PQfinish(locker);
    EXPECT_TRUE(stored) << capture.text();
    EXPECT_EQ(capture.matching("[Error] [Database] db connection lost: ").size(), 1u) << capture.text();
    EXPECT_TRUE(capture.matching("dropped").empty()) << capture.text();
    EXPECT_EQ(query("SELECT name FROM users WHERE id = 9"), "started");
    EXPECT_EQ(query("SELECT health FROM entities WHERE id = 4"), "40");
    EXPECT_TRUE(server_runtime_state.starting_bundle_marker_retries.empty());
}

// A marker that cannot be stored is named: the next run would give that account a second start.
TEST_F(Pipeline_Recovery_Test, AMarkerTheDatabaseKeepsRefusingFailsTheShutdownAndIsNamed) {
    ASSERT_EQ(query("INSERT INTO users VALUES (9, 'p') RETURNING id"), "9");
    ASSERT_EQ(database().exec("ALTER TABLE users ADD CONSTRAINT unstarted CHECK (name <> 'started')"), "");
    creature_health.clear();
    server_runtime_state.starting_bundle_marker_retries = {9};
    Log_Capture capture;
    EXPECT_FALSE(server_database_shutdown_drain(flush_markers_and_creatures));
    EXPECT_EQ(capture.matching("write set aside after 3 failed attempts update.users.starting_bundle id=9").size(), 1u)
        << capture.text();
    EXPECT_EQ(capture.matching("Shutdown: 1 unsaved writes dropped: ").size(), 1u) << capture.text();
    EXPECT_EQ(query("SELECT name FROM users WHERE id = 9"), "p");
    server_runtime_state.starting_bundle_marker_retries.clear();
}

// A create of a batch whose outcome a lost connection hid goes back to its order's state; the flush that
// creates the order again keeps the mark, sends it alone, and counts the row it finds as its own.
TEST_F(Pipeline_Recovery_Test, AnOrderCreateCommittedBeforeTheLossIsCountedOnceAndNeverSetAside) {
    reset_server_exchange_adapter_state();
    AskOrderPersistenceState* state = ask_order_persistence_state(21, 0, true);
    state->saved = true;
    const Write create{"INSERT INTO orders VALUES (21, 5)", "create", "ask_orders", 21};
    ASSERT_TRUE(queue(create));
    ASSERT_TRUE(db_async_sync_frame(backend));
    while (PQflush(backend.conn) == 1) PQsocketPoll(PQsocket(backend.conn), 0, 1, PQgetCurrentTimeUSec() + 25000);
    for (int wait = 0; wait < 400 && query("SELECT count(*) FROM orders") != "1"; ++wait) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(query("SELECT count(*) FROM orders"), "1");
    Log_Capture capture(VERBOSE);
    db_connection_broken(backend, "link cut");
    state = ask_order_persistence_state(21, 0, false);
    ASSERT_NE(state, nullptr);
    EXPECT_FALSE(state->saved);
    EXPECT_TRUE(state->dirty);
    ASSERT_TRUE(pump_until([&] { return !backend.connection_lost; }));

    // The flush of the next frame: the order again, with another write of the frame beside it.
    ASSERT_TRUE(queue(create));
    ASSERT_TRUE(queue(upsert_widget(22, "beside")));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline create.ask_orders id=21 was stored before the connection was lost\n"))
        << capture.text();
    EXPECT_TRUE(capture.matching("set aside").empty());
    EXPECT_TRUE(capture.matching("retrying").empty());
    EXPECT_TRUE(capture.matching("skipped because").empty()) << "the frame's other writes are not taken along";
    EXPECT_EQ(query("SELECT value FROM widgets WHERE id = 22"), "beside");
    EXPECT_EQ(query("SELECT count(*) FROM orders"), "1");
    EXPECT_TRUE(backend.maybe_committed_creates.empty());
    reset_server_exchange_adapter_state();
}

// Texts that carry their values are new statements each time: sent unprepared when their writer says so,
// they leave nothing on the connection; texts of placeholders only are prepared once and reused.
TEST_F(Pipeline_Recovery_Test, OnlyConstantTextsArePreparedOnTheConnection) {
    for (s64 id = 1; id <= 20; ++id) {
        const Write write = upsert_widget(id, "v" + std::to_string(id));
        ASSERT_TRUE(db_async_send_params(backend, write.operation, write.table, write.row_id, write.sql, 0, nullptr, nullptr,
                                         nullptr, nullptr, 0, PGRES_COMMAND_OK, false, true));
    }
    const std::string upsert = "INSERT INTO widgets VALUES ($1::int8, 'p') ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value";
    for (s64 id = 21; id <= 25; ++id) {
        std::string id_text = std::to_string(id);
        const char* values[1] = {id_text.c_str()};
        ASSERT_TRUE(db_async_send_params(backend, "upsert", "widgets", id, upsert, 1, nullptr, values, nullptr, nullptr, 0,
                                         PGRES_COMMAND_OK));
    }
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(query("SELECT count(*) FROM widgets"), "25");
    EXPECT_EQ(backend.prepared_statements.size(), 1u) << "the constant text only";
    // The server's own list for the pipeline's session, read on its connection through a barrier.
    ASSERT_TRUE(db_sync_barrier_begin(backend, "test"));
    PGresult* result = PQexec(backend.conn, "SELECT count(*) FROM pg_prepared_statements");
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK);
    EXPECT_STREQ(PQgetvalue(result, 0, 0), "1");
    PQclear(result);
    ASSERT_TRUE(db_sync_barrier_end(backend, "test"));
}

}  // namespace
