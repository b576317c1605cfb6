// Home-chunk claims: the spiral, the reserved centre and the distance rule, the claim's order of store and
// remember, and the area rule of the area commands.

#include "game/chunk/chunk_claims.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/tilemap.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <utility>
#include <vector>

namespace {

// Claims live in process-wide state: one map by owner, one by chunk key, and the next spiral
// index. The fixture therefore clears them before and after each test. An allocation returns the
// player's existing claim if there is one; otherwise it walks the spiral from the next index to
// the first valid chunk, offers that chunk to the claim port and remembers it only if the port
// accepts. The fake port records each offer, so tests can tell a refused claim from one that was
// never offered.
struct Home_Chunk_Claims : testing::Test {
    // What the fake claim port was asked to store, and whether it stores.
    static inline std::vector<ChunkClaim> stored;
    static inline bool port_accepts = true;

    static bool fake_port(const ChunkClaim& claim) {
        // The offer is recorded before the answer, so refused claims show up in stored too.
        stored.push_back(claim);
        return port_accepts;
    }

    void SetUp() override {
        reset_home_chunk_claims();
        stored.clear();
        port_accepts = true;
        install_chunk_lifecycle_hooks({.accept_home_chunk_claim_target = fake_port});
    }
    void TearDown() override {
        install_chunk_lifecycle_hooks({});
        reset_home_chunk_claims();
    }
};

void expect_claim(const ChunkClaim& claim, chunk_key key, player_id owner, s64 index) {
    EXPECT_EQ(claim.key, key);
    EXPECT_EQ(claim.owner_id, owner);
    EXPECT_EQ(claim.spiral_index, index);
}

TEST_F(Home_Chunk_Claims, TheSpiralStartsOutsideTheCentreAndTurnsByTheGoldenAngle) {
    // Index 0 is 20 chunks out at angle zero. Index 1 is about 27 out at 138 degrees and index 2
    // about 30 out at 276, so each step adds roughly 137.5 degrees while the radius grows.
    const chunk_key expected[] = {{20, 0}, {-20, 18}, {3, -30}, {20, 25}, {-33, -6}, {30, -19}};
    for (s64 i = 0; i < 6; ++i) EXPECT_EQ(home_claim_candidate(i), expected[i]) << "spiral index " << i;
}

TEST_F(Home_Chunk_Claims, RoundingTakesHalvesAwayFromZero) {
    struct Case {
        f32 v;
        s64 rounded;
    };
    // The negative halves tell this rule from adding 0.5 and rounding down, which would turn -2.5
    // into -2 and -0.5 into 0.
    const Case cases[] = {{2.5f, 3}, {-2.5f, -3}, {0.49f, 0}, {-0.49f, 0}, {-0.5f, -1}, {0.0f, 0}, {19.999f, 20}, {-19.5f, -20}};
    for (const Case& c : cases) EXPECT_EQ(home_claim_round(c.v), c.rounded) << c.v;
}

TEST_F(Home_Chunk_Claims, TheCentreIsReservedUpTo608TilesFromItsNearestTile) {
    struct Case {
        chunk_key key;
        bool reserved;
    };
    // The two sides differ because a chunk is measured from its nearest tile. Chunk 19 begins at
    // tile 19 * 32 = 608, while chunk -20 covers tiles -640 to -609, one tile too far out.
    const Case cases[] = {
        {{0, 0}, true},   {{-1, -1}, true},  {{19, 0}, true},  // nearest tile x = 608: on the radius
        {{-20, 0}, false},                                   // nearest tile x = -609
        {{0, 19}, true},  {{0, -20}, false}, {{20, 0}, false}, {{13, 13}, true},  // 416^2 * 2 < 608^2
        {{14, 14}, false},                                                        // 448^2 * 2 > 608^2
    };
    for (const Case& c : cases) EXPECT_EQ(chunk_intersects_reserved_home_center(c.key), c.reserved) << c.key.x << "," << c.key.y;
}

TEST_F(Home_Chunk_Claims, HomesStayAtLeastSevenChunksApart) {
    remember_chunk_claim({{40, 40}, 1, 3});
    struct Case {
        chunk_key key;
        bool too_close;
    };
    // Squared distances 0, 41, 45 (the largest below 49 two whole keys can have), 49, 50.
    const Case cases[] = {{{40, 40}, true}, {{45, 44}, true}, {{46, 43}, true}, {{33, 40}, false}, {{47, 41}, false}};
    for (const Case& c : cases) {
        // The limit is 7 * 7 = 49 and is itself allowed: (46, 43) is 6 and 3 away, giving 36 + 9 =
        // 45, too close, while (33, 40) is 7 and 0 away, giving 49.
        EXPECT_EQ(claim_too_close_to_existing(c.key), c.too_close) << c.key.x << "," << c.key.y;
        // These keys are all outside the reserved centre, so here validity depends on the distance
        // rule alone.
        EXPECT_EQ(chunk_home_claim_candidate_valid(c.key), !c.too_close) << c.key.x << "," << c.key.y;
    }
    EXPECT_FALSE(chunk_home_claim_candidate_valid({19, 0})) << "reserved";
    // A chunk filed by key whose owner has since moved on is still taken.
    remember_chunk_claim({{-100, 0}, 1, 4});
    // Owner 1 now has the claim at (-100, 0), and the distance rule no longer sees the old one.
    // The entry filed under the key (40, 40) remains and still makes that chunk invalid.
    EXPECT_FALSE(claim_too_close_to_existing({40, 40}));
    EXPECT_FALSE(chunk_home_claim_candidate_valid({40, 40}));
}

TEST_F(Home_Chunk_Claims, LoadedClaimsMoveTheNextIndexPastTheLargestOnly) {
    remember_chunk_claim({{20, 0}, 1, 0});
    remember_chunk_claim({{-20, 18}, 2, 1});
    remember_chunk_claim({{30, -19}, 3, 5});
    EXPECT_EQ(next_home_claim_spiral_index, 6);
    remember_chunk_claim({{3, -30}, 4, 2});
    EXPECT_EQ(next_home_claim_spiral_index, 6) << "a smaller index never moves it back";

    // The next claim starts at 6, never revisiting 2 to 4.
    Log_Capture log;
    HomeChunkClaimResult result = allocate_home_chunk_claim(9);
    ASSERT_TRUE(result.ok);
    // Not exactly 6, because the candidate at 6 may be invalid and skipped; the next index then
    // follows whichever one was taken.
    EXPECT_GE(result.claim.spiral_index, 6);
    EXPECT_EQ(next_home_claim_spiral_index, result.claim.spiral_index + 1);
}

TEST_F(Home_Chunk_Claims, ANewClaimIsStoredThenRememberedAndARepeatChangesNothing) {
    Log_Capture log;
    HomeChunkClaimResult first = allocate_home_chunk_claim(7);
    ASSERT_TRUE(first.ok);
    expect_claim(first.claim, {20, 0}, 7, 0);
    ASSERT_EQ(stored.size(), 1u);
    expect_claim(stored[0], {20, 0}, 7, 0);
    expect_claim(home_chunk_claims_by_owner.at(7), {20, 0}, 7, 0);
    expect_claim(home_chunk_claims_by_key.at({20, 0}), {20, 0}, 7, 0);
    // Remembering the claim moves the index on, so player 8 below starts at 1.
    EXPECT_EQ(next_home_claim_spiral_index, 1);
    EXPECT_EQ(log.matching("Claimed home chunk (20, 0) for player 7 at spiral index 0.").size(), 1u) << log.text();

    HomeChunkClaimResult again = allocate_home_chunk_claim(7);
    ASSERT_TRUE(again.ok);
    expect_claim(again.claim, {20, 0}, 7, 0);
    EXPECT_EQ(stored.size(), 1u) << "nothing stored again";
    EXPECT_EQ(log.matching("Claimed home chunk").size(), 1u);

    // The next player takes the next valid index.
    HomeChunkClaimResult second = allocate_home_chunk_claim(8);
    ASSERT_TRUE(second.ok);
    expect_claim(second.claim, {-20, 18}, 8, 1);
}

TEST_F(Home_Chunk_Claims, ARefusedStoreRemembersNothingAndTriesNoOtherCandidate) {
    remember_chunk_claim({{20, 0}, 1, 0});
    port_accepts = false;
    HomeChunkClaimResult refused = allocate_home_chunk_claim(2);
    EXPECT_FALSE(refused.ok);
    // A failed result carries an empty claim and not the candidate that was refused.
    expect_claim(refused.claim, {0, 0}, 0, 0);
    ASSERT_EQ(stored.size(), 1u) << "one candidate offered";
    expect_claim(stored[0], {-20, 18}, 2, 1);
    EXPECT_EQ(home_chunk_claims_by_owner.size(), 1u);
    EXPECT_EQ(home_chunk_claims_by_key.size(), 1u);
    // The index still points at the refused candidate, so the retry below is offered the same
    // chunk.
    EXPECT_EQ(next_home_claim_spiral_index, 1);

    // Tried again from the same index once the store works.
    port_accepts = true;
    HomeChunkClaimResult later = allocate_home_chunk_claim(2);
    ASSERT_TRUE(later.ok);
    expect_claim(later.claim, {-20, 18}, 2, 1);

    // Without a port no claim can be stored, so none is made.
    install_chunk_lifecycle_hooks({});
    EXPECT_FALSE(allocate_home_chunk_claim(3).ok);
    EXPECT_FALSE(home_chunk_claims_by_owner.contains(3));
}

TEST_F(Home_Chunk_Claims, NoValidCandidateWithinTheBudgetClaimsNothing) {
    // Below index 0 the radius stays 20 chunks, so a budget's worth of candidates from -100000 lies on one
    // ring of chunks; every chunk of that ring is taken already.
    std::set<std::pair<s64, s64>> ring;
    for (s64 i = -HOME_CLAIM_CANDIDATE_BUDGET; i < 0; ++i) {
        const chunk_key key = home_claim_candidate(i);
        // Many indices round to the same chunk, and the set keeps each chunk once.
        ring.insert({key.x, key.y});
    }
    player_id other = 1000;
    // Each chunk gets an owner of its own, since a second claim by one owner would replace the
    // first in the owner map.
    for (const auto& [x, y] : ring) remember_chunk_claim({{x, y}, other++, -1});
    // Set after the claims are remembered, because remembering a claim can itself move the index.
    next_home_claim_spiral_index = -HOME_CLAIM_CANDIDATE_BUDGET;

    Log_Capture log;
    HomeChunkClaimResult result = allocate_home_chunk_claim(7);
    EXPECT_FALSE(result.ok);
    expect_claim(result.claim, {0, 0}, 0, 0);
    EXPECT_TRUE(stored.empty()) << "nothing offered to the store";
    EXPECT_FALSE(home_chunk_claims_by_owner.contains(7));
    // A search that finds nothing leaves the index where it began, so a later attempt covers the
    // same candidates.
    EXPECT_EQ(next_home_claim_spiral_index, -HOME_CLAIM_CANDIDATE_BUDGET);
    EXPECT_EQ(log.lines(), std::vector<std::string>{
                               "[Error] [Content] Could not find a valid home chunk claim for player 7 after 100000 candidates.\n"});
}

TEST_F(Home_Chunk_Claims, ChunksTakeTheirOwnerFromTheClaims) {
    Test_World world;
    world.start();
    remember_chunk_claim({{30, 30}, 5, 2});
    Chunk* claimed = init_chunk({30, 30});
    ASSERT_NE(claimed, nullptr);
    EXPECT_EQ(claimed->owner_id, 5u) << "created after its claim";

    Chunk* loaded = init_chunk({-40, 2});
    // A stale owner that no claim supports, so the call below has something to clear.
    loaded->owner_id = 99;
    apply_chunk_claim_owner(loaded);
    EXPECT_EQ(loaded->owner_id, 0u) << "an unclaimed chunk has no owner";
    remember_chunk_claim({{-40, 2}, 6, 3});
    // Remembering a claim reaches a chunk that is already loaded; no separate call to apply the
    // owner is needed.
    EXPECT_EQ(loaded->owner_id, 6u) << "loaded when its claim is remembered";
    apply_chunk_claim_owner(nullptr);
    world.stop();
}

TEST_F(Home_Chunk_Claims, AnAreaLiesInOneChunkAndCoversAtMost1024Tiles) {
    struct Case {
        world_tile a;
        world_tile b;
        s64 tiles;
        bool allowed;
    };
    // Both corners count and their order does not matter: (64, 64) to (70, 66) is 7 * 3 = 21
    // tiles. (-1, 0) to (0, 0) is only 2 tiles but crosses a chunk border, so it is refused. A
    // full chunk is 32 * 32 = 1024.
    const Case cases[] = {
        {{0, 0}, {31, 31}, 1024, true},  {{31, 31}, {0, 0}, 1024, true},  {{0, 0}, {32, 0}, 33, false},
        {{-1, 0}, {0, 0}, 2, false},     {{5, 5}, {5, 5}, 1, true},       {{-32, -32}, {-1, -1}, 1024, true},
        {{-33, 0}, {-32, 0}, 2, false},  {{64, 64}, {70, 66}, 21, true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(area_tile_count(c.a, c.b), c.tiles) << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y;
        EXPECT_EQ(area_command_allowed(c.a, c.b), c.allowed) << c.a.x << "," << c.a.y << " " << c.b.x << "," << c.b.y;
    }
}

}  // namespace
