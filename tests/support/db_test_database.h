#pragma once

// A fresh, empty PostgreSQL database for one test, created on the private server whose URL the test
// command exports as FOBBLES_TEST_DATABASE_URL, and dropped again when the object goes away.

#include <gtest/gtest.h>

#include <memory>
#include <string>

class Db_Test_Database {
public:
    // Creates a database with a unique name; `ok()` tells whether it worked and `error()` why not.
    Db_Test_Database();
    // Attaches to a database that another process of the test made (a child run on its parent's
    // database): it is used, never dropped.
    explicit Db_Test_Database(const std::string& url);
    ~Db_Test_Database();
    Db_Test_Database(const Db_Test_Database&) = delete;
    Db_Test_Database& operator=(const Db_Test_Database&) = delete;

    bool ok() const { return ok_; }
    const std::string& error() const { return error_; }
    const std::string& name() const { return name_; }
    // A libpq connection string for the new database.
    const std::string& url() const { return url_; }

    // Runs SQL on the new database through a connection of its own; returns libpq's error text, empty on
    // success.
    std::string exec(const std::string& sql) const;
    // Adds an account with its subscription under the same id (the columns a test does not care about
    // left empty); returns libpq's error text, empty on success.
    std::string add_account(long long id, const std::string& username) const;
    // The first column of the first row of a query, or "<error: ...>".
    std::string query_value(const std::string& sql) const;
    // Sessions on the new database other than the asking one, narrowed by `filter` (" AND usename = ...");
    // -1 when the count could not be read.
    long long sessions(const std::string& filter = "") const;
    // The same count once it reaches `expected`, or the last count after 10 s: the backend of a closed
    // connection leaves the activity view only when it has finished exiting, a moment after its client.
    long long sessions_once_settled(long long expected, const std::string& filter = "") const;

private:
    bool ok_ = false;
    bool owned_ = true;
    std::string error_;
    std::string name_;
    std::string url_;
};

// SQL on any database by its URL, through a connection of its own: libpq's error text, empty on success.
std::string db_exec_on(const std::string& url, const std::string& sql);
// The first column of the first row of a query on any database by its URL, or "<error: ...>".
std::string db_query_value_on(const std::string& url, const std::string& sql);

// The private server's URL, or empty when the test command did not set one.
std::string db_test_admin_url();

// The same connection string with another database name.
std::string db_url_with_database(const std::string& url, const std::string& database);

// A fixture that gives each test its own database; skips the test only when no server URL is set.
class Fresh_Database_Test : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    Db_Test_Database& database() { return *database_; }

private:
    std::unique_ptr<Db_Test_Database> database_;
};
