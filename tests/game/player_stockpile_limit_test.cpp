// The bounds of one player's stockpiles through the host's drain: none over a tile of another of the
// player's own (rectangles that only touch are taken), another player's over the same tiles taken, none past
// the count, and the count and the tiles given back when a stockpile is removed or the table reset.

#include "game/simulation/authoritative_stockpile_command.h"
#include "game/simulation/player_stockpile_limit.h"
#include "game/stockpile/stockpile_table.h"
#include "game/stockpile/stockpile_world.h"
#include "tests/game/command_test_world.h"

namespace {

using enum AuthoritativeCommandError;

struct Player_Stockpile_Limit : Command_Test_World {
    s64 saved_limit = player_stockpile_limit;

    void TearDown() override {
        player_stockpile_limit = saved_limit;
        deinit_authoritative_stockpiles();
        Command_Test_World::TearDown();
    }

    // Corners as the command takes them: the high row and column lie outside the stockpile.
    static AuthoritativeCommandResult make(player_id actor, world_tile start, world_tile end) {
        return run(actor, make_spawn_stockpile_command(start, end));
    }
};

TEST_F(Player_Stockpile_Limit, AStockpileOverATileOfTheOwnersOwnIsRefusedOneThatOnlyTouchesIsTaken) {
    // The first covers x 3..5, y 4..8.
    const world_tile START{3, 4}, END{6, 9};
    struct Case {
        const char* what;
        player_id actor;
        world_tile start, end;
        bool taken;
    } cases[] = {
        {"the same rectangle", ACTOR, START, END, false},
        {"the same corners swapped", ACTOR, END, START, false},
        {"one shared tile, the last corner", ACTOR, {5, 8}, {7, 10}, false},
        {"one shared tile, the first corner", ACTOR, {1, 2}, {4, 5}, false},
        {"inside it", ACTOR, {4, 5}, {5, 6}, false},
        {"around it", ACTOR, {2, 3}, {8, 11}, false},
        {"across it", ACTOR, {1, 6}, {10, 7}, false},
        {"touching its right side", ACTOR, {6, 4}, {9, 9}, true},
        {"touching its lower side", ACTOR, {3, 9}, {6, 12}, true},
        {"touching its left side", ACTOR, {1, 4}, {3, 9}, true},
        {"touching its upper side", ACTOR, {3, 1}, {6, 4}, true},
        {"touching only a corner", ACTOR, {6, 9}, {8, 11}, true},
        {"another player's over the same tiles", OTHER, START, END, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        deinit_authoritative_stockpiles();
        ASSERT_TRUE(make(ACTOR, START, END).ok);
        reset_authoritative_host();
        const AuthoritativeCommandResult result = make(c.actor, c.start, c.end);
        if (c.taken) {
            EXPECT_TRUE(result.ok);
            EXPECT_EQ(authoritative_stockpiles.size(), 2u);
        } else {
            EXPECT_EQ(result, make_command_failure_result({c.actor, make_spawn_stockpile_command(c.start, c.end)},
                                                          STOCKPILE_CREATION_FAILED));
            EXPECT_EQ(authoritative_stockpiles.size(), 1u);
            EXPECT_TRUE(recorded_changes().empty()) << "nothing recorded";
        }
    }
}

TEST_F(Player_Stockpile_Limit, AStockpilePastTheCountIsRefusedAndARemovalGivesItsPlaceBack) {
    player_stockpile_limit = 3;
    std::vector<stockpile_id> made;
    for (s64 i = 0; i < 3; ++i) {
        const AuthoritativeCommandResult result = make(ACTOR, {2 * i, 0}, {2 * i + 2, 2});
        ASSERT_TRUE(result.ok) << i;
        made.push_back(result.value);
    }
    reset_authoritative_host();
    const PlayerCommand fourth = make_spawn_stockpile_command({10, 10}, {12, 12});
    EXPECT_EQ(run(ACTOR, fourth), make_command_failure_result({ACTOR, fourth}, STOCKPILE_CREATION_FAILED));
    EXPECT_EQ(authoritative_stockpiles.size(), 3u);
    EXPECT_TRUE(make(OTHER, {10, 10}, {12, 12}).ok) << "every player has a count of their own";
    EXPECT_TRUE(make(NO_TASKS, {10, 10}, {12, 12}).ok);

    // A removed stockpile frees its place in the count and its tiles.
    ASSERT_TRUE(remove_stockpile_from_world(made[1]));
    EXPECT_EQ(stockpiles_of_owner(ACTOR), (std::vector<stockpile_id>{made[0], made[2]}));
    EXPECT_TRUE(make(ACTOR, {2, 0}, {4, 2}).ok);
    EXPECT_FALSE(make(ACTOR, {20, 20}, {22, 22}).ok) << "three again";

    // A reset empties the table and the owner index together.
    deinit_authoritative_stockpiles();
    EXPECT_TRUE(stockpiles_of_owner(ACTOR).empty());
    EXPECT_TRUE(make(ACTOR, {0, 0}, {2, 2}).ok);
}

TEST_F(Player_Stockpile_Limit, TheOwnerIndexFollowsEveryStoreAndErase) {
    // As the loader stores a row: filed under its owner, and an entry stored again under the same id with
    // another owner moves to that owner.
    Stockpile row;
    row.id = 40;
    row.owner_id = ACTOR;
    row.start = {3, 4};
    row.end = {6, 9};
    ASSERT_NE(store_stockpile(row), nullptr);
    EXPECT_EQ(stockpiles_of_owner(ACTOR), (std::vector<stockpile_id>{40}));
    EXPECT_EQ(player_stockpile_room(ACTOR, {5, 8}, {7, 10}), STOCKPILE_ROOM::OVERLAPS_OWN);
    row.owner_id = OTHER;
    store_stockpile(row);
    EXPECT_TRUE(stockpiles_of_owner(ACTOR).empty());
    EXPECT_EQ(stockpiles_of_owner(OTHER), (std::vector<stockpile_id>{40}));
    EXPECT_EQ(player_stockpile_room(ACTOR, {5, 8}, {7, 10}), STOCKPILE_ROOM::FREE);
    player_stockpile_limit = 1;
    EXPECT_EQ(player_stockpile_room(OTHER, {20, 20}, {22, 22}), STOCKPILE_ROOM::LIMIT_REACHED);
    EXPECT_TRUE(erase_stockpile(40));
    EXPECT_FALSE(erase_stockpile(40));
    EXPECT_TRUE(stockpiles_of_owner(OTHER).empty());
    EXPECT_EQ(player_stockpile_room(OTHER, {20, 20}, {22, 22}), STOCKPILE_ROOM::FREE);
}

}  // namespace
