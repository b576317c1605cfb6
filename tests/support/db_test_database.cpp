/*
 * Creates throwaway PostgreSQL databases for tests and runs SQL on them through libpq. Both SQL
 * helpers open a connection of their own and close it before returning, so nothing tied to a
 * session (SET, temporary tables, an open transaction) carries over to the next call. A
 * default-constructed object creates its database over the admin URL, derives its own URL from
 * that one and drops the database in its destructor. The fixture holds one such object from SetUp
 * to TearDown.
 */
#include "tests/support/db_test_database.h"

#include <libpq-fe.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <memory>
#include <thread>

namespace {

// The quotes keep empty values and values with spaces whole in a keyword=value string; a quote or
// backslash inside gets a backslash in front, so a'b becomes 'a\'b'.
std::string quote_conninfo_value(const std::string& value) {
    std::string quoted = "'";
    for (char c : value) {
        if (c == '\'' || c == '\\') quoted.push_back('\\');
        quoted.push_back(c);
    }
    quoted.push_back('\'');
    return quoted;
}

}  // namespace

std::string db_exec_on(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        // The message belongs to the connection, so it is copied before PQfinish, which a failed
        // connection needs too. Empty text would read as success, hence the fallback.
        std::string error = PQerrorMessage(conn);
        PQfinish(conn);
        return error.empty() ? "connection failed" : error;
    }
    // Statements sent in one string run as one transaction unless they control it themselves.
    // CREATE DATABASE and DROP DATABASE refuse to run inside a transaction, so each must be sent
    // alone.
    PGresult* result = PQexec(conn, sql.c_str());
    std::string error;
    ExecStatusType status = PQresultStatus(result);
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) error = PQresultErrorMessage(result);
    PQclear(result);
    PQfinish(conn);
    return error;
}

std::string db_query_value_on(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    if (PQstatus(conn) != CONNECTION_OK) {
        std::string error = PQerrorMessage(conn);
        PQfinish(conn);
        return "<error: " + error + ">";
    }
    PGresult* result = PQexec(conn, sql.c_str());
    std::string value;
    // A NULL in the first cell gives an empty string, just as a result without rows does.
    if (PQresultStatus(result) != PGRES_TUPLES_OK) value = std::string("<error: ") + PQresultErrorMessage(result) + ">";
    else if (PQntuples(result) > 0 && PQnfields(result) > 0) value = PQgetvalue(result, 0, 0);
    PQclear(result);
    PQfinish(conn);
    return value;
}

std::string db_test_admin_url() {
    const char* url = std::getenv("FOBBLES_TEST_DATABASE_URL");
    return url ? url : "";
}

std::string db_url_with_database(const std::string& url, const std::string& database) {
    char* parse_error = nullptr;
    PQconninfoOption* options = PQconninfoParse(url.c_str(), &parse_error);
    if (!options) {
        if (parse_error) PQfreemem(parse_error);
        return {};
    }
    std::string conninfo;
    // The option array ends at a null keyword, and options without a value are left out. With
    // database b, "host=h dbname=a" becomes "host='h' dbname='b'".
    for (PQconninfoOption* option = options; option->keyword; ++option) {
        std::string keyword = option->keyword;
        if (keyword == "dbname") continue;
        if (!option->val) continue;
        conninfo += keyword + "=" + quote_conninfo_value(option->val) + " ";
    }
    conninfo += "dbname=" + quote_conninfo_value(database);
    PQconninfoFree(options);
    return conninfo;
}

Db_Test_Database::Db_Test_Database() {
    std::string admin = db_test_admin_url();
    if (admin.empty()) {
        error_ = "FOBBLES_TEST_DATABASE_URL is not set";
        return;
    }
    static std::atomic<unsigned> counter{0};
    auto now = std::chrono::steady_clock::now().time_since_epoch().count();
    // The process id separates test processes running at once, the counter separates objects
    // within one process, and the clock part helps when a process id is reused. Lowercase letters,
    // digits and underscores let the name stand unquoted in SQL.
    name_ = "fobbles_test_" + std::to_string(getpid()) + "_" + std::to_string(counter.fetch_add(1)) + "_" +
            std::to_string(static_cast<unsigned long long>(now) % 1000000007ULL);
    error_ = db_exec_on(admin, "CREATE DATABASE " + name_);
    if (!error_.empty()) return;
    url_ = db_url_with_database(admin, name_);
    ok_ = !url_.empty();
    if (!ok_) error_ = "could not build the test database URL";
}

Db_Test_Database::Db_Test_Database(const std::string& url) : ok_(!url.empty()), owned_(false), url_(url) {
    if (!ok_) error_ = "no database to attach to";
}

Db_Test_Database::~Db_Test_Database() {
    if (!ok_ || !owned_) return;
    // FORCE ends sessions still connected to the database, which would otherwise make the drop
    // fail.
    db_exec_on(db_test_admin_url(), "DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

std::string Db_Test_Database::exec(const std::string& sql) const { return db_exec_on(url_, sql); }

std::string Db_Test_Database::add_account(long long id, const std::string& username) const {
    const std::string n = std::to_string(id);
    // Both inserts travel in one string, so when the second fails the first is undone as well.
    return exec("INSERT INTO subscriptions VALUES (" + n + ", '', '', 'active');"
                "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) VALUES (" +
                n + ", '" + username + "', '', '', '', '', " + n + ")");
}

std::string Db_Test_Database::query_value(const std::string& sql) const { return db_query_value_on(url_, sql); }

void Fresh_Database_Test::SetUp() {
    // The skip returns from SetUp and keeps the test body from running. TearDown still runs, and
    // resetting the empty pointer there does nothing.
    if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    database_ = std::make_unique<Db_Test_Database>();
    ASSERT_TRUE(database_->ok()) << database_->error();
}

void Fresh_Database_Test::TearDown() { database_.reset(); }

// The filter is pasted straight after the WHERE clause, so a non-empty one must begin with " AND".
long long Db_Test_Database::sessions(const std::string& filter) const {
    std::string count = query_value(
        "SELECT count(*) FROM pg_stat_activity WHERE datname = current_database() AND pid <> pg_backend_pid()" + filter);
    char* end = nullptr;
    long long value = std::strtoll(count.c_str(), &end, 10);
    // Error text stops the parse at its first character: "<error: ...>" gives -1, while "3" gives
    // 3.
    return count.empty() || *end != '\0' ? -1 : value;
}

long long Db_Test_Database::sessions_once_settled(long long expected, const std::string& filter) const {
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    long long count = sessions(filter);
    // A count that could not be read (-1) differs from any real expected count, so it is retried
    // until the deadline too.
    while (count != expected && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        count = sessions(filter);
    }
    return count;
}
