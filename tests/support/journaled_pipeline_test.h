#pragma once

// A fixture for tests of the write pipeline with its journal over a fresh database: the tables made by the
// test, the journal opened in a folder of its own, pipeline mode started; a connection that can be cut and
// restored at will. Everything is undone afterwards, the folder removed.

#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_write_journal.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>

class Journaled_Pipeline_Test : public Fresh_Database_Test {
protected:
    // Makes the tables the test writes (and whatever rows they need), on the fixture's connection, before
    // the journal reads its identity.
    virtual void make_tables() = 0;

    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        char pattern[] = "/tmp/fobbles-journal-XXXXXX";
        ASSERT_NE(nullptr, mkdtemp(pattern));
        folder = pattern;
        path = (folder / "journal" / "database_writes.journal").string();
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(backend, database().url()).ok);
        ASSERT_NO_FATAL_FAILURE(make_tables());
        ASSERT_TRUE(db_read_journal_identity(backend, identity).ok);
        ASSERT_TRUE(db_write_journal_open(backend, journal, path, identity, DB_WRITE_JOURNAL_DEFAULT_MAX_BYTES));
        ASSERT_TRUE(db_async_start(backend));
    }

    void TearDown() override {
        backend.drain_time_limit_seconds = 0.3;
        backend.next_reconnect_time = 0.0;
        db_write_journal_close(backend);
        db_disconnect(backend);
        backend.drain_time_limit_seconds = 10.0;
        reset_server_persistence_state();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
        Fresh_Database_Test::TearDown();
    }

    // The link is cut and stays cut until `restore`.
    void lose() {
        db_connection_broken(backend, "link cut");
        backend.next_reconnect_time = 1e18;
    }
    bool restore() {
        backend.next_reconnect_time = 0.0;
        return pump_until([&] { return !backend.connection_lost; });
    }

    bool pump_until(const std::function<bool()>& done, int rounds = 400) {
        for (int round = 0; round < rounds; ++round) {
            db_async_pump(backend);
            if (done()) return true;
            if (backend.conn && !backend.connection_lost) PQflush(backend.conn);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    // Waits until the journal has made the frames up to `batch` durable.
    bool durable_through(s64 batch) {
        for (int wait = 0; wait < 500; ++wait) {
            if (db_journal_durable_batch(backend) >= batch) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        return false;
    }

    PostgresBackend& backend = main_db_backend;
    DbWriteJournal journal;
    DbJournalIdentity identity;
    std::filesystem::path folder;
    std::string path;
};
