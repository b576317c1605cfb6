// Home-chunk claims through the claim port against a real database: a claim is stored before it is
// remembered, a repeat costs nothing, a refused insert changes nothing, and chunks carry their owners.

#include "game/chunk/chunk_claims.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/tilemap.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Runs home claims end to end and compares three records of the result: the rows in chunk_claims,
// the claim maps with the next spiral index in memory, and the log. SetUp migrates a new database,
// empties the claim state, installs the server's hooks and adds three accounts. The tests then
// call allocate_home_chunk_claim, and the last one also checks that the owner reaches chunks in
// memory.
class Home_Claim_Rows : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that function, so it is
        // checked here before connecting to a database that may not exist.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        // The claim maps and the next index are process globals. The tests count on starting at
        // index 0, which gives chunk (20, 0).
        reset_home_chunk_claims();
        install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
        // Account 9 never asks for a claim: it owns the row that the refused-insert test adds by
        // hand.
        for (int id : {7, 8, 9}) add_user(id);
    }
    void TearDown() override {
        install_chunk_lifecycle_hooks({});
        reset_home_chunk_claims();
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        Fresh_Database_Test::TearDown();
    }

    void add_user(int id) { ASSERT_EQ("", database().add_account(id, "user" + std::to_string(id))); }

    // Each row reads x,y,owner,index, so "20,0,7,0" is chunk (20, 0) of player 7 at index 0.
    std::string rows() { return database().query_value("SELECT string_agg(x || ',' || y || ',' || owner_id || ',' || spiral_index, ';' ORDER BY spiral_index) FROM chunk_claims"); }
};

TEST_F(Home_Claim_Rows, ANewClaimIsWrittenThenRememberedAndARepeatWritesNothing) {
    Log_Capture log;
    HomeChunkClaimResult claimed = allocate_home_chunk_claim(7);
    ASSERT_TRUE(claimed.ok) << log.text();
    EXPECT_EQ(rows(), "20,0,7,0");
    EXPECT_EQ(home_chunk_claims_by_owner.at(7).key, chunk_key(20, 0));
    EXPECT_EQ(next_home_claim_spiral_index, 1);
    EXPECT_EQ(log.matching("[Info] [Content] Claimed home chunk (20, 0) for player 7 at spiral index 0.").size(), 1u) << log.text();

    // Emptied so that the check for no lines below covers the repeated claim alone.
    log.clear();
    HomeChunkClaimResult again = allocate_home_chunk_claim(7);
    ASSERT_TRUE(again.ok);
    EXPECT_EQ(again.claim.key, chunk_key(20, 0));
    EXPECT_TRUE(log.lines().empty()) << "no line and no statement: " << log.text();
    EXPECT_EQ(rows(), "20,0,7,0");
}

// Memory still holds 1 as the next index when the outside row takes it. Player 8 would get (-20,
// 18), which differs from that row in key and owner, so the index alone collides.
TEST_F(Home_Claim_Rows, AnInsertRefusedByAUniqueKeyLeavesTheTablesAndIndexUnchanged) {
    ASSERT_TRUE(allocate_home_chunk_claim(7).ok);
    // Another server of the same database took the next spiral index meanwhile.
    ASSERT_EQ("", database().exec("INSERT INTO chunk_claims (x, y, owner_id, spiral_index) VALUES (90, 90, 9, 1)"));
    Log_Capture log;
    HomeChunkClaimResult refused = allocate_home_chunk_claim(8);
    EXPECT_FALSE(refused.ok);
    EXPECT_EQ(refused.claim.owner_id, 0u);
    EXPECT_EQ(home_chunk_claims_by_owner.size(), 1u);
    EXPECT_EQ(home_chunk_claims_by_key.size(), 1u);
    EXPECT_EQ(next_home_claim_spiral_index, 1);
    EXPECT_EQ(log.matching("[Error] [Database] Failed to persist home chunk claim owner=8 key=(-20, 18) spiral_index=1: ").size(), 1u)
        << log.text();
    EXPECT_FALSE(log.contains("Claimed home chunk"));
    EXPECT_EQ(rows(), "20,0,7,0;90,90,9,1");
}

// Claims are given in spiral order, so player 7 gets (20, 0) and player 8 gets (-20, 18). Only the
// second chunk is loaded beforehand, which covers both ways an owner can reach a chunk.
TEST_F(Home_Claim_Rows, AChunkCreatedAfterAClaimOrLoadedWhenOneIsRememberedCarriesItsOwner) {
    Test_World world;
    world.start();
    Chunk* loaded = init_chunk({-20, 18});
    EXPECT_EQ(loaded->owner_id, 0u);
    ASSERT_TRUE(allocate_home_chunk_claim(7).ok);
    ASSERT_TRUE(allocate_home_chunk_claim(8).ok);
    EXPECT_EQ(loaded->owner_id, 8u) << "loaded when its claim was remembered";
    Chunk* created = init_chunk({20, 0});
    EXPECT_EQ(created->owner_id, 7u) << "created after its claim";
    // The generation queue applies the claims on every call, also to a chunk changed meanwhile.
    created->owner_id = 0;
    EXPECT_EQ(ensure_server_chunk_generation({20, 0}, 0, false), created);
    EXPECT_EQ(created->owner_id, 7u);
    world.stop();
}

}  // namespace
