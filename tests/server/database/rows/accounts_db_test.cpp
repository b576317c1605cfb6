// Accounts, player columns and claims against a real database, the timetable retries, and the start-up
// load that turns them into players and claim tables.

#include "game/chunk/chunk_claims.h"
#include "game/chunk/tilemap.h"
#include "game/player/authoritative_players.h"
#include "game/task/default_timetable.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/world/player_timetable_port.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

namespace {

// Runs the account, claim and timetable functions on a fresh, migrated database and checks them
// from several sides: the returned result, the stored row and the captured log lines. The game's
// calls go through `backend()`, while `database()` prepares and inspects rows over another
// connection, so it sees committed data and still works when the first connection is cut. The id
// counters, the player map, the retry list and the claim tables are global, which is why SetUp and
// TearDown both reset state. Tests that switch the pipeline on must close the batch and wait for
// its answers before they look at rows. The packed colour test at the end needs no database.
class Accounts : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        // A skip or a fatal failure inside the base SetUp only returns from that call, so it has
        // to be asked for here, or the lines below would run without a database.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(backend(), database().url()).ok);
        ASSERT_TRUE(run_migrations(backend()).ok);
        // The migrated database already holds accounts 0 and 1, and the tests add their own rows
        // from 20 upwards. Starting both counters at 10 keeps created accounts clear of either
        // group, and the first one created gets id 10.
        server_runtime_state.next_player_id = 10;
        server_runtime_state.next_subscription_id = 10;
        reset_player_timetable_persistence_retries();
        reset_home_chunk_claims();
    }
    // GoogleTest calls TearDown even after a skipped or failed SetUp, so these steps also run on a
    // backend that was never connected. The globals outlive the test, and whatever stayed in them
    // would be seen by the next one.
    void TearDown() override {
        db_disconnect(backend());
        db_reset_runtime_caches(backend());
        deinit_authoritative_players();
        reset_player_timetable_persistence_retries();
        reset_home_chunk_claims();
        server_runtime_state.next_player_id = 1;
        server_runtime_state.next_subscription_id = 1;
        Fresh_Database_Test::TearDown();
    }
    static PostgresBackend& backend() { return main_db_backend; }

    // The subscription takes the same id as the user and goes in first, so that the user row can
    // point at it. `name` and `extra_sql` are pasted into the statement unescaped, so a name must
    // not hold a single quote. A failed ASSERT only leaves this helper: the test is marked as
    // failed but runs on.
    void add_user(s64 id, const std::string& name, const std::string& extra_sql = "") {
        ASSERT_EQ("", database().exec("INSERT INTO subscriptions VALUES (" + std::to_string(id) + ", '', '', 'active');"
                                      "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                                      "VALUES (" + std::to_string(id) + ", '" + name + "', 'pw', 'First', 'Last', 'e@x', " +
                                      std::to_string(id) + ");" + extra_sql));
    }

    // Pumps until no statement is awaited. Each round waits at most 25000 microseconds for
    // something to read, so 400 rounds give up after about 10 seconds. True means that the answers
    // are in, not that the statements succeeded.
    bool pump_until_answered() {
        for (int round = 0; round < 400; ++round) {
            db_async_pump(backend());
            if (db_async_awaited_count(backend()) == 0) return true;
            // Output that libpq still buffers has to leave first; otherwise the poll could wait
            // for an answer to a statement the server has not received.
            PQflush(backend().conn);
            PQsocketPoll(PQsocket(backend().conn), 1, 0, PQgetCurrentTimeUSec() + 25000);
        }
        return false;
    }

    // The pointer leads into `read.accounts`, so it lasts only as long as that result does. An id
    // that is not there gives null, which callers check before they use it.
    const Account* find(const DbAccountsRead& read, u64 id) {
        for (const Account& account : read.accounts)
            if (account.id == id) return &account;
        return nullptr;
    }
};

// Builds a JSON array by hand: WORK and EAT become ["WORK","EAT"], the comma coming from the
// second entry on, and an empty list becomes []. Nothing is escaped, which is enough for enum
// names.
std::string slots_text(const std::vector<std::string>& slots) {
    std::string text = "[";
    for (std::size_t i = 0; i < slots.size(); ++i) text += (i ? ",\"" : "\"") + slots[i] + "\"";
    return text + "]";
}

