// The write journal over a real database: while the connection is lost each frame's writes become a durable
// record, the records replay in order (twice gives the same rows, plain INSERTs included), a torn last record
// is dropped, a journal of another database is set aside, a full journal stops taking frames and holds newer
// writes until it is emptied, and the journal is emptied once the database has taken its writes.

#include "definitions/logger.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/db_write_journal.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/journaled_pipeline_test.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

constexpr const char* JOURNAL_TABLES =
    "CREATE TABLE widgets (id int8 PRIMARY KEY, value text, weight int8);"
    "CREATE TABLE orders (id int8 PRIMARY KEY, volume int8 NOT NULL);";

// The writes of the test's frames: a widget upsert with a binary id, a text value (or NULL) and a binary
// weight; a plain INSERT of an order; an UPDATE of its volume; a DELETE.
struct Widget {
    s64 id;
    const char* value;  // null: SQL NULL
    s64 weight;
};

class Write_Journal_Test : public Journaled_Pipeline_Test {
protected:
    void make_tables() override { ASSERT_TRUE(db_exec_ddl(backend, JOURNAL_TABLES)); }

    bool upsert(const Widget& widget) {
        static const char* SQL = "INSERT INTO widgets (id, value, weight) VALUES ($1, $2, $3) "
                                 "ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value, weight = EXCLUDED.weight";
        DbInt8 id(widget.id);
        DbInt8 weight(widget.weight);
        const Oid types[] = {DB_INT8_OID, 25, DB_INT8_OID};
        const char* values[] = {id.bytes, widget.value, weight.bytes};
        const int lengths[] = {8, 0, 8};
        const int formats[] = {1, 0, 1};
        return db_async_send_params(backend, "upsert", "widgets", widget.id, SQL, 3, types, values, lengths, formats, 0,
                                    PGRES_COMMAND_OK);
    }
    bool plain(const std::string& sql, const char* operation, const char* table, s64 id) {
        return db_async_send_params(backend, operation, table, id, sql, 0, nullptr, nullptr, nullptr, nullptr, 0,
                                    PGRES_COMMAND_OK);
    }
    bool create_order(s64 id, s64 volume) {
        return plain("INSERT INTO orders VALUES (" + std::to_string(id) + ", " + std::to_string(volume) + ")", "create",
                     "orders", id);
    }
    bool set_volume(s64 id, s64 volume) {
        return plain("UPDATE orders SET volume = " + std::to_string(volume) + " WHERE id = " + std::to_string(id), "update",
                     "orders", id);
    }

    // Two frames written while the connection is lost; the batch numbers of their records.
    std::vector<s64> two_lost_frames() {
        lose();
        EXPECT_TRUE(upsert({1, "first", 10}));
        EXPECT_TRUE(create_order(5, 3));
        EXPECT_TRUE(db_async_sync_frame(backend));
        s64 first = db_async_last_batch_id(backend);
        EXPECT_TRUE(upsert({1, "second", 20}));
        EXPECT_TRUE(upsert({2, nullptr, 7}));
        EXPECT_TRUE(set_volume(5, 2));
        EXPECT_TRUE(create_order(6, 9));
        EXPECT_TRUE(plain("DELETE FROM orders WHERE id = 6", "delete", "orders", 6));
        EXPECT_TRUE(db_async_sync_frame(backend));
        return {first, db_async_last_batch_id(backend)};
    }

    // The process dies with the database unreachable: what is durable in the journal is all that is left.
    void crash_and_reconnect() {
        db_write_journal_close(backend);
        backend.drain_time_limit_seconds = 0.1;
        db_disconnect(backend);
        backend.drain_time_limit_seconds = 10.0;
        backend.next_reconnect_time = 0.0;
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(backend, database().url()).ok);
    }

    std::string rows() {
        return database().query_value(
            "SELECT coalesce(string_agg(id || ':' || coalesce(value, 'null') || ':' || weight, ' ' ORDER BY id), '') FROM widgets") +
               " | " +
               database().query_value(
                   "SELECT coalesce(string_agg(id || ':' || volume, ' ' ORDER BY id), '') FROM orders");
    }

};

