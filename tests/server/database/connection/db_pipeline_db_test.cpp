#include "definitions/logger.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/db_economy_retries.h"
#include "targets/server/database/connection/db_timetable_retries.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/held_writes.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace {

struct Int8_Param {
    char bytes[8];
    explicit Int8_Param(s64 value) {
        u64 bits = static_cast<u64>(value);
        for (int i = 7; i >= 0; --i) {
            bytes[i] = static_cast<char>(bits & 0xff);
            bits >>= 8;
        }
    }
};

class DbPipelineTest : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(backend, database().url()).ok);
        ASSERT_TRUE(db_exec_ddl(backend,
                                "CREATE TABLE widgets (id int8 PRIMARY KEY, value text NOT NULL CHECK (value <> 'poison'));"
                                "CREATE TABLE parent (id int8 PRIMARY KEY);"
                                "CREATE TABLE child (id int8 PRIMARY KEY, parent_id int8 REFERENCES parent (id)"
                                " DEFERRABLE INITIALLY DEFERRED);"
                                "CREATE TABLE users (id int8 PRIMARY KEY, camera_x float8);"
                                "CREATE TABLE scratch (n int8);"
                                "INSERT INTO users VALUES (5, 0);"));
        ASSERT_TRUE(db_async_start(backend));
    }

    void TearDown() override {
        db_disconnect(backend);
        reset_server_persistence_state();
        Fresh_Database_Test::TearDown();
    }

    // An insert, or with `upsert` an insert-or-update, of one widget row.
    bool queue_widget(s64 id, const std::string& value, bool upsert = false) {
        Int8_Param key(id);
        const char* values[] = {key.bytes, value.c_str()};
        const int lengths[] = {8, 0};
        const int formats[] = {1, 0};
        const Oid types[] = {20, 0};
        const char* sql = upsert ? "INSERT INTO widgets VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value"
                                 : "INSERT INTO widgets VALUES ($1, $2)";
        return db_send_or_exec_params(backend, sql, 2, types, values, lengths, formats, upsert ? "upsert" : "insert",
                                      "widgets", id)
            .ok;
    }

    bool queue(const char* sql, std::string_view operation, std::string_view table, s64 row_id) {
        return db_async_send_params(backend, operation, table, row_id, sql, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                    PGRES_COMMAND_OK);
    }

    // Pumps as the frame loop would until `done` holds, waiting on the socket between pumps.
    bool pump_until(const std::function<bool()>& done) {
        for (int round = 0; round < 400; ++round) {
            db_async_pump(backend);
            if (done()) return true;
            PQflush(backend.conn);
            PQsocketPoll(PQsocket(backend.conn), 1, 0, PQgetCurrentTimeUSec() + 25000);
        }
        return false;
    }

    bool pump_until_answered() {
        return pump_until([&] { return db_async_awaited_count(backend) == 0; });
    }

    std::string widgets() {
        return database().query_value("SELECT coalesce(string_agg(id || '=' || value, ',' ORDER BY id), '') FROM widgets");
    }

    PostgresBackend backend;
};

