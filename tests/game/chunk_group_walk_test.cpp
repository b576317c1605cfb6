// The chunk-group answers a walk over many tiles keeps: they must be those of the chunk table, for loaded
// chunks of several groups, for tiles of no loaded chunk, and after many more chunks than the walk keeps
// have pushed each other out; a walk kept from one call to the next follows a chunk handed to another
// group, a chunk made where none was and one taken out.

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group_walk.h"
#include "game/chunk/tilemap.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Chunk_Group_Walk_Test : testing::Test {
    Test_World world;
    void SetUp() override { world.start(); }
    void TearDown() override { world.stop(); }
};

TEST_F(Chunk_Group_Walk_Test, EveryTileGetsTheGroupOfItsChunkAsTheTableHasIt) {
    // A row of groups of their own and a square in one group, so that neighbouring chunks differ in group.
    for (s64 x = 0; x < 4; ++x) Test_World::grass_chunk_in_its_own_group(chunk_key(x, 0));
    for (s64 y = 3; y < 5; ++y)
        for (s64 x = 0; x < 2; ++x) Test_World::grass_chunk_in_a_group(chunk_key(x, y));

    std::vector<world_tile> tiles;
    // Back and forth between loaded chunks, their borders and chunks never loaded (negative keys too).
    for (int round = 0; round < 3; ++round) {
        for (s64 x = -40; x < 4 * 32 + 40; x += 7) tiles.push_back({x, 5});
        for (s64 y = 3 * 32 - 1; y <= 5 * 32; y += 5) tiles.push_back({31 + round, y});
        tiles.push_back({-1, -1});
        tiles.push_back({32, 0});
        tiles.push_back({31, 0});
    }
    // Far more chunks than the walk keeps answers for, most of them not loaded.
    for (s64 n = 0; n < 2000; ++n) tiles.push_back({(n % 50) * 32 - 800, (n / 50) * 32 - 600});
    for (s64 x = 0; x < 4 * 32; x += 3) tiles.push_back({x, 1});

    Chunk_Group_Walk walk;
    std::size_t grouped = 0;
    for (world_tile tile : tiles) {
        ChunkGroup* expected = get_chunk_group(tile);
        EXPECT_EQ(expected, walk.at(tile)) << tile.x << "," << tile.y;
        EXPECT_EQ(expected, walk.at(tile_to_world_center(tile))) << tile.x << "," << tile.y;
        if (expected) grouped += 1;
    }
    // The walk met tiles of grouped chunks as well as of none.
    EXPECT_GT(grouped, 100u);
    EXPECT_LT(grouped, tiles.size());
}

TEST_F(Chunk_Group_Walk_Test, AKeptWalkFollowsChunksHandedOnMadeAndTakenOut) {
    Chunk* home = Test_World::grass_chunk_in_its_own_group(chunk_key(0, 0));
    Chunk* east = Test_World::grass_chunk_in_its_own_group(chunk_key(1, 0));
    ChunkGroup* home_group = home->group;
    constexpr world_tile IN_HOME{5, 5};
    constexpr world_tile FARTHER{70, 5};  // chunk (2, 0)
    Chunk_Group_Walk& walk = chunk_group_walk_on_this_thread();
    EXPECT_EQ(walk.at(IN_HOME), home_group);
    EXPECT_EQ(walk.at(FARTHER), nullptr);

    home->group = east->group;
    EXPECT_EQ(walk.at(IN_HOME), east->group) << "handed to another group";
    home->group = home_group;
    EXPECT_EQ(walk.at(IN_HOME), home_group);

    Chunk* farther = Test_World::grass_chunk_in_its_own_group(chunk_key(2, 0));
    EXPECT_EQ(walk.at(FARTHER), farther->group) << "made where none was";
    farther->group = nullptr;
    farther->chunk_group = 0;
    ASSERT_TRUE(remove_chunk(chunk_key(2, 0)));
    EXPECT_EQ(walk.at(FARTHER), nullptr) << "taken out";
    EXPECT_EQ(walk.at(tile_to_world_center(IN_HOME)), home_group);
}

}  // namespace