TEST_F(Write_Journal_Test, LostFramesBecomeDurableRecordsThatReplayInOrderAndTwiceGiveTheSameRows) {
    std::vector<s64> batches = two_lost_frames();
    ASSERT_LT(batches[0], batches[1]) << "each lost frame numbers a batch of its own";
    ASSERT_TRUE(durable_through(batches[1]));
    Client_Outbox_Pipeline seen = client_outbox_main_pipeline();
    EXPECT_TRUE(seen.unreachable);
    EXPECT_TRUE(seen.journal);
    EXPECT_EQ(batches[1], seen.journaled_through_batch) << "the outbox may let both frames go";
    EXPECT_EQ(" | ", rows()) << "nothing reached the database";

    crash_and_reconnect();
    Log_Capture capture(NORMAL);
    DbJournalReplay first = db_replay_write_journal(backend, path, identity);
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(2, first.frames);
    EXPECT_EQ(7, first.writes);
    EXPECT_EQ(0, first.already_stored);
    EXPECT_EQ("1:second:20 2:null:7 | 5:2", rows());
    EXPECT_EQ(1u, capture.matching("[Info] [Database] db write journal replayed: 2 frames, 7 writes (0 found stored already)").size())
        << capture.text();

    // A crash during the replay, or after it and before the journal was emptied: the same records again.
    DbJournalReplay second = db_replay_write_journal(backend, path, identity);
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(1, second.already_stored) << "order 5 was created before; order 6 was deleted after its create";
    EXPECT_EQ("1:second:20 2:null:7 | 5:2", rows());
}

TEST_F(Write_Journal_Test, ATornLastRecordIsDroppedWithOneWarning) {
    std::vector<s64> batches = two_lost_frames();
    ASSERT_TRUE(durable_through(batches[1]));
    crash_and_reconnect();
    // The crash came in the middle of the second record's append.
    fs::resize_file(path, fs::file_size(path) - 5);

    Log_Capture capture(NORMAL);
    DbJournalReplay replay = db_replay_write_journal(backend, path, identity);
    ASSERT_TRUE(replay.ok) << replay.error;
    EXPECT_TRUE(replay.torn);
    EXPECT_EQ(1, replay.frames);
    EXPECT_EQ("1:first:10 | 5:3", rows());
    EXPECT_EQ(1u, capture.matching("[Warning] [Database] db write journal ").size()) << capture.text();
    EXPECT_EQ(1u, capture.matching("ends in a torn record").size());
}