TEST_F(DbPipelineTest, BatchIdsRiseFromOneAndEmptyFramesSendNothing) {
    Log_Capture capture;
    EXPECT_TRUE(db_async_sync_frame(backend));
    EXPECT_TRUE(db_async_drain(backend));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_FALSE(db_async_has_pending_work());

    ASSERT_TRUE(queue_widget(1, "a"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(queue_widget(2, "b"));
    ASSERT_TRUE(queue_widget(3, "c"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    ASSERT_TRUE(queue_widget(4, "d"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());

    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline batch submitted id=1 statements=1 pending_results=2\n"));
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline batch submitted id=2 statements=2 pending_results=5\n"));
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline batch submitted id=3 statements=1 pending_results=2\n"));
    EXPECT_EQ(capture.matching("db pipeline batch committed id=").size(), 3u);
    EXPECT_TRUE(capture.contains("db pipeline batch committed id=2 statements=2 elapsed_ms="));
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline drain began pending=5\n"));
    EXPECT_EQ(widgets(), "1=a,2=b,3=c,4=d");
    // Everything matched: the list is released in one step.
    EXPECT_TRUE(backend.pending_results.empty());
    EXPECT_EQ(backend.next_pending_index, 0);
}

// A write's buffers are taken over from writes whose batch committed: a later write, narrower, with NULLs,
// empty values or zero bytes, must carry only its own values, both when it is first sent and when it is
// sent again from its copy after its batch rolled back.
TEST_F(DbPipelineTest, ReusedBuffersCarryOnlyTheirOwnWriteThroughACommitAndARollback) {
    ASSERT_EQ(database().exec("CREATE TABLE shapes (id int8 PRIMARY KEY, a text, b bytea)"), "");
    struct Shape {
        s64 id;
        const char* a;  // null: SQL NULL
        std::string b;
        bool b_null;
    };
    auto queue_shape = [&](const Shape& shape) {
        Int8_Param key(shape.id);
        const char* values[] = {key.bytes, shape.a, shape.b_null ? nullptr : shape.b.data()};
        const int lengths[] = {8, 0, static_cast<int>(shape.b.size())};
        const int formats[] = {1, 0, 1};
        const Oid types[] = {20, 0, 17};
        return db_async_send_params(backend, "insert", "shapes", shape.id, "INSERT INTO shapes VALUES ($1, $2, $3)", 3,
                                    types, values, lengths, formats, 0, PGRES_COMMAND_OK);
    };
    std::string wide_text(200, 'w');
    std::string wide_bytes(300, '\x7f');
    const std::vector<Shape> wide = {
        {1, wide_text.c_str(), wide_bytes, false},
        {2, wide_text.c_str(), wide_bytes, false},
        {3, wide_text.c_str(), wide_bytes, false},
    };
    const std::vector<Shape> narrow = {
        {4, nullptr, std::string("\0\1\0", 3), false},
        {5, "x", "", true},
        {6, "", "", false},
        {7, "tail", std::string(1, '\0'), false},
    };

    for (const Shape& shape : wide) ASSERT_TRUE(queue_shape(shape));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());
    ASSERT_GE(backend.spare_statements.size(), wide.size());

    // The frame's first write fails, so every narrow one is rolled back and resent from its copy.
    ASSERT_EQ(database().exec("INSERT INTO widgets VALUES (9, 'blocker')"), "");
    ASSERT_TRUE(queue_widget(9, "again"));
    for (const Shape& shape : narrow) ASSERT_TRUE(queue_shape(shape));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ(held_labels(backend), (std::vector<std::string>{"insert.widgets 9 alone", "insert.shapes 4", "insert.shapes 5",
                                                              "insert.shapes 6", "insert.shapes 7"}));
    ASSERT_EQ(database().exec("DELETE FROM widgets WHERE id = 9"), "");
    ASSERT_TRUE(db_async_drain(backend));

    EXPECT_EQ(database().query_value("SELECT string_agg(id || ':' || coalesce(a, 'NULL') || ':' || "
                                     "coalesce(encode(b, 'hex'), 'NULL'), ',' ORDER BY id) FROM shapes WHERE id >= 4"),
              "4:NULL:000100,5:x:NULL,6::,7:tail:00");
    EXPECT_EQ(database().query_value("SELECT count(*) FROM shapes WHERE id <= 3 AND a = repeat('w', 200) AND "
                                     "b = decode(repeat('7f', 300), 'hex')"),
              "3");
    EXPECT_EQ(widgets(), "9=again");
}

// Writes of one text point at one copy of it, found by its content: a caller that builds each text in
// the same buffer gets the text it passed each time, and a varying text keeps a copy of its own.
TEST_F(DbPipelineTest, WritesOfOneTextShareOneCopyFoundByItsContent) {
    for (bool prepared : {true, false}) {
        SCOPED_TRACE(prepared ? "prepared" : "unprepared");
        backend.prepare_statements = prepared;
        ASSERT_EQ(database().exec("DELETE FROM scratch"), "");
        std::string sql = "INSERT INTO scratch VALUES (1)";
        ASSERT_TRUE(queue(sql.c_str(), "insert", "scratch", 0));
        sql.replace(sql.size() - 2, 1, "2");  // the same buffer, another text
        ASSERT_TRUE(queue(sql.c_str(), "insert", "scratch", 0));
        std::string again = "INSERT INTO scratch VALUES (1)";
        ASSERT_TRUE(queue(again.c_str(), "insert", "scratch", 0));
        ASSERT_TRUE(db_async_send_params(backend, "insert", "scratch", 0, "INSERT INTO scratch VALUES (3)", 0, nullptr,
                                         nullptr, nullptr, nullptr, 0, PGRES_COMMAND_OK, false, true));

        std::vector<const DbStatementCopy*> sent;
        for (const DbPendingResult& entry : backend.pending_results) {
            if (entry.kind == DB_PENDING_STATEMENT) sent.push_back(&entry.statement);
        }
        ASSERT_EQ(sent.size(), 4u);
        EXPECT_EQ(sent[0]->text(), "INSERT INTO scratch VALUES (1)");
        EXPECT_EQ(sent[1]->text(), "INSERT INTO scratch VALUES (2)");
        EXPECT_NE(sent[0]->shared_sql, nullptr);
        EXPECT_EQ(sent[0]->shared_sql, sent[2]->shared_sql);
        EXPECT_NE(sent[0]->shared_sql, sent[1]->shared_sql);
        EXPECT_EQ(sent[3]->shared_sql, nullptr);
        EXPECT_EQ(sent[3]->text(), "INSERT INTO scratch VALUES (3)");

        ASSERT_TRUE(db_async_sync_frame(backend));
        ASSERT_TRUE(pump_until_answered());
        EXPECT_EQ(database().query_value("SELECT string_agg(n::text, ',' ORDER BY n) FROM scratch"), "1,1,2,3");
    }
    // Every shared text is kept once, however often it was sent; the varying one not at all.
    EXPECT_EQ(backend.statement_texts.size(), 2u);
}

TEST_F(DbPipelineTest, FailedStatementRollsBackTheBatchAndEveryWriteComesBack) {
    ASSERT_EQ(database().exec("INSERT INTO widgets VALUES (2, 'blocker')"), "");
    Log_Capture capture(VERY_VERBOSE);
    ASSERT_TRUE(queue_widget(1, "one"));
    ASSERT_TRUE(queue_widget(2, "two"));
    ASSERT_TRUE(queue_widget(3, "three"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());

    std::vector<std::string> lines = capture.lines();
    auto position = [&](std::string_view text) {
        for (std::size_t i = 0; i < lines.size(); ++i) {
            if (lines[i].find(text) != std::string::npos) return static_cast<int>(i);
        }
        return -1;
    };
    int result = position("[Info] [Database] db pipeline result batch=1 sequence=1 insert.widgets id=1 status=PGRES_COMMAND_OK latency_ms=");
    int failed = position("[Error] [Database] db batch=1 sequence=2 insert.widgets id=2 failed status=PGRES_FATAL_ERROR: ERROR:  duplicate key value");
    int skipped = position("[Info] [Database] db batch=1 sequence=3 insert.widgets id=3 skipped because its frame batch was aborted.\n");
    int rolled_back = position("[Warning] [Database] db pipeline batch rolled back id=1 statements=3 elapsed_ms=");
    ASSERT_GE(result, 0);
    EXPECT_LT(result, failed);
    EXPECT_LT(failed, skipped);
    EXPECT_LT(skipped, rolled_back);
    ASSERT_GE(rolled_back, 0);
    EXPECT_TRUE(lines[rolled_back].ends_with("; writes skipped because its frame batch was aborted: 1\n")) << lines[rolled_back];
    // The write that failed is the batch's one error line: the skipped ones are summed in the rollback's.
    EXPECT_EQ(capture.matching("[Error]"), std::vector<std::string>{lines[failed]});
    EXPECT_FALSE(backend.batch_aborted);

    // Nothing of the batch reached the table, and all three writes wait to be sent again: the one that
    // failed in a batch of its own.
    EXPECT_EQ(widgets(), "2=blocker");
    EXPECT_EQ(held_labels(backend), (std::vector<std::string>{"insert.widgets 1", "insert.widgets 2 alone", "insert.widgets 3"}));
    EXPECT_TRUE(capture.contains("[Warning] [Database] db pipeline retrying insert.widgets id=2 in a batch of its own failures=1\n"));

    // Once the conflict is gone the retries go through.
    ASSERT_EQ(database().exec("DELETE FROM widgets WHERE id = 2"), "");
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(widgets(), "1=one,2=two,3=three");
    EXPECT_TRUE(backend.held_writes.empty());
    EXPECT_TRUE(backend.suspect_writes.empty());
    EXPECT_TRUE(capture.contains("db pipeline batch committed id=2 statements=2"));
    EXPECT_TRUE(capture.contains("db pipeline batch committed id=3 statements=1"));
}

TEST_F(DbPipelineTest, TheStoredMarkWaitsForTheRetriesOfARolledBackBatchToCommit) {
    Log_Capture quiet;
    ASSERT_TRUE(queue_widget(1, "one"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ(1, db_async_stored_through_batch_id(backend));

    // Batch 2 rolls back: it has its outcome, but its writes are not stored.
    ASSERT_EQ(database().exec("INSERT INTO widgets VALUES (3, 'blocker')"), "");
    ASSERT_TRUE(queue_widget(2, "two"));
    ASSERT_TRUE(queue_widget(3, "three"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ(0, db_async_oldest_awaited_batch_id(backend));
    EXPECT_EQ(2, db_async_last_batch_id(backend));
    EXPECT_EQ(1, db_async_stored_through_batch_id(backend));

    // The next frame carries the retries, 3 in a batch of its own. The commit of the frame's other batches
    // is not enough while the retry of 3 fails again.
    ASSERT_TRUE(queue_widget(4, "four"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_GT(db_async_last_batch_id(backend), 3);
    EXPECT_EQ(widgets(), "1=one,2=two,3=blocker,4=four");
    EXPECT_EQ(1, db_async_stored_through_batch_id(backend));

    // The retry commits: everything up to its batch is stored.
    ASSERT_EQ(database().exec("DELETE FROM widgets WHERE id = 3"), "");
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ(widgets(), "1=one,2=two,3=three,4=four");
    EXPECT_EQ(db_async_last_batch_id(backend), db_async_stored_through_batch_id(backend));

    // A frame of its own writes raises the mark with its commit.
    ASSERT_TRUE(queue_widget(5, "five"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ(db_async_last_batch_id(backend), db_async_stored_through_batch_id(backend));
}

TEST_F(DbPipelineTest, RolledBackWritesFollowTheRouteOfTheirLabels) {
    struct Case {
        const char* operation;
        const char* table;
        s64 row_id;
        bool has_state;
    };
    const Case cases[] = {
        {"upsert", "tasks", 1, true},          {"upsert", "tasks", 2, false},
        {"upsert", "stockpiles", 3, true},     {"upsert", "entities", 4, true},
        {"upsert", "item_stacks", 5, true},    {"upsert", "blocks", 6, true},
        {"upsert", "blocks", 7, false},        {"upsert", "blocks", 14, true},
        {"delete", "tasks", 8, false},         {"delete", "entities", 9, false},
        {"delete", "blocks", 10, false},       {"upsert", "users.timetable", 11, false},
        {"upsert", "daily_economy", 12, false}, {"create", "transactions", 13, false},
        {"create", "ask_orders", 15, true},    {"update", "bid_orders", 16, true},
        {"create", "transactions", 17, true},
    };
    task_persistence_mark_saved_id(1);
    stockpile_persistence_mark_saved_id(3);
    entity_persistence_mark_saved_id(4);
    item_persistence_mark_saved_id(5);
    block_persistence_mark_saved_id(6);
    // Already dirty: the requeue must not queue it twice.
    block_mark_persist_dirty_id(14);
    // Exchange rows the flush took as written.
    ask_order_persistence_state(15, 44, true)->saved = true;
    bid_order_persistence_state(16, 44, true)->saved = true;
    transaction_persistence_state(17, 44, true)->saved = true;

    ASSERT_TRUE(queue("SELECT 1/0", "insert", "poison", 99));
    for (const Case& c : cases) ASSERT_TRUE(queue("INSERT INTO scratch VALUES (1)", c.operation, c.table, c.row_id));
    ASSERT_TRUE(db_async_sync_frame(backend));
    {
        Log_Capture capture;
        ASSERT_TRUE(pump_until_answered());
        EXPECT_EQ(capture.matching("skipped because its frame batch was aborted.").size(), std::size(cases));
    }

    EXPECT_EQ(main_db_backend.dirty_task_ids, std::vector<u64>{1});
    EXPECT_EQ(main_db_backend.dirty_stockpile_ids, std::vector<u64>{3});
    EXPECT_EQ(main_db_backend.dirty_entity_ids, std::vector<u64>{4});
    EXPECT_EQ(main_db_backend.dirty_item_ids, std::vector<u64>{5});
    EXPECT_EQ(main_db_backend.dirty_block_ids, (std::vector<u64>{14, 6}));
    EXPECT_EQ(task_delete_retry_ids, std::vector<u64>{8});
    EXPECT_EQ(entity_delete_retry_ids, std::vector<u64>{9});
    EXPECT_EQ(player_timetable_retry_ids, std::vector<player_id>{11});
    // An economy day is written again from the economy's stored results, through its own list; it only
    // shared the failed batch, so no failure of its own is counted.
    EXPECT_EQ(economy_retry_holders.days, std::vector<s64>{12});
    EXPECT_FALSE(economy_retry_holders.day_pace.contains(12));
    // Exchange rows go back to their states, to be written again from the market by the next flush: a
    // create unsaved and dirty, an update dirty; one whose state is gone needs nothing.
    const AskOrderPersistenceState* ask = ask_order_persistence_state(15, 0, false);
    const BidOrderPersistenceState* bid = bid_order_persistence_state(16, 0, false);
    const TransactionPersistenceState* fill = transaction_persistence_state(17, 0, false);
    ASSERT_TRUE(ask && bid && fill);
    EXPECT_TRUE(!ask->saved && ask->dirty);
    EXPECT_TRUE(bid->saved && bid->dirty);
    EXPECT_TRUE(!fill->saved && fill->dirty);
    EXPECT_EQ(nullptr, transaction_persistence_state(13, 0, false));
    // Writes whose kind has no retry list of its own are sent again by the pipeline.
    EXPECT_EQ(held_labels(backend),
              (std::vector<std::string>{"insert.poison 99 alone", "delete.blocks 10"}));

    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(database().query_value("SELECT count(*) FROM scratch"), "1");
    player_timetable_retry_ids.clear();
    reset_economy_retry_holders();
}

TEST(LibpqPipeline, CommitTimeErrorArrivesAsAnExtraResultBeforeTheSync) {
    // Pins how libpq reports a batch whose statements all succeeded but whose commit failed: an error
    // result of its own, after the last statement's result and before the sync result, which still comes.
    Db_Test_Database database;
    if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    ASSERT_TRUE(database.ok()) << database.error();
    ASSERT_EQ(database.exec("CREATE TABLE parent (id int8 PRIMARY KEY);"
                            "CREATE TABLE child (id int8 PRIMARY KEY, parent_id int8 REFERENCES parent (id)"
                            " DEFERRABLE INITIALLY DEFERRED);"),
              "");
    PGconn* conn = PQconnectdb(database.url().c_str());
    ASSERT_EQ(PQstatus(conn), CONNECTION_OK);
    ASSERT_EQ(PQsetnonblocking(conn, 1), 0);
    ASSERT_EQ(PQenterPipelineMode(conn), 1);
    ASSERT_EQ(PQsendQueryParams(conn, "INSERT INTO child VALUES (1, 99)", 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
    ASSERT_EQ(PQsendPipelineSync(conn), 1);
    ASSERT_EQ(PQsendQueryParams(conn, "INSERT INTO parent VALUES (1)", 0, nullptr, nullptr, nullptr, nullptr, 0), 1);
    ASSERT_EQ(PQsendPipelineSync(conn), 1);

    std::vector<std::string> statuses;
    int syncs = 0;
    for (int round = 0; round < 1000 && syncs < 2; ++round) {
        PQflush(conn);
        PQconsumeInput(conn);
        if (PQisBusy(conn)) {
            PQsocketPoll(PQsocket(conn), 1, 0, PQgetCurrentTimeUSec() + 20000);
            continue;
        }
        PGresult* result = PQgetResult(conn);
        if (!result) continue;
        ExecStatusType status = PQresultStatus(result);
        statuses.emplace_back(exec_status_name(status));
        if (status == PGRES_PIPELINE_SYNC) ++syncs;
        PQclear(result);
    }
    PQfinish(conn);
    EXPECT_EQ(statuses, (std::vector<std::string>{"PGRES_COMMAND_OK", "PGRES_FATAL_ERROR", "PGRES_PIPELINE_SYNC",
                                                  "PGRES_COMMAND_OK", "PGRES_PIPELINE_SYNC"}));
}

TEST_F(DbPipelineTest, DeferredConstraintFailureAtCommitRequeuesTheWholeBatch) {
    Log_Capture capture(VERY_VERBOSE);
    ASSERT_TRUE(queue("INSERT INTO child VALUES (1, 99)", "insert", "child", 1));
    ASSERT_TRUE(queue_widget(50, "fifty"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(queue_widget(51, "fifty-one"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());

    EXPECT_TRUE(capture.contains("[Error] [Database] db pipeline batch=1 expected sync, got PGRES_FATAL_ERROR: ERROR:  insert or update on table \"child\" violates foreign key constraint"));
    EXPECT_TRUE(capture.contains("[Warning] [Database] db pipeline batch rolled back id=1 statements=2 elapsed_ms="));
    // The sync that follows the commit error closes batch 1, so the next batch is matched to its own results.
    EXPECT_TRUE(capture.contains("db pipeline result batch=2 sequence=1 upsert.widgets id=51 status=PGRES_COMMAND_OK") ||
                capture.contains("db pipeline result batch=2 sequence=1 insert.widgets id=51 status=PGRES_COMMAND_OK"));
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline batch committed id=2 statements=1"));
    EXPECT_FALSE(capture.contains("untracked"));
    EXPECT_EQ(widgets(), "51=fifty-one");
    // Which statement broke the commit is unknown, so each one is tried again on its own.
    EXPECT_EQ(held_labels(backend), (std::vector<std::string>{"insert.child 1 alone", "insert.widgets 50 alone"}));

    ASSERT_EQ(database().exec("INSERT INTO parent VALUES (99)"), "");
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(widgets(), "50=fifty,51=fifty-one");
    EXPECT_EQ(database().query_value("SELECT parent_id FROM child WHERE id = 1"), "99");
    EXPECT_TRUE(backend.suspect_writes.empty());
}

TEST_F(DbPipelineTest, PoisonedRowIsSetAsideWhileEveryOtherRowCommits) {
    Log_Capture capture;
    for (s64 id = 1; id <= 5; ++id) ASSERT_TRUE(queue_widget(id, id == 3 ? "poison" : "ok", true));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(widgets(), "1=ok,2=ok,4=ok,5=ok");
    EXPECT_TRUE(capture.contains("[Warning] [Database] db pipeline retrying upsert.widgets id=3 in a batch of its own failures=1\n"));
    EXPECT_TRUE(capture.contains("[Warning] [Database] db pipeline retrying upsert.widgets id=3 in a batch of its own failures=2\n"));
    EXPECT_TRUE(capture.contains("[Error] [Database] db pipeline write set aside after 3 failed attempts upsert.widgets id=3: ERROR:  new row for relation \"widgets\" violates check constraint"));
    EXPECT_TRUE(backend.held_writes.empty());

    // The row keeps failing in later frames, but alone: the frame's other writes commit.
    capture.clear();
    ASSERT_TRUE(queue_widget(6, "ok", true));
    ASSERT_TRUE(queue_widget(3, "poison", true));
    ASSERT_TRUE(queue_widget(7, "ok", true));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(widgets(), "1=ok,2=ok,4=ok,5=ok,6=ok,7=ok");
    EXPECT_EQ(capture.matching("db pipeline batch rolled back id=").size(), 1u);
    EXPECT_TRUE(capture.contains("db pipeline write set aside after 4 failed attempts upsert.widgets id=3"));

    // A good write of the row clears its record.
    ASSERT_TRUE(queue_widget(3, "healed", true));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(widgets(), "1=ok,2=ok,3=healed,4=ok,5=ok,6=ok,7=ok");
    EXPECT_TRUE(backend.suspect_writes.empty());
}

TEST_F(DbPipelineTest, ResentWriteNeverOverwritesANewerOneOfTheSameRow) {
    const char* move_to_1 = "UPDATE users SET camera_x = 1 WHERE id = 5";
    const char* move_to_2 = "UPDATE users SET camera_x = 2 WHERE id = 5";
    ASSERT_TRUE(queue("SELECT 1/0", "insert", "poison", 99));
    ASSERT_TRUE(queue(move_to_1, "update", "users.camera", 5));
    ASSERT_TRUE(db_async_sync_frame(backend));
    // The next frame's write of the same row is already sent when the first batch's rollback arrives.
    ASSERT_TRUE(queue(move_to_2, "update", "users.camera", 5));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(database().query_value("SELECT camera_x FROM users WHERE id = 5"), "2");

    // A resend still waiting for its sync gives way to a newer write queued in the meantime.
    ASSERT_TRUE(queue("SELECT 1/0", "insert", "poison", 98));
    ASSERT_TRUE(queue(move_to_1, "update", "users.camera", 5));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());
    ASSERT_EQ(held_labels(backend), (std::vector<std::string>{"insert.poison 98 alone", "update.users.camera 5"}));
    ASSERT_TRUE(queue("UPDATE users SET camera_x = 3 WHERE id = 5", "update", "users.camera", 5));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(database().query_value("SELECT camera_x FROM users WHERE id = 5"), "3");

    // A newer delete of the row, in flight or in the open batch, outranks a resent write of another kind:
    // the deleted row must not come back.
    ASSERT_TRUE(queue("SELECT 1/0", "insert", "poison", 97));
    ASSERT_TRUE(queue("INSERT INTO widgets VALUES (20, 'old')", "create", "widgets", 20));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(queue("DELETE FROM widgets WHERE id = 20", "delete", "widgets", 20));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    ASSERT_TRUE(queue("SELECT 1/0", "insert", "poison", 96));
    ASSERT_TRUE(queue("INSERT INTO widgets VALUES (21, 'old')", "create", "widgets", 21));
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until_answered());
    ASSERT_EQ(held_labels(backend), (std::vector<std::string>{"insert.poison 96 alone", "create.widgets 21"}));
    ASSERT_TRUE(queue("DELETE FROM widgets WHERE id = 21", "delete", "widgets", 21));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(widgets(), "");
}

TEST_F(DbPipelineTest, BarriersLeaveAndReenterPipelineMode) {
    Log_Capture capture;
    ASSERT_TRUE(queue_widget(1, "queued"));
    ASSERT_TRUE(db_sync_barrier_begin(backend, "chunk hydration"));
    EXPECT_FALSE(backend.pipeline_active);
    EXPECT_EQ(PQpipelineStatus(backend.conn), PQ_PIPELINE_OFF);
    EXPECT_EQ(widgets(), "1=queued");
    EXPECT_TRUE(capture.contains("[Info] [Database] db synchronous barrier begin reason=\"chunk hydration\" pending_results=1 unsynced=1\n"));
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline drain began pending=2\n"));
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline drain complete pending=2 elapsed_ms="));
    EXPECT_TRUE(capture.contains("[Info] [Database] db synchronous barrier ready reason=\"chunk hydration\" elapsed_ms="));

    // Inside the barrier a write runs at once, and reads are plain blocking statements.
    ASSERT_TRUE(queue_widget(2, "blocking"));
    PGresult* read = PQexec(backend.conn, "SELECT count(*) FROM widgets");
    ASSERT_EQ(PQresultStatus(read), PGRES_TUPLES_OK);
    EXPECT_EQ(db_text_value(read, 0, 0), "2");
    PQclear(read);

    ASSERT_TRUE(db_sync_barrier_end(backend, "chunk hydration"));
    EXPECT_TRUE(backend.pipeline_active);
    EXPECT_EQ(PQpipelineStatus(backend.conn), PQ_PIPELINE_ON);
    EXPECT_TRUE(capture.contains("[Info] [Database] db synchronous barrier end reason=\"chunk hydration\"\n"));

    // Batch ids go on after the barrier.
    ASSERT_TRUE(queue_widget(3, "after"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    EXPECT_TRUE(capture.contains("db pipeline batch submitted id=2 statements=1"));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(widgets(), "1=queued,2=blocking,3=after");

    // A barrier that finds the pipeline off does nothing, and its end still enters pipeline mode.
    ASSERT_TRUE(db_sync_barrier_begin(backend, "debug world reset"));
    capture.clear();
    EXPECT_TRUE(db_sync_barrier_begin(backend, "debug world reset"));
    EXPECT_TRUE(capture.lines().empty());
    EXPECT_TRUE(db_sync_barrier_end(backend, "debug world reset"));
    EXPECT_TRUE(backend.pipeline_active);
}

TEST_F(DbPipelineTest, DrainGivesUpAtItsTimeLimitAndTheBarrierFails) {
    PGconn* locker = PQconnectdb(database().url().c_str());
    ASSERT_EQ(PQstatus(locker), CONNECTION_OK);
    PQclear(PQexec(locker, "BEGIN"));
    PGresult* locked = PQexec(locker, "LOCK TABLE widgets IN ACCESS EXCLUSIVE MODE");
    ASSERT_EQ(PQresultStatus(locked), PGRES_COMMAND_OK);
    PQclear(locked);

    ASSERT_TRUE(queue_widget(1, "late"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    // The server cannot answer yet: a pump returns at once and keeps both entries awaited.
    db_async_pump(backend);
    EXPECT_EQ(db_async_awaited_count(backend), 2);

    backend.drain_time_limit_seconds = 0.3;
    Log_Capture capture;
    EXPECT_FALSE(db_sync_barrier_begin(backend, "starter-state read"));
    EXPECT_TRUE(backend.pipeline_active);
    EXPECT_TRUE(capture.contains("[Error] [Database] db pipeline drain gave up after "));
    EXPECT_EQ(db_async_awaited_count(backend), 2);

    PQclear(PQexec(locker, "COMMIT"));
    PQfinish(locker);
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(widgets(), "1=late");
}

TEST_F(DbPipelineTest, AnotherThreadIsRefused) {
    // The owner's batch is awaited, so a drain from elsewhere would have the connection to poll and flush.
    ASSERT_TRUE(queue_widget(2, "from the owner"));
    ASSERT_TRUE(db_async_sync_frame(backend));
    Log_Capture capture;
    Context_Handover handover = context_handover();
    bool sent = true;
    bool drained = true;
    u32 other_index = 0;
    std::thread other([&] {
        adopt_context(handover);
        other_index = db_current_thread_index();
        sent = queue_widget(1, "from elsewhere");
        db_async_pump(backend);
        drained = db_async_drain(backend);
    });
    other.join();
    EXPECT_FALSE(sent);
    EXPECT_FALSE(drained);
    EXPECT_EQ(backend.unsynced_statements, 0);
    EXPECT_EQ(db_async_awaited_count(backend), 2);
    std::string owner = std::to_string(backend.owner_thread);
    std::string current = std::to_string(other_index);
    EXPECT_TRUE(capture.contains("[Error] [Database] db pipeline thread violation operation=send owner_thread=" + owner +
                                 " current_thread=" + current + "\n"));
    EXPECT_TRUE(capture.contains("[Error] [Database] db pipeline thread violation operation=pump owner_thread=" + owner));
    EXPECT_TRUE(capture.contains("[Error] [Database] db pipeline thread violation operation=drain owner_thread=" + owner));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(widgets(), "2=from the owner");
}

TEST_F(DbPipelineTest, DisconnectDrainsThePipelineFirst) {
    ASSERT_TRUE(queue_widget(1, "kept"));
    Log_Capture capture;
    db_disconnect(backend);
    EXPECT_EQ(backend.conn, nullptr);
    EXPECT_FALSE(backend.pipeline_active);
    EXPECT_EQ(widgets(), "1=kept");
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline shutdown drain begin pending_results=1 unsynced=1\n"));
    EXPECT_TRUE(capture.contains("[Info] [Database] db pipeline shutdown drain complete elapsed_ms="));
}

}  // namespace
