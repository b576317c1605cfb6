// SPAWN_STOCKPILE through the host's drain: the checks in their order with nothing created, corners in any
// order, the high row and column left out, and no task manager needed.

#include "game/simulation/authoritative_stockpile_command.h"
#include "game/stockpile/stockpile_table.h"
#include "game/stockpile/stockpile_world.h"
#include "tests/game/command_test_world.h"

namespace {

using enum AuthoritativeCommandError;

// Runs stockpile spawn commands for different actors and checks the answer, the global stockpile
// table and the recorded world changes together. A refused command has to leave the world as it
// was; an accepted one adds one stockpile and one change. The table outlives a single test, so
// TearDown empties it before the base class takes down its world.
struct Stockpile_Command : Command_Test_World {
    void TearDown() override {
        deinit_authoritative_stockpiles();
        Command_Test_World::TearDown();
    }
};

TEST_F(Stockpile_Command, RefusalsComeInOrderAndCreateNothing) {
    constexpr s64 MIN = INT64_MIN;
    constexpr s64 MAX = INT64_MAX;
    // Several rows break more than one rule, and the error shows which check comes first: actor 0
    // also names tiles in chunks that are not loaded, yet gets INVALID_ACTOR. The whole s64 plane
    // is among them because MAX - MIN overflows, so the area check cannot simply subtract the
    // corners.
    struct Case {
        player_id actor;
        world_tile start, end;
        AuthoritativeCommandError error;
        const char* what;
    } cases[] = {
        {0, UNLOADED, {MAX, MAX}, INVALID_ACTOR, "actor 0 first"},
        {99, UNLOADED, {MAX, MAX}, MISSING_PLAYER, "no player"},
        {ACTOR, {3, 4}, {40, 9}, INVALID_AREA, "corners in two chunks"},
        {ACTOR, {MIN, MIN}, {MAX, MAX}, INVALID_AREA, "the whole s64 plane"},
        {ACTOR, {3, 4}, {3, 9}, INVALID_AREA, "one column"},
        {ACTOR, {6, 4}, {3, 4}, INVALID_AREA, "one row"},
        {ACTOR, {5, 5}, {5, 5}, INVALID_AREA, "one tile"},
        {ACTOR, {MAX, MAX}, {MAX - 1, MAX - 1}, MISSING_CHUNK, "the far corner"},
        {ACTOR, {MIN, MIN}, {MIN + 1, MIN + 1}, MISSING_CHUNK, "the near corner"},
        {ACTOR, UNLOADED, {UNLOADED.x + 2, UNLOADED.y + 2}, MISSING_CHUNK, "an unloaded chunk"},
        {ACTOR, NOT_READY, {NOT_READY.x + 3, NOT_READY.y + 3}, CHUNK_NOT_READY, "a chunk still generating"},
    };
    const World_Counts before = counts();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlayerCommand command = make_spawn_stockpile_command(c.start, c.end);
        EXPECT_EQ(run(c.actor, command), make_command_failure_result({c.actor, command}, c.error));
    }
    EXPECT_TRUE(authoritative_stockpiles.empty());
    EXPECT_EQ(counts(), before);
}

TEST_F(Stockpile_Command, CornersInAnyOrderMakeOneStockpileWithoutItsHighRowAndColumn) {
    struct Case {
        world_tile start, end;
    } cases[] = {{{3, 4}, {6, 9}}, {{6, 9}, {3, 4}}, {{3, 9}, {6, 4}}, {{6, 4}, {3, 9}}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start.x << "," << c.start.y);
        // The same rectangle is sent four times; without a fresh table and host, the counts of 1
        // below would also include the earlier rounds.
        deinit_authoritative_stockpiles();
        reset_authoritative_host();
        const PlayerCommand command = make_spawn_stockpile_command(c.start, c.end);
        const AuthoritativeCommandResult result = run(NO_TASKS, command);
        ASSERT_TRUE(result.ok) << "no task manager is needed";
        EXPECT_EQ(result.count, 1u);
        const Stockpile* stockpile = get_stockpile(result.value);
        ASSERT_NE(stockpile, nullptr);
        EXPECT_EQ(stockpile->owner_id, NO_TASKS);
        EXPECT_EQ(stockpile->start, (world_tile{3, 4}));
        EXPECT_EQ(stockpile->end, (world_tile{6, 9}));
        // The end corner is exclusive: (6 - 3) * (9 - 4) = 3 * 5 = 15 tiles.
        EXPECT_EQ(stockpile->capacity, 15);
        EXPECT_EQ(authoritative_stockpiles.size(), 1u);
        EXPECT_EQ(changes_of(CommittedWorldObjectKind::STOCKPILE, CommittedWorldOperation::CREATE), 1);
        EXPECT_EQ(recorded_changes().size(), 1u) << "no task, nothing else";
    }
    EXPECT_TRUE(manager(ACTOR)->taskqueue.empty());
}

TEST_F(Stockpile_Command, AWholeChunkAndARectangleAtTheChunksFarEdgeAreTaken) {
    const AuthoritativeCommandResult whole = run(ACTOR, make_spawn_stockpile_command({31, 31}, {0, 0}));
    ASSERT_TRUE(whole.ok);
    // Corners 0 and 31 lie in one chunk of 32 by 32 tiles, and leaving out the high row and column
    // makes 31 * 31 = 961.
    EXPECT_EQ(get_stockpile(whole.value)->capacity, 31 * 31);
    // Negative tiles: chunk (-1, -1) is unloaded, chunk (1, 0) is READY up to its last tile.
    EXPECT_EQ(run(ACTOR, make_spawn_stockpile_command({-1, -1}, {-3, -4})).error, MISSING_CHUNK);
    const AuthoritativeCommandResult edge = run(ACTOR, make_spawn_stockpile_command({63, 31}, {61, 29}));
    ASSERT_TRUE(edge.ok);
    EXPECT_NE(edge.value, whole.value);
    // (63 - 61) * (31 - 29) = 4, as column 63 and row 31 are not part of it.
    EXPECT_EQ(get_stockpile(edge.value)->capacity, 4);
}

}  // namespace
