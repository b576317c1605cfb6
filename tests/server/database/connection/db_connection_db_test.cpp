#include "definitions/logger.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

class DbConnectionTest : public Fresh_Database_Test {
protected:
    void TearDown() override {
        db_disconnect(backend);
        Fresh_Database_Test::TearDown();
    }
    PostgresBackend backend;
};

TEST(DbConnect, UnreachableServerFailsWithLibpqMessage) {
    Log_Capture capture(NORMAL);
    PostgresBackend backend;
    DbResult result = db_connect(backend, "postgresql:///postgres?host=/nonexistent-fobbles-socket-dir&port=1");
    EXPECT_FALSE(result.ok);
    EXPECT_EQ(result.error.rfind("Connection to database failed: ", 0), 0u) << result.error;
    EXPECT_GT(result.error.size(), std::string("Connection to database failed: ").size());
    EXPECT_EQ(backend.conn, nullptr);
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Info] [Database] Database connection starting.\n");
    // libpq's message spans lines; the log line shows its line breaks escaped, on one line.
    EXPECT_EQ(lines[1], "[Error] [Database] " + std::string(log_format_message("%", result.error)) + "\n");
    EXPECT_EQ(lines[1].size() - 1, lines[1].find('\n')) << "only the line's own end is a line break";
}

TEST(LibpqSocketPoll, OnlyMinusOneWaitsWithoutLimit) {
    int sockets[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, sockets), 0);
    // The other end writes only if nobody has answered for a long time, so a poll that waits without
    // limit returns "ready" instead of hanging, and a poll that does not wait never sees the byte.
    std::mutex mutex;
    std::condition_variable answered_signal;
    bool answered = false;
    std::thread writer([&] {
        std::unique_lock lock(mutex);
        if (!answered_signal.wait_for(lock, std::chrono::seconds(5), [&] { return answered; })) {
            char byte = 1;
            EXPECT_EQ(write(sockets[1], &byte, 1), 1);
        }
    });
    struct Case {
        pg_usec_time_t end_time;
        const char* name;
    };
    const Case cases[] = {{0, "zero"}, {-5, "negative"}, {PQgetCurrentTimeUSec() - 1000000, "past"}};
    for (const Case& c : cases) EXPECT_EQ(PQsocketPoll(sockets[0], 1, 0, c.end_time), 0) << c.name;
    {
        std::lock_guard lock(mutex);
        answered = true;
    }
    answered_signal.notify_one();
    writer.join();
    close(sockets[0]);
    close(sockets[1]);
}

TEST_F(DbConnectionTest, ConnectsAndRunsBlockingStatements) {
    Log_Capture capture(VERY_VERBOSE);
    DbResult connected = db_connect(backend, database().url());
    ASSERT_TRUE(connected.ok) << connected.error;
    EXPECT_TRUE(connected.error.empty());
    EXPECT_TRUE(capture.contains("[Info] [Database] connect.postgres ok "));

    ASSERT_TRUE(db_exec_ddl(backend, "CREATE TABLE notes (id int8 PRIMARY KEY, body text)"));

    // An integer goes as int8 in binary, eight bytes most significant first.
    const char id[8] = {0, 0, 0, 0, 0, 0, 0x01, 0x02};
    const char* values[] = {id, "hello"};
    const int lengths[] = {8, 0};
    const int formats[] = {1, 0};
    const Oid types[] = {20, 0};
    DbResult written = db_send_or_exec_params(backend, "INSERT INTO notes VALUES ($1, $2)", 2, types, values, lengths,
                                              formats, "insert", "notes", 258);
    EXPECT_TRUE(written.ok) << written.error;
    EXPECT_EQ(database().query_value("SELECT body FROM notes WHERE id = 258"), "hello");

    // A duplicate fails with the server's message behind the labels.
    capture.clear();
    DbResult duplicate = db_send_or_exec_params(backend, "INSERT INTO notes VALUES ($1, $2)", 2, types, values,
                                                lengths, formats, "insert", "notes", 258);
    EXPECT_FALSE(duplicate.ok);
    EXPECT_EQ(duplicate.error.rfind("insert.notes failed: ERROR:  duplicate key value", 0), 0u) << duplicate.error;
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Error] [Database] " + std::string(log_format_message("%", duplicate.error)) + "\n"});

    // A statement that returns rows is not a command: its error text is empty behind the labels.
    DbResult rows = db_send_or_exec_params(backend, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, "read", "notes", 0);
    EXPECT_FALSE(rows.ok);
    EXPECT_EQ(rows.error, "read.notes failed: ");
}

// The statements the server holds prepared for this connection, by their text.
std::vector<std::string> prepared_texts(PGconn* conn) {
    std::vector<std::string> texts;
    PGresult* result = PQexec(conn, "SELECT statement FROM pg_prepared_statements ORDER BY statement");
    if (PQresultStatus(result) == PGRES_TUPLES_OK) {
        for (int row = 0; row < PQntuples(result); ++row) texts.emplace_back(PQgetvalue(result, row, 0));
    }
    PQclear(result);
    return texts;
}

