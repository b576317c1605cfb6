// Where a new player's first Fobble may stand: the ring walk, the first walkable tile of a chunk and the
// spawn tile around a player's anchor, over chunks whose tiles the test lays out.

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/square_ring.h"
#include "game/chunk/tilemap.h"
#include "targets/server/adapters/world/player_bootstrap.h"
#include "tests/support/test_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>
#include <utility>
#include <vector>

namespace {

using Cell = std::pair<s64, s64>;

std::vector<Cell> ring_cells(vec2l centre, s64 r) {
    std::vector<Cell> cells;
    walk_square_ring(centre, r, [&](vec2l cell) {
        cells.emplace_back(cell.x, cell.y);
        return false;
    });
    return cells;
}

TEST(SquareRing, RingsGoRowByRowWithYAscendingAndStopWhereTheVisitSaysSo) {
    EXPECT_THAT(ring_cells({16, 16}, 0), testing::ElementsAre(Cell{16, 16}));
    EXPECT_THAT(ring_cells({16, 16}, 1), testing::ElementsAre(Cell{15, 15}, Cell{16, 15}, Cell{17, 15}, Cell{15, 16},
                                                              Cell{17, 16}, Cell{15, 17}, Cell{16, 17}, Cell{17, 17}));
    EXPECT_THAT(ring_cells({0, 0}, 2), testing::ElementsAre(Cell{-2, -2}, Cell{-1, -2}, Cell{0, -2}, Cell{1, -2}, Cell{2, -2},
                                                            Cell{-2, -1}, Cell{2, -1}, Cell{-2, 0}, Cell{2, 0}, Cell{-2, 1},
                                                            Cell{2, 1}, Cell{-2, 2}, Cell{-1, 2}, Cell{0, 2}, Cell{1, 2},
                                                            Cell{2, 2}));
    EXPECT_TRUE(ring_cells({0, 0}, -1).empty());

    // Rings 0 to 16 around (16, 16) cover the chunk's 1024 tiles once each, and ring 16 reaches (0, 0).
    std::set<Cell> inside;
    std::size_t visits = 0;
    for (s64 r = 0; r <= 16; ++r) {
        for (const Cell& cell : ring_cells({16, 16}, r)) {
            if (cell.first < 0 || cell.second < 0 || cell.first > 31 || cell.second > 31) continue;
            inside.insert(cell);
            visits += 1;
        }
    }
    EXPECT_EQ(1024u, inside.size());
    EXPECT_EQ(1024u, visits);

    int seen = 0;
    EXPECT_TRUE(walk_square_ring(vec2l{5, 5}, 1, [&](vec2l cell) {
        seen += 1;
        return cell.x == 6 && cell.y == 4;
    }));
    EXPECT_EQ(3, seen);
}

class Spawn_Tiles : public testing::Test {
protected:
    Test_World world;
    void SetUp() override { world.start(); }
    void TearDown() override { world.stop(); }

    // A loaded chunk all water except the given local tiles, in the state given.
    static Chunk* chunk_with_grass(chunk_key key, const std::vector<Cell>& grass,
                                   ChunkGenerationState state = ChunkGenerationState::READY) {
        Chunk* chunk = init_chunk(key);
        chunk->tiles.fill(TILE_TYPE::WATER);
        for (const Cell& cell : grass) chunk->tiles[static_cast<std::size_t>(cell.second * 32 + cell.first)] = TILE_TYPE::GRASS;
        chunk->generation_state = state;
        return chunk;
    }
};

TEST_F(Spawn_Tiles, AChunkGivesItsWalkableTileNearestTheMiddleInRingOrder) {
    struct Case {
        const char* what;
        std::vector<Cell> grass;
        bool found;
        Cell local;
    };
    const Case cases[] = {
        {"the middle first", {{16, 16}, {15, 15}}, true, {16, 16}},
        {"ring 1 starts at its low corner", {{17, 17}, {15, 15}, {16, 15}}, true, {15, 15}},
        {"then along the first row", {{15, 16}, {17, 15}}, true, {17, 15}},
        {"a side cell before the last row", {{16, 17}, {17, 16}}, true, {17, 16}},
        {"ring 15 before ring 16", {{0, 0}, {31, 31}}, true, {31, 31}},
        {"ring 16's corner is reached", {{0, 0}}, true, {0, 0}},
        {"ring 16 walks row 0 before column 0", {{0, 5}, {3, 0}}, true, {3, 0}},
        {"no grass", {}, false, {0, 0}},
    };
    for (const Case& c : cases) {
        const chunk_key key(-3, 2);
        chunk_with_grass(key, c.grass);
        Spawn_Tile_Search search = find_traversable_tile_in_ready_chunk(key);
        EXPECT_EQ(c.found, search.found) << c.what;
        const world_tile expected = c.found ? chunk_tile_to_world_tile(key, vec2l{c.local.first, c.local.second}) : world_tile(0, 0);
        EXPECT_EQ(expected.x, search.tile.x) << c.what;
        EXPECT_EQ(expected.y, search.tile.y) << c.what;
        ASSERT_TRUE(remove_chunk(key)) << c.what;
    }

    // Only a READY chunk is searched, and a chunk that is not loaded gives nothing.
    chunk_with_grass(chunk_key(4, 4), {{16, 16}}, ChunkGenerationState::GENERATING_TILES);
    EXPECT_FALSE(find_traversable_tile_in_ready_chunk(chunk_key(4, 4)).found);
    EXPECT_FALSE(find_traversable_tile_in_ready_chunk(chunk_key(9, 9)).found);
}

TEST_F(Spawn_Tiles, FurtherFobblesSpawnAroundThePlayersAnchor) {
    // Chunk (0, 0) holds the anchors of every player id: its tiles near the origin decide.
    chunk_with_grass(chunk_key(0, 0), {{1, 0}, {0, 0}, {2, 2}, {5, 5}});
    struct Case {
        player_id id;
        bool found;
        Cell tile;
    };
    const Case cases[] = {
        {1, true, {1, 0}},    // anchor (1, 0) itself
        {64, true, {0, 0}},   // 64 wraps to the spiral's centre
        {2, true, {0, 0}},    // anchor (1, 1): ring 1's first row, y = 0, comes before (2, 2)
        {0, true, {0, 0}},
    };
    for (const Case& c : cases) {
        Spawn_Tile_Search search = find_player_spawn_tile(c.id);
        EXPECT_EQ(c.found, search.found) << c.id;
        EXPECT_EQ(c.tile.first, search.tile.x) << c.id;
        EXPECT_EQ(c.tile.second, search.tile.y) << c.id;
    }

    // Nothing walkable within reach: not found, and the anchor comes back.
    ASSERT_TRUE(remove_chunk(chunk_key(0, 0)));
    chunk_with_grass(chunk_key(0, 0), {});
    Spawn_Tile_Search none = find_player_spawn_tile(1);
    EXPECT_FALSE(none.found);
    EXPECT_EQ(1, none.tile.x);
    EXPECT_EQ(0, none.tile.y);
    // A tile of a chunk that is not READY is never chosen.
    ASSERT_TRUE(remove_chunk(chunk_key(0, 0)));
    chunk_with_grass(chunk_key(0, 0), {{1, 0}}, ChunkGenerationState::GENERATING_TILES);
    EXPECT_FALSE(find_player_spawn_tile(1).found);
}

}  // namespace