// Taken from the compiled default rather than written out, so the JSON in the tests follows when
// that default changes.
std::vector<std::string> default_slots() {
    std::vector<std::string> slots;
    for (FOBBLE_TIMETABLE_ACTIVITY slot : make_default_player_timetable().slots) slots.push_back(std::string(enum_value_name(slot)));
    return slots;
}

// Stores one account for each kind of timetable, reads them all in one call, and compares the
// flag, the timetable and the log line of each. An unusable timetable does not fail the read: the
// account arrives with the default in its place and is marked for repair.
TEST_F(Accounts, ReadingAccountsDecodesEveryColumnAndRepairsUnusableTimetables) {
    std::vector<std::string> good = default_slots();
    good[3] = "WORK";
    std::vector<std::string> with_none = default_slots();
    with_none[13] = "NONE";
    // 23 names are too few, and the list is then refused as a whole instead of being filled up.
    std::vector<std::string> short_list(good.begin(), good.begin() + 23);
    struct Case {
        std::string name;
        std::string timetable_sql;  // NULL or a JSON text
        bool repair;
        std::string warning;        // "" for none
    };
    const Case cases[] = {
        {"nulltable", "NULL", true, "missing"},
        {"schema2", "'{\"schema_version\": 2, \"slots\": " + slots_text(good) + "}'", true, "invalid/unsupported"},
        {"noneslot", "'{\"schema_version\": 1, \"slots\": " + slots_text(with_none) + "}'", true, "invalid/unsupported"},
        {"short", "'{\"schema_version\": 1, \"slots\": " + slots_text(short_list) + "}'", true, "invalid/unsupported"},
        {"noversion", "'{\"slots\": " + slots_text(good) + "}'", true, "invalid/unsupported"},
        {"valid", "'{\"schema_version\": 1, \"slots\": " + slots_text(good) + "}'", false, ""},
    };
    s64 id = 20;
    // Ids follow the order of the cases, from 20 for "nulltable" to 25 for "valid". The checking
    // loop below counts from 20 in the same way, so the two must stay in step.
    for (const Case& c : cases) add_user(id++, c.name, "UPDATE users SET timetable = " + c.timetable_sql + " WHERE username = '" + c.name + "'");
    // The colour is stored as a signed int: the bits FF000000 are -16777216 in the column and must
    // come back as the unsigned 0xFF000000. The two migrated accounts get unusable timetables as
    // well, one without any fields and one NULL.
    ASSERT_EQ("", database().exec("UPDATE users SET colour = x'FF000000'::int, camera_x = -1.5, camera_y = 2.25, "
                                  "camera_position_set = true, timetable = '{}' WHERE id = 1;"
                                  "UPDATE users SET timetable = NULL WHERE id = 0"));

    Log_Capture capture;
    DbAccountsRead read = db_read_accounts(backend());
    ASSERT_TRUE(read.ok) << read.error;
    // Six cases and the two accounts that the migrations made.
    ASSERT_EQ(8u, read.accounts.size());
    id = 20;
    for (const Case& c : cases) {
        const Account* account = find(read, static_cast<u64>(id));
        ASSERT_NE(nullptr, account) << c.name;
        EXPECT_EQ(c.name, account->username);
        EXPECT_EQ(c.repair, account->timetable_needs_repair) << c.name;
        if (c.repair) {
            PlayerTimetable fallback = make_default_player_timetable();
            // Comparing the bytes covers the schema version and the slots at once, so a
            // half-decoded timetable left in the account would show.
            EXPECT_EQ(0, std::memcmp(&fallback, &account->timetable, sizeof fallback)) << c.name;
        } else {
            EXPECT_EQ(FOBBLE_TIMETABLE_ACTIVITY::WORK, account->timetable.slots[3]);
        }
        std::string line = c.warning.empty() ? "" :
            "[Warning] [Database] CONTENT WARNING: " + c.warning + " timetable for user id=" + std::to_string(id) +
            "; using compiled default and scheduling repair.";
        if (!line.empty()) {
            EXPECT_TRUE(capture.contains(line)) << c.name << capture.text();
        }
        id += 1;
    }
    // Five broken cases, the admin's '{}' and gaia's NULL make seven; the valid case must add
    // none.
    EXPECT_EQ(7u, capture.matching("CONTENT WARNING").size()) << capture.text();
    const Account* admin = find(read, 1);
    ASSERT_NE(nullptr, admin);
    EXPECT_EQ(0xFF000000u, admin->colour);
    EXPECT_EQ(-1.5f, admin->camera_x);
    EXPECT_EQ(2.25f, admin->camera_y);
    EXPECT_TRUE(admin->camera_position_set);
    EXPECT_EQ("pw", find(read, 20)->password);
    EXPECT_EQ("First", find(read, 20)->first_name);
    EXPECT_EQ("Last", find(read, 20)->last_name);
    EXPECT_EQ("e@x", find(read, 20)->email);
    EXPECT_GT(find(read, 20)->created, 0);
    const Account* gaia = find(read, 0);
    ASSERT_NE(nullptr, gaia);
    EXPECT_EQ(0xFFFFFFFFu, gaia->colour);
    EXPECT_FALSE(gaia->camera_position_set);
}