TEST_F(Write_Journal_Test, AJournalOfAnotherDatabaseIsSetAsideNotReplayed) {
    std::vector<s64> batches = two_lost_frames();
    ASSERT_TRUE(durable_through(batches[1]));
    crash_and_reconnect();

    struct Case {
        const char* what;
        DbJournalIdentity other;
    };
    const Case cases[] = {
        {"another database of the cluster", {identity.system_identifier, identity.database_name + "_other"}},
        {"the same name in another cluster", {identity.system_identifier + "0", identity.database_name}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Log_Capture capture(NORMAL);
        DbJournalReplay replay = db_replay_write_journal(backend, path, c.other);
        ASSERT_TRUE(replay.ok) << replay.error;
        EXPECT_TRUE(replay.set_aside);
        EXPECT_EQ(0, replay.frames);
        EXPECT_EQ(" | ", rows());
        EXPECT_FALSE(fs::exists(path));
        EXPECT_EQ(1u, capture.matching("not replayed, set aside as ").size()) << capture.text();
        EXPECT_EQ(1u, capture.lines().size()) << capture.text();
        // Put it back for the next case.
        for (const fs::directory_entry& entry : fs::directory_iterator(fs::path(path).parent_path())) {
            if (entry.path().string().find(".other-database-") != std::string::npos) fs::rename(entry.path(), path);
        }
    }
    // Its own database takes it.
    ASSERT_TRUE(db_replay_write_journal(backend, path, identity).ok);
    EXPECT_EQ("1:second:20 2:null:7 | 5:2", rows());
}

TEST_F(Write_Journal_Test, TheJournalIsEmptiedOnceTheDatabaseHasTakenItsWritesAndFramesAreRecordedUntilThen) {
    std::vector<s64> batches = two_lost_frames();
    ASSERT_TRUE(durable_through(batches[1]));
    Log_Capture capture(NORMAL);
    // The outage's periodic warning counts what waits: in the journal, and in memory only.
    backend.last_lost_warning_time -= DB_LOST_WARNING_INTERVAL;
    db_async_pump(backend);
    EXPECT_EQ(1u, capture.matching("[Warning] [Database] db connection still lost after 0 s; 6 writes waiting: 2 frames with 7 "
                                   "writes in the journal, 6 in memory").size())
        << capture.text();
    ASSERT_TRUE(restore());
    EXPECT_EQ(1u, capture.matching("; 6 writes to send again, 2 frames with 7 writes of them in the journal").size())
        << capture.text();
    // The first frame after the return sends the held writes and one write of its own; it is recorded too,
    // since the journal still holds records when it is made.
    ASSERT_TRUE(upsert({3, "after", 1}));
    ASSERT_TRUE(db_async_sync_frame(backend));
    EXPECT_EQ(3, journal.frames);
    ASSERT_TRUE(pump_until([&] { return capture.contains("db write journal emptied"); }));
    EXPECT_EQ(1u, capture.matching("[Info] [Database] db write journal emptied: its 3 frames with 8 writes are stored").size())
        << capture.text();
    EXPECT_EQ("1:second:20 2:null:7 3:after:1 | 5:2", rows());
    EXPECT_EQ(DURABLE_LOG_FRAME_BYTES + journal.header.size(), fs::file_size(path)) << "only its name is left";

    // Caught up: frames go to the database alone again.
    ASSERT_TRUE(upsert({3, "later", 2}));
    ASSERT_TRUE(db_async_sync_frame(backend));
    EXPECT_EQ(0, journal.frames);
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ(DURABLE_LOG_FRAME_BYTES + journal.header.size(), fs::file_size(path));
}

TEST_F(Write_Journal_Test, AFullJournalTakesNoMoreFramesWarnsOnceAndHoldsNewerWritesUntilItIsEmptied) {
    // Room for the name and the first frame only.
    db_write_journal_close(backend);
    ASSERT_TRUE(db_write_journal_open(backend, journal, path, identity, 420));
    Log_Capture capture(NORMAL);
    lose();
    ASSERT_TRUE(upsert({1, "kept", 1}));
    ASSERT_TRUE(db_async_sync_frame(backend));
    s64 kept = db_async_last_batch_id(backend);
    ASSERT_TRUE(durable_through(kept));
    for (int frame = 0; frame < 3; ++frame) {
        ASSERT_TRUE(upsert({2, "a value long enough to pass the bound of the journal, frame after frame", frame}));
        ASSERT_TRUE(db_async_sync_frame(backend));
    }
    EXPECT_TRUE(journal.full);
    EXPECT_EQ(kept, db_journal_durable_batch(backend)) << "the later frames' packets wait for the database";
    EXPECT_LT(kept, db_async_last_batch_id(backend));
    EXPECT_EQ(1u, capture.matching("[Warning] [Database] db write journal is full").size()) << capture.text();

    // Back: what was held goes alone; a newer write waits until the journal is emptied, then follows.
    ASSERT_TRUE(restore());
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(upsert({1, "newer", 5}));
    EXPECT_EQ(1u, backend.held_writes.size()) << "held behind the gap";
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(pump_until([&] { return capture.contains("db write journal emptied"); }));
    EXPECT_EQ("1:kept:1 2:a value long enough to pass the bound of the journal, frame after frame:2 | ", rows());
    EXPECT_FALSE(journal.full);
    ASSERT_TRUE(db_async_sync_frame(backend));
    ASSERT_TRUE(db_async_drain(backend));
    EXPECT_EQ("1:newer:5 2:a value long enough to pass the bound of the journal, frame after frame:2 | ", rows());
}

}  // namespace
