/*
 * Exercises the blocking PostgreSQL calls: connecting, running a schema statement, sending a
 * parameterized command and reading a text cell. The fixture's tests connect its backend
 * themselves and leave disconnecting to TearDown. The failed connection needs no server, so it is
 * tested outside the fixture. Captured log lines are checked along with the returned results.
 */
#include "targets/server/database/db_statement.h"
#include "targets/server/database/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

class DbConnectionTest : public Fresh_Database_Test {
protected:
    void TearDown() override {
        // Disconnecting comes before the base teardown because PostgreSQL refuses a plain DROP
        // DATABASE while a session is open on it. This also runs after a failed ASSERT, so the
        // backend may never have connected.
        db_disconnect(backend);
        Fresh_Database_Test::TearDown();
    }
    PostgresBackend backend;
};

}  // namespace

TEST(DbConnect, UnreachableServerFailsWithLibpqMessage) {
    Log_Capture capture(NORMAL);
    PostgresBackend backend;
    // libpq takes a host that starts with a slash as a Unix socket directory, so this fails
    // locally without any name lookup.
    DbResult result = db_connect(backend, "postgresql:///postgres?host=/nonexistent-fobbles-socket-dir&port=1");
    EXPECT_FALSE(result.ok);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(result.error.rfind("Connection to database failed: ", 0), 0u) << result.error;
    EXPECT_GT(result.error.size(), std::string("Connection to database failed: ").size());
    EXPECT_EQ(backend.conn, nullptr);
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 2u);
    EXPECT_EQ(lines[0], "[Info] [Database] Database connection starting.\n");
    std::string expected = "[Error] [Database] " + result.error;
    if (expected.back() != '\n') expected += '\n';
    EXPECT_EQ(lines[1], expected);
}

TEST_F(DbConnectionTest, ConnectsAndRunsBlockingStatements) {
    Log_Capture capture(VERBOSE);
    DbResult connected = db_connect(backend, database().url());
    ASSERT_TRUE(connected.ok) << connected.error;
    EXPECT_TRUE(connected.error.empty());
    EXPECT_TRUE(capture.contains("[Info] [Database] connect.postgres ok "));

    ASSERT_TRUE(db_exec_ddl(backend, "CREATE TABLE notes (id int8 PRIMARY KEY, body text)"));

    // An integer goes as int8 in binary, eight bytes most significant first.
    const char id[8] = {0, 0, 0, 0, 0, 0, 0x01, 0x02};
    // The id bytes have no terminator, so they need format 1 and length 8; 0x01 0x02 at the end
    // gives 1 * 256 + 2 = 258. "hello" is text, for which libpq ignores the length.
    const char* values[] = {id, "hello"};
    const int lengths[] = {8, 0};
    const int formats[] = {1, 0};
    // 20 is PostgreSQL's OID for int8; 0 lets the server infer the type from the column.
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
    // Comparing the whole vector also shows that nothing else was logged since clear().
    EXPECT_EQ(capture.lines(), std::vector<std::string>{"[Error] [Database] " + duplicate.error});

    // A statement that returns rows is not a command: its error text is empty behind the labels.
    DbResult rows = db_send_or_exec_params(backend, "SELECT 1", 0, nullptr, nullptr, nullptr, nullptr, "read", "notes", 0);
    EXPECT_FALSE(rows.ok);
    EXPECT_EQ(rows.error, "read.notes failed: ");
}

TEST_F(DbConnectionTest, TextValueOfNullAndEmptyCells) {
    ASSERT_TRUE(db_connect(backend, database().url()).ok);
    PGresult* result = PQexec(backend.conn, "SELECT NULL::text, ''::text, 'abc'::text");
    ASSERT_EQ(PQresultStatus(result), PGRES_TUPLES_OK);
    // NULL and the empty string read the same here; telling them apart takes PQgetisnull.
    EXPECT_EQ(db_text_value(result, 0, 0), "");
    EXPECT_EQ(db_text_value(result, 0, 1), "");
    EXPECT_EQ(db_text_value(result, 0, 2), "abc");
    PQclear(result);
}

TEST_F(DbConnectionTest, FailedSchemaStatementLogsItsSql) {
    ASSERT_TRUE(db_connect(backend, database().url()).ok);
    // Capturing starts after the connection, so its log lines stay out of the count below.
    Log_Capture capture;
    EXPECT_FALSE(db_exec_ddl(backend, "CREATE TABLE broken (id no_such_type)"));
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].rfind("[Error] [Database] db_exec_ddl failed: ERROR:  type \"no_such_type\" does not exist", 0), 0u)
        << lines[0];
    EXPECT_NE(lines[0].find("\nSQL: CREATE TABLE broken (id no_such_type)\n"), std::string::npos) << lines[0];
}