// An empty table and a table of the wrong shape must stay distinguishable: the first is a success
// with no accounts, the second a failure with a message. A caller therefore has to look at `ok`
// and not at the number of accounts.
TEST_F(Accounts, ReadingFailsOnAMissingColumnAndAnEmptyTableReadsEmpty) {
    ASSERT_EQ("", database().exec("DELETE FROM users; DELETE FROM subscriptions"));
    Log_Capture capture(VERY_VERBOSE);
    DbAccountsRead empty = db_read_accounts(backend());
    EXPECT_TRUE(empty.ok);
    EXPECT_TRUE(empty.accounts.empty());
    EXPECT_EQ(1u, capture.matching("[Info] [Database] read.users ok rows=0 ").size()) << capture.text();

    ASSERT_EQ("", database().exec("ALTER TABLE users DROP COLUMN email"));
    DbAccountsRead broken = db_read_accounts(backend());
    EXPECT_FALSE(broken.ok);
    EXPECT_EQ("read.users failed: column email missing", broken.error);
    ASSERT_EQ("", database().exec("ALTER TABLE users DROP COLUMN timetable"));
    broken = db_read_accounts(backend());
    EXPECT_FALSE(broken.ok);
    // Both columns are gone by now, so the test fixes only the prefix and leaves open which of
    // them the message speaks of.
    EXPECT_NE(std::string::npos, broken.error.find("read.users failed: ")) << broken.error;
}

// Ids are unsigned in memory: a negative stored id would turn into a huge one, so its row is left out with
// a warning and the rows around it still load.
TEST_F(Accounts, RowsWithANegativeIdOrOwnerAreSkippedWithAWarning) {
    // Cast to an unsigned 64-bit id, -3 would become 18446744073709551613.
    add_user(-3, "minus");
    add_user(40, "plus");
    // The bad claim has the lower spiral index and so comes first in the read; that the claim of
    // 40 still arrives shows that reading goes on after a skipped row.
    ASSERT_EQ("", database().exec("INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (1, 2, -3, 0), (4, 4, 40, 1)"));
    Log_Capture capture;
    DbAccountsRead accounts = db_read_accounts(backend());
    ASSERT_TRUE(accounts.ok) << accounts.error;
    EXPECT_NE(nullptr, find(accounts, 40));
    for (const Account& account : accounts.accounts) EXPECT_NE("minus", account.username);
    EXPECT_TRUE(capture.contains("[Warning] [Database] read.users: account id -3 is negative; skipping.")) << capture.text();

    DbChunkClaimsRead claims = db_read_chunk_claims(backend());
    ASSERT_TRUE(claims.ok) << claims.error;
    ASSERT_EQ(1u, claims.claims.size());
    EXPECT_EQ(40u, claims.claims[0].owner_id);
    EXPECT_TRUE(capture.contains("[Warning] [Database] read.chunk_claims: claim of chunk (1, 2) has negative owner -3; skipping."))
        << capture.text();
}