// A blocking write prepares its text once per connection and then runs it by name; a name the server has
// lost, or a text it refuses, falls back to sending the text, with the result and error of that; and the
// pipeline, started later on the same connection, runs what the blocking writes prepared without a fault.
TEST_F(DbConnectionTest, BlockingWritesRunPreparedStatements) {
    ASSERT_TRUE(db_connect(backend, database().url()).ok);
    ASSERT_TRUE(db_exec_ddl(backend, "CREATE TABLE notes (id int8 PRIMARY KEY, body text)"));
    const char* const upsert = "INSERT INTO notes VALUES ($1, $2) ON CONFLICT (id) DO UPDATE SET body = EXCLUDED.body";
    const Oid types[] = {20, 0};
    const int lengths[] = {8, 0};
    const int formats[] = {1, 0};
    auto write = [&](u8 id, const char* body) {
        const char key[8] = {0, 0, 0, 0, 0, 0, 0, static_cast<char>(id)};
        const char* values[] = {key, body};
        return db_send_or_exec_params(backend, upsert, 2, types, values, lengths, formats, "upsert", "notes", id);
    };
    Log_Capture capture(NORMAL);

    for (u8 id = 1; id <= 3; ++id) EXPECT_TRUE(write(id, "one").ok);
    EXPECT_TRUE(write(2, "two").ok);
    EXPECT_EQ(prepared_texts(backend.conn), std::vector<std::string>{upsert});
    EXPECT_EQ(database().query_value("SELECT string_agg(id || '=' || body, ',' ORDER BY id) FROM notes"), "1=one,2=two,3=one");

    // The server forgets every prepared statement: the next write still lands, and the one after prepares anew.
    PQclear(PQexec(backend.conn, "DEALLOCATE ALL"));
    EXPECT_TRUE(write(4, "four").ok);
    EXPECT_TRUE(write(5, "five").ok);
    EXPECT_EQ(prepared_texts(backend.conn), std::vector<std::string>{upsert});
    EXPECT_EQ(database().query_value("SELECT count(*) FROM notes"), "5");
    EXPECT_EQ(capture.text(), "");

    // A text the server refuses reports the error of the text sent unprepared, once, and leaves nothing
    // prepared.
    const char id[8] = {0, 0, 0, 0, 0, 0, 0, 9};
    const char* values[] = {id};
    const char* const refused_text = "INSERT INTO missing VALUES ($1)";
    const std::string unprepared_error = db_exec_blocking(backend, refused_text, 1, types, values, lengths, formats, 0,
                                                          PGRES_COMMAND_OK, "insert", "missing")
                                                 .check.error;
    EXPECT_NE(unprepared_error.find("\"missing\" does not exist"), std::string::npos) << unprepared_error;
    capture.clear();
    DbResult refused = db_send_or_exec_params(backend, refused_text, 1, types, values, lengths, formats, "insert",
                                              "missing", 9);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.error, unprepared_error);
    EXPECT_EQ(capture.lines().size(), 1u) << capture.text();
    EXPECT_EQ(prepared_texts(backend.conn), std::vector<std::string>{upsert});
    capture.clear();

    ASSERT_TRUE(db_async_start(backend));
    EXPECT_TRUE(write(6, "six").ok);
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(database().query_value("SELECT body FROM notes WHERE id = 6"), "six");
    EXPECT_TRUE(capture.matching("[Error]").empty()) << capture.text();
    EXPECT_TRUE(capture.matching("[Warning]").empty()) << capture.text();
}

TEST_F(DbConnectionTest, TextValueOfNullAndEmptyCells) {
    ASSERT_TRUE(db_connect(backend, database().url()).ok);
    PGresult* result = PQexec(backend.conn, "SELECT NULL::text, ''::text, 'abc'::text");
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK);
    EXPECT_EQ(db_text_value(result, 0, 0), "");
    EXPECT_EQ(db_text_value(result, 0, 1), "");
    EXPECT_EQ(db_text_value(result, 0, 2), "abc");
    PQclear(result);
}

TEST_F(DbConnectionTest, BinaryInt8CellsReadMostSignificantByteFirst) {
    ASSERT_TRUE(db_connect(backend, database().url()).ok);
    PGresult* result = PQexecParams(backend.conn, "SELECT 258::int8, (-2)::int8, NULL::int8, 7::int4", 0, nullptr,
                                    nullptr, nullptr, nullptr, 1);
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK);
    struct Case {
        s32 column;
        bool ok;
        s64 value;
    };
    // A NULL or a cell of another width leaves the value as it was.
    const Case cases[] = {{0, true, 258}, {1, true, -2}, {2, false, 99}, {3, false, 99}};
    for (const Case& c : cases) {
        s64 value = 99;
        EXPECT_EQ(db_binary_int8_value(result, 0, c.column, value), c.ok) << c.column;
        EXPECT_EQ(value, c.value) << c.column;
    }
    PQclear(result);
}

TEST_F(DbConnectionTest, FailedSchemaStatementLogsItsSql) {
    ASSERT_TRUE(db_connect(backend, database().url()).ok);
    Log_Capture capture;
    EXPECT_FALSE(db_exec_ddl(backend, "CREATE TABLE broken (id no_such_type)"));
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[Error] [Database] db_exec_ddl failed: ERROR:  type \"no_such_type\" does not exist", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("\nSQL: CREATE TABLE broken (id no_such_type)\n"), std::string::npos) << lines[0];
}

}  // namespace
