// The world lookups the journal choice stands on: which chunk holds a tile or position, which group holds
// a chunk, and which group is active under an id.

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

namespace {

struct JournalWorld : testing::Test {
    Test_World world;

    void SetUp() override { world.start(); }
    void TearDown() override { world.stop(); }

    // A loaded chunk joined to a group by the ordinary rule.
    Chunk* grouped_chunk(chunk_key key) {
        Chunk* chunk = init_chunk(key);
        add_chunk_to_a_group_or_make_a_new_one(chunk);
        return chunk;
    }
};

TEST(JournalWorldGeometry, TilesAndChunksRoundTowardNegativeInfinity) {
    const struct {
        f32 position;
        s64 tile;
    } tiles[] = {{31.9f, 0}, {32.0f, 1}, {-0.5f, -1}, {-32.0f, -1}, {-32.01f, -2}};
    for (const auto& c : tiles) {
        EXPECT_EQ(world_to_tile(world_pos(c.position, 0)).x, c.tile) << c.position;
        EXPECT_EQ(world_to_tile(world_pos(0, c.position)).y, c.tile) << c.position;
    }
    const struct {
        s64 tile;
        s64 chunk;
    } chunks[] = {{31, 0}, {32, 1}, {0, 0}, {-1, -1}, {-32, -1}, {-33, -2}};
    for (const auto& c : chunks) {
        EXPECT_EQ(world_tile_to_chunk_key(world_tile(c.tile, 0)).x, c.chunk) << c.tile;
        EXPECT_EQ(world_tile_to_chunk_key(world_tile(0, c.tile)).y, c.chunk) << c.tile;
    }
}

TEST_F(JournalWorld, LookupsFindTheChunkAndGroupOfATileOrPosition) {
    Chunk* chunk = grouped_chunk(chunk_key(-1, 0));
    ASSERT_NE(chunk, nullptr);
    EXPECT_EQ(init_chunk(chunk_key(-1, 0)), chunk) << "an existing chunk is returned unchanged";
    EXPECT_EQ(get_chunk(world_tile(-1, 31)), chunk);
    EXPECT_EQ(get_chunk(world_tile(-32, 0)), chunk);
    EXPECT_EQ(get_chunk(world_tile(0, 0)), nullptr);
    EXPECT_EQ(get_chunk(world_pos(-0.5f, 10.0f)), chunk);
    EXPECT_EQ(get_chunk_group(world_tile(-5, 5)), chunk->group);
    EXPECT_EQ(get_chunk_group(world_tile(5, 5)), nullptr) << "chunk not loaded";

    Chunk* ungrouped = init_chunk(chunk_key(5, 5));
    EXPECT_EQ(get_chunk_group(world_tile(5 * 32, 5 * 32)), nullptr) << "loaded but in no group";
    EXPECT_EQ(ungrouped->chunk_group, 0u);
}

TEST_F(JournalWorld, OnlyActiveGroupsAreFoundById) {
    EXPECT_EQ(find_active_chunk_group(1), nullptr) << "no group is active yet";
    Chunk* chunk = grouped_chunk(chunk_key(0, 0));
    EXPECT_EQ(chunk->chunk_group, 1u);
    EXPECT_EQ(find_active_chunk_group(1), chunk->group);
    EXPECT_EQ(find_active_chunk_group(0), nullptr);
    EXPECT_EQ(find_active_chunk_group(2), nullptr);
}

TEST_F(JournalWorld, NewChunksJoinANeighbourWithRoomElseANewGroupElseTheSmallest) {
    Chunk* origin = grouped_chunk(chunk_key(0, 0));
    Chunk* far = grouped_chunk(chunk_key(100, 100));
    EXPECT_EQ(origin->chunk_group, 1u);
    EXPECT_EQ(far->chunk_group, 2u) << "no loaded neighbour: the next free group";
    EXPECT_EQ(grouped_chunk(chunk_key(0, 1))->group, origin->group) << "joins its neighbour's group";

    // Fill group 1 up to its limit; a chunk next to it then opens a group of its own.
    for (s64 x = 1; static_cast<s64>(origin->group->chunks.size()) < CHUNK_GROUP_CHUNK_LIMIT; ++x)
        grouped_chunk(chunk_key(x, 0));
    EXPECT_EQ(grouped_chunk(chunk_key(-1, 0))->chunk_group, 3u);

    // Next to groups of 2 (group 2) and 1 (group 3): the fuller one with room wins.
    grouped_chunk(chunk_key(101, 100));
    Chunk* between = init_chunk(chunk_key(100, 99));
    init_chunk(chunk_key(100, 98));
    add_chunk_to_a_group_or_make_a_new_one(between);
    EXPECT_EQ(between->chunk_group, 2u);

    for (s64 i = 0; i < 5; ++i) grouped_chunk(chunk_key(1000 * (i + 1), 0));  // activates groups 4 to 8
    EXPECT_EQ(world_tilemap.active_groups.size(), 8u);
    Chunk* last = grouped_chunk(chunk_key(-5000, 0));
    EXPECT_EQ(last->chunk_group, 3u) << "all eight active: the earliest activated of the smallest (groups 3 to 8 hold one)";
}

}  // namespace