// A name is judged before anything is taken or sent, so a refused one costs no id. The limit is 20
// bytes of valid UTF-8, not 20 characters, and empty, blank or control-character names are refused
// too.
TEST_F(Accounts, CreatingAUserRefusesUnusableNamesBeforeTakingIds) {
    struct Case {
        std::string name;
        bool ok;
    };
    // One character of three bytes. Six of them are 18 bytes, so adding "xyz" gives 21 and is
    // refused, while adding "xy" gives exactly 20 and passes.
    const std::string three_byte = "\xe2\x82\xac";
    std::string six_euros;
    for (int i = 0; i < 6; ++i) six_euros += three_byte;
    // The length 8 in the second case matters: without it the string would end at the zero byte
    // and be the usable name "nul". The two after it are broken UTF-8, a lead byte with nothing
    // behind it and an overlong form.
    const Case cases[] = {
        {std::string(21, 'a'), false},
        {std::string("nul\0byte", 8), false},
        {"bad\xc3", false},
        {"over\xc0\xafong", false},
        {six_euros + "xyz", false},
        {"", false},
        {" ", false},
        {"a\n[Error] x", false},
        {six_euros + "xy", true},
        {std::string(20, 'b'), true},
    };
    for (const Case& c : cases) {
        s64 next_before = server_runtime_state.next_player_id.load();
        DbCreateUser created = db_create_user(backend(), c.name);
        EXPECT_EQ(c.ok, created.ok) << c.name << " " << created.error;
        if (!c.ok) {
            EXPECT_EQ("invalid user name", created.error);
            // An unchanged counter shows that the refusal came before an id was drawn.
            EXPECT_EQ(next_before, server_runtime_state.next_player_id.load());
        } else {
            EXPECT_EQ(static_cast<player_id>(next_before), created.id);
            EXPECT_EQ(c.name, database().query_value("SELECT username FROM users WHERE id = " + std::to_string(created.id)));
        }
    }
    // User 10 is the first accepted name; the join shows that its subscription was written along
    // with it and is active.
    EXPECT_EQ("active", database().query_value("SELECT status FROM subscriptions s JOIN users u ON u.subscription_id = s.id "
                                               "WHERE u.id = 10"));
}

// Ids are drawn before the insert and not handed back when it fails, so gaps in the numbering are
// normal. Here "dup" takes 10, the two failed tries use up 11 and 12, and "fresh" gets 13.
TEST_F(Accounts, ADuplicateNameFailsWithThePipelineOnOrOffAndUsesUpBothIds) {
    ASSERT_TRUE(db_create_user(backend(), "dup").ok);
    // The order matters: the pipeline is started in the second round and stays on for the rest of
    // the test.
    for (bool pipeline : {false, true}) {
        if (pipeline) {
            ASSERT_TRUE(db_async_start(backend()));
        }
        s64 player_before = server_runtime_state.next_player_id.load();
        s64 subscription_before = server_runtime_state.next_subscription_id.load();
        Log_Capture capture;
        DbCreateUser created = db_create_user(backend(), "dup");
        EXPECT_FALSE(created.ok) << pipeline;
        // The id after a failure is 0, which is also the id of a real account, so a caller must
        // test `ok` before using it.
        EXPECT_EQ(0u, created.id);
        EXPECT_NE(std::string::npos, created.error.find("create.users failed: ")) << created.error;
        EXPECT_EQ(player_before + 1, server_runtime_state.next_player_id.load());
        EXPECT_EQ(subscription_before + 1, server_runtime_state.next_subscription_id.load());
        // A failed create must leave the connection in the mode it found, or later writes would
        // run in the wrong one.
        EXPECT_EQ(pipeline, backend().pipeline_active);
    }
    // With the pipeline on a good name is known written when the call returns.
    DbCreateUser fresh = db_create_user(backend(), "fresh");
    ASSERT_TRUE(fresh.ok);
    EXPECT_EQ("fresh", database().query_value("SELECT username FROM users WHERE id = " + std::to_string(fresh.id)));
    EXPECT_TRUE(backend().pipeline_active);
}

// The connection goes down while the account's statement runs. The test stands the row in for a commit
// whose answer was lost: found under the id the create took, the account counts as made; not found, the
// create fails and the name stays free for the next try.
TEST_F(Accounts, AnAccountWhoseAnswerWasLostIsLookedUpBeforeTheAnswer) {
    // The insert into subscriptions sleeps for 5 seconds, which leaves ample time to cut the
    // connection after 300 milliseconds, while the statement is still running.
    ASSERT_EQ("", database().exec("CREATE FUNCTION slow_subscription() RETURNS trigger AS $$ BEGIN PERFORM pg_sleep(5); "
                                  "RETURN NEW; END $$ LANGUAGE plpgsql"));
    struct Case {
        const char* name;
        bool row_committed;
    };
    for (const Case& c : {Case{"kept", true}, Case{"lost", false}}) {
        SCOPED_TRACE(c.name);
        const s64 id = server_runtime_state.next_player_id.load();
        // The row has to go in before the trigger exists, as this helper inserts a subscription
        // too and would otherwise sleep as well.
        if (c.row_committed) add_user(id, c.name);
        ASSERT_EQ("", database().exec("CREATE TRIGGER slow BEFORE INSERT ON subscriptions FOR EACH ROW EXECUTE FUNCTION "
                                      "slow_subscription()"));
        // Read before the thread starts, because from then on the connection is busy with the
        // create and must not be touched from a second thread.
        const int pid = PQbackendPID(backend().conn);
        std::thread killer([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            database().query_value("SELECT pg_terminate_backend(" + std::to_string(pid) + ")");
        });
        Log_Capture capture;
        DbCreateUser created = db_create_user(backend(), c.name);
        // Joining first means that `database()` is used by one thread at a time. No ASSERT may
        // stand between the start of the thread and this line, since returning with a joinable
        // thread ends the program.
        killer.join();
        ASSERT_EQ("", database().exec("DROP TRIGGER slow ON subscriptions"));
        EXPECT_EQ(c.row_committed, created.ok) << created.error;
        EXPECT_EQ(c.row_committed ? static_cast<u64>(id) : 0u, created.id);
        EXPECT_EQ(c.row_committed ? 1u : 0u, capture.matching("create.users: the answer was lost with the connection").size());

        // The old connection was terminated by the server, so the next try needs a new one.
        db_disconnect(backend());
        ASSERT_TRUE(db_connect(backend(), database().url()).ok);
        if (!c.row_committed) {
            DbCreateUser again = db_create_user(backend(), c.name);
            EXPECT_TRUE(again.ok) << "the name is free: " << again.error;
        }
        // One row in both cases: for "kept" the one put in beforehand, for "lost" the one written
        // by the second try.
        EXPECT_EQ("1", database().query_value(std::string("SELECT count(*) FROM users WHERE username = '") + c.name + "'"));
    }
}

TEST_F(Accounts, StartingBundleMarkerAndCamera) {
    add_user(30, "marker");
    DbStartingBundleRead read = db_starting_bundle_issued(backend(), 30);
    ASSERT_TRUE(read.ok);
    EXPECT_FALSE(read.issued);
    EXPECT_TRUE(db_mark_starting_bundle_issued(backend(), 30).ok);
    EXPECT_TRUE(db_starting_bundle_issued(backend(), 30).issued);
    // Marking an unknown player counts as a success because an update that matches no row is no
    // error. Only the read reports that the player is missing.
    EXPECT_TRUE(db_mark_starting_bundle_issued(backend(), 999).ok);
    DbStartingBundleRead missing = db_starting_bundle_issued(backend(), 999);
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ("starting bundle player not found", missing.error);

    ASSERT_TRUE(db_update_player_camera_position(backend(), 30, {123.5f, -0.1f}).ok);
    EXPECT_EQ("123.5|-0.1|t", database().query_value("SELECT concat_ws('|', camera_x, camera_y, camera_position_set) FROM users WHERE id = 30"));
    ASSERT_TRUE(db_async_start(backend()));
    ASSERT_TRUE(db_update_player_camera_position(backend(), 30, {1.0f, 2.0f}).ok);
    // With the pipeline on, the update is settled only after the batch is closed and answered;
    // looked at earlier, the row could still hold 123.5 and -0.1.
    ASSERT_TRUE(db_async_sync_frame(backend()));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ("1|2", database().query_value("SELECT concat_ws('|', camera_x, camera_y) FROM users WHERE id = 30"));
}

// The first half writes a timetable and reads it back through the account read, so writer and
// reader are held to the same format. The second half shows that an invalid one is turned away
// before it can replace the stored value.
TEST_F(Accounts, TimetableWritesAreRefusedWhenInvalidAndRoundTripWhenValid) {
    add_user(31, "tt");
    PlayerTimetable timetable = make_default_player_timetable();
    timetable.slots[5] = FOBBLE_TIMETABLE_ACTIVITY::EAT;
    ASSERT_TRUE(db_update_player_timetable(backend(), 31, timetable).ok);
    DbAccountsRead read = db_read_accounts(backend());
    const Account* account = find(read, 31);
    ASSERT_NE(nullptr, account);
    EXPECT_FALSE(account->timetable_needs_repair);
    EXPECT_EQ(0, std::memcmp(&timetable, &account->timetable, sizeof timetable));
    EXPECT_EQ("1", database().query_value("SELECT timetable->'schema_version' FROM users WHERE id = 31"));
    EXPECT_EQ("\"EAT\"", database().query_value("SELECT timetable->'slots'->5 FROM users WHERE id = 31"));

    // A single NONE slot makes the timetable invalid. The stored slot 0 is still SLEEP afterwards,
    // so nothing of the refused write got through.
    timetable.slots[0] = FOBBLE_TIMETABLE_ACTIVITY::NONE;
    DbResult refused = db_update_player_timetable(backend(), 31, timetable);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ("invalid player timetable", refused.error);
    EXPECT_EQ("\"SLEEP\"", database().query_value("SELECT timetable->'slots'->0 FROM users WHERE id = 31"));
}

// The claims go in with indexes 5, 0 and 1 and must come back as 0, 1 and 5, whatever the order of
// insertion.
TEST_F(Accounts, ClaimsComeBackInSpiralOrderAndDuplicatesAreRefused) {
    add_user(40, "a");
    add_user(41, "b");
    add_user(42, "c");
    ASSERT_TRUE(db_insert_chunk_claim(backend(), {{3, -4}, 40, 5}).ok);
    ASSERT_TRUE(db_insert_chunk_claim(backend(), {{-20, 0}, 41, 0}).ok);
    ASSERT_TRUE(db_insert_chunk_claim(backend(), {{7, 7}, 42, 1}).ok);
    Log_Capture capture;
    EXPECT_FALSE(db_insert_chunk_claim(backend(), {{9, 9}, 40, 9}).ok);   // same owner
    // Account 1 exists and holds no claim, so only the chunk can be the reason for this refusal,
    // and only the index for the next one.
    EXPECT_FALSE(db_insert_chunk_claim(backend(), {{3, -4}, 1, 10}).ok);  // same chunk
    EXPECT_FALSE(db_insert_chunk_claim(backend(), {{8, 8}, 1, 1}).ok);    // same spiral index
    EXPECT_EQ(3u, capture.matching("[Error] [Database] create.chunk_claims failed: ").size());

    DbChunkClaimsRead read = db_read_chunk_claims(backend());
    ASSERT_TRUE(read.ok);
    ASSERT_EQ(3u, read.claims.size());
    EXPECT_EQ(0, read.claims[0].spiral_index);
    EXPECT_EQ(41u, read.claims[0].owner_id);
    EXPECT_EQ(chunk_key(-20, 0), read.claims[0].key);
    EXPECT_EQ(1, read.claims[1].spiral_index);
    EXPECT_EQ(5, read.claims[2].spiral_index);
    EXPECT_EQ(chunk_key(3, -4), read.claims[2].key);
}

TEST_F(Accounts, RememberingClaimsFilesThemAndRaisesTheNextIndexOnly) {
    Test_World world;
    world.start();
    // The chunk is loaded before its claim is remembered, so the call must also set the owner on
    // the chunk in memory. The other two claims are for chunks this test does not load.
    Chunk* loaded = init_chunk({7, 7});
    remember_chunk_claim({{7, 7}, 42, 5});
    remember_chunk_claim({{1, 2}, 40, 0});
    remember_chunk_claim({{3, 3}, 41, 1});
    // The next index is one above the highest seen: 5 makes it 6, and the later 0 and 1 must not
    // pull it down, or an index already taken would be handed out again.
    EXPECT_EQ(6, next_home_claim_spiral_index);
    EXPECT_EQ(42u, loaded->owner_id);
    EXPECT_EQ(3u, home_chunk_claims_by_owner.size());
    EXPECT_EQ(40u, home_chunk_claims_by_key.at(chunk_key(1, 2)).owner_id);
    EXPECT_EQ(5, home_chunk_claims_by_owner.at(42).spiral_index);
    reset_home_chunk_claims();
    EXPECT_EQ(0, next_home_claim_spiral_index);
    EXPECT_TRUE(home_chunk_claims_by_key.empty());
    world.stop();
}

// The list holds ids, not timetables, so each flush writes what the player has at that moment. An
// entry leaves the list when its write succeeds, its player is gone or there is no connection; a
// failed or invalid one stays for the next flush.
TEST_F(Accounts, TimetableRetriesWriteTheCurrentTimetableAndDropWhatSucceedsOrIsGone) {
    add_user(50, "one");
    add_user(51, "two");
    for (player_id id : {50, 51, 52}) {
        Player player;
        player.id = id;
        initialize_player_timetable(&player);
        authoritative_players[id] = player;
    }
    queue_player_timetable_persistence_retry(50);
    queue_player_timetable_persistence_retry(51);
    // Queuing 50 again adds nothing, and the entry keeps its first place.
    queue_player_timetable_persistence_retry(50);
    queue_player_timetable_persistence_retry(53);  // no such player
    EXPECT_EQ((std::vector<player_id>{50, 51, 53}), player_timetable_retry_ids);

    // The second one's write fails (its row is locked out by a check), the others succeed or are dropped.
    ASSERT_EQ("", database().exec("ALTER TABLE users ADD CONSTRAINT no_two CHECK (id <> 51 OR timetable IS NULL)"));
    Log_Capture capture;
    flush_player_timetable_persistence_retries();
    // 50 was written and 53 has no player, so both are gone; 51 stays, and the second flush below
    // shows that another failure does not drop it either.
    EXPECT_EQ(std::vector<player_id>{51}, player_timetable_retry_ids);
    EXPECT_EQ("\"SLEEP\"", database().query_value("SELECT timetable->'slots'->0 FROM users WHERE id = 50"));
    flush_player_timetable_persistence_retries();
    EXPECT_EQ(std::vector<player_id>{51}, player_timetable_retry_ids);

    // An invalid timetable is never written and stays listed.
    ASSERT_EQ("", database().exec("ALTER TABLE users DROP CONSTRAINT no_two"));
    // Changes the live player, which is what the retry reads. The constraint is gone by now, so
    // the column can stay NULL only because the write is refused beforehand.
    get_player(51)->timetable.schema_version = 2;
    EXPECT_FALSE(player_timetable_persist_authoritative(get_player(51)));
    flush_player_timetable_persistence_retries();
    EXPECT_EQ(std::vector<player_id>{51}, player_timetable_retry_ids);
    EXPECT_EQ("", database().query_value("SELECT coalesce(timetable::text, '') FROM users WHERE id = 51"));
    get_player(51)->timetable.schema_version = 1;
    flush_player_timetable_persistence_retries();
    EXPECT_TRUE(player_timetable_retry_ids.empty());

    // A pipelined write that comes back rolled back returns to the list through the requeue.
    ASSERT_TRUE(db_async_start(backend()));
    ASSERT_TRUE(player_timetable_persist_authoritative(get_player(50)));
    // The division by zero fails in the same batch as the write of 50. Statements up to one sync
    // share a transaction, so the good write is undone with it, although the persist call had
    // already returned true.
    ASSERT_TRUE(db_async_send_params(backend(), "update", "scratch", 1, "SELECT 1/0", 0, nullptr, nullptr, nullptr,
                                     nullptr, 0, PGRES_TUPLES_OK));
    ASSERT_TRUE(db_async_sync_frame(backend()));
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ(std::vector<player_id>{50}, player_timetable_retry_ids);

    // Without a connection every entry is dropped.
    db_disconnect(backend());
    queue_player_timetable_persistence_retry(51);
    flush_player_timetable_persistence_retries();
    EXPECT_TRUE(player_timetable_retry_ids.empty());
    // A reset empties the list whatever it holds.
    queue_player_timetable_persistence_retry(51);
    queue_player_timetable_persistence_retry(50);
    reset_player_timetable_persistence_retries();
    EXPECT_TRUE(player_timetable_retry_ids.empty());
}

// Prepares rows with awkward values, runs the whole load once and follows them into the clock, the
// players, the retry list and the claim tables.
TEST_F(Accounts, TheStartUpLoadMakesOnePlayerPerAccountAndFilesTheClaims) {
    Test_World world;
    world.start();
    add_user(60, "red", "UPDATE users SET colour = x'FF000000'::int, camera_x = 3, camera_y = 4, camera_position_set = true, "
                        "timetable = '{\"schema_version\": 1, \"slots\": " + slots_text(default_slots()) + "}' WHERE id = 60;"
                        "UPDATE world_clock SET elapsed_game_seconds = -5;"
                        "UPDATE users SET timetable = NULL WHERE id = 1");
    ASSERT_EQ("", database().exec("INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (1, 1, 60, 5), (2, 2, 0, 0), (3, 3, 1, 1)"));
    remember_chunk_claim({{99, 99}, 77, 40});  // what an earlier load left goes

    Log_Capture capture;
    ASSERT_TRUE(load_persistent_server_state()) << capture.text();
    // The stored -5 seconds must not reach the game; the clock starts at 0 instead.
    EXPECT_EQ(0.0, server_runtime_state.clock.elapsed_game_seconds);
    ASSERT_EQ(3u, authoritative_players.size());
    Player* red = get_player(60);
    ASSERT_NE(nullptr, red);
    EXPECT_EQ("red", red->username);
    EXPECT_EQ(1.0f, red->colour.x);
    EXPECT_EQ(0.0f, red->colour.y);
    EXPECT_EQ(0.0f, red->colour.z);
    EXPECT_TRUE(red->saved_camera_pos_set);
    EXPECT_EQ(4.0f, red->saved_camera_pos.y);
    EXPECT_EQ(1u, red->timetable_revision);
    ASSERT_NE(nullptr, red->task_manager);
    EXPECT_NE(nullptr, red->task_manager->tasks);
    EXPECT_FALSE(red->logged_in);
    Player* gaia = get_player(0);
    ASSERT_NE(nullptr, gaia);
    EXPECT_EQ(1.0f, gaia->colour.y);
    // The admin lost its timetable and is queued for the repair; gaia holds the one its migration gave it.
    EXPECT_EQ((std::vector<player_id>{1}), player_timetable_retry_ids);
    EXPECT_TRUE(capture.contains("[Info] Loaded 3 account records from the database."));
    EXPECT_TRUE(capture.contains("[Info] [Network] Loaded player account id=60 username='red' packed_colour=0xFF000000 decoded_colour=(1, 0, 0)"))
        << capture.text();
    EXPECT_TRUE(capture.contains("[Info] [Network] Loaded player account id=0 username='gaia' packed_colour=0xFFFFFFFF decoded_colour=(1, 1, 1)"));
    EXPECT_TRUE(capture.contains("[Info] Loaded 3 chunk claims from the database."));
    // The highest loaded index is 5, so the next one is 6. Had the earlier claim with index 40
    // survived the load, it would be 41.
    EXPECT_EQ(6, next_home_claim_spiral_index);
    EXPECT_EQ(3u, home_chunk_claims_by_owner.size());
    EXPECT_FALSE(home_chunk_claims_by_key.contains(chunk_key(99, 99)));
    world.stop();
}

// Accounts are loaded before claims, so a failure at the claims leaves the players in memory: the
// two migrated accounts. The caller has to go by the false result, not by whether players exist.
TEST_F(Accounts, AFailedClaimReadStopsTheLoadWithItsLineAndKeepsThePlayers) {
    ASSERT_EQ("", database().exec("ALTER TABLE chunk_claims RENAME COLUMN spiral_index TO spiral"));
    Log_Capture capture;
    EXPECT_FALSE(load_persistent_server_state());
    EXPECT_EQ(1u, capture.matching("[Error] [Database] Failed to load chunk claims from the database: read.chunk_claims failed: ").size())
        << capture.text();
    EXPECT_EQ(2u, authoritative_players.size());
}

// Red is the highest byte, then green, then blue. The lowest byte has no effect: 0x00FF00FF gives
// plain green although that byte is full, and 0xFF000000 gives plain red although it is empty.
TEST(Packed_Colour, DecodesTheThreeHighBytes) {
    struct Case {
        u32 packed;
        vec3 colour;
    };
    const Case cases[] = {{0xFFFFFFFFu, {1, 1, 1}}, {0xFF000000u, {1, 0, 0}}, {0x00FF00FFu, {0, 1, 0}}, {0x0000FF00u, {0, 0, 1}}, {0, {0, 0, 0}}};
    for (const Case& c : cases) {
        vec3 decoded = decode_packed_colour(c.packed);
        EXPECT_EQ(c.colour.x, decoded.x) << c.packed;
        EXPECT_EQ(c.colour.y, decoded.y) << c.packed;
        EXPECT_EQ(c.colour.z, decoded.z) << c.packed;
    }
    // 0x80 is 128, so the result is about 0.502; the divisor is 255, which is what lets a full
    // byte reach exactly 1.
    EXPECT_FLOAT_EQ(128.0f / 255.0f, decode_packed_colour(0x80000000u).x);
}

}  // namespace
