// Where a requested Fobble spawns: the cursor tile when it can be walked now, else the first walkable tile
// around the player's anchor, else nowhere. Over chunks whose tiles the test lays out; the queue is looked
// at before the host executes it.

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/player_command.h"
#include "targets/server/adapters/network/fobble_spawn_requests.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <cstring>
#include <utility>
#include <vector>

namespace {

using Cell = std::pair<s64, s64>;

class Fobble_Spawn_Requests : public testing::Test {
protected:
    Test_World world;
    void SetUp() override {
        world.start();
        reset_authoritative_host();
    }
    void TearDown() override {
        reset_authoritative_host();
        world.stop();
    }

    // A loaded chunk all water except the given local tiles, in the state given.
    static void chunk_with_grass(chunk_key key, const std::vector<Cell>& grass,
                                 ChunkGenerationState state = ChunkGenerationState::READY) {
        Chunk* chunk = init_chunk(key);
        chunk->tiles.fill(TILE_TYPE::WATER);
        for (const Cell& cell : grass) chunk->tiles[static_cast<std::size_t>(cell.second * 32 + cell.first)] = TILE_TYPE::GRASS;
        chunk->generation_state = state;
    }
};

// Player 1's anchor is tile (1, 0).
constexpr player_id PLAYER = 1;

TEST_F(Fobble_Spawn_Requests, TheCursorTileWhenWalkableElseTheFirstWalkableTileAroundTheAnchor) {
    // Chunk (0, 0): water but for (3, 0), ring 2 around the anchor, and (11, 10), beside the water tile
    // (10, 10) but ring 10 around the anchor.
    chunk_with_grass(chunk_key(0, 0), {{3, 0}, {11, 10}});
    // All grass, but still generating.
    std::vector<Cell> everywhere;
    for (s64 y = 0; y < 32; ++y)
        for (s64 x = 0; x < 32; ++x) everywhere.emplace_back(x, y);
    chunk_with_grass(chunk_key(40, 40), everywhere, ChunkGenerationState::GENERATING_TILES);

    struct Case {
        const char* what;
        world_tile cursor;
        world_tile spawn;
    };
    const Case cases[] = {
        {"grass of a READY chunk", world_tile(11, 10), world_tile(11, 10)},
        {"water of a READY chunk", world_tile(10, 10), world_tile(3, 0)},
        {"grass of a chunk not READY, far from the anchor", world_tile(40 * 32 + 5, 40 * 32 + 5), world_tile(3, 0)},
        {"a chunk not loaded", world_tile(-5000, 7000), world_tile(3, 0)},
    };
    for (const Case& c : cases) {
        const Fobble_Spawn_Submit submitted = submit_spawn_fobble(PLAYER, c.cursor);
        EXPECT_TRUE(submitted.queued) << c.what;
        EXPECT_EQ(c.spawn.x, submitted.spawn.x) << c.what;
        EXPECT_EQ(c.spawn.y, submitted.spawn.y) << c.what;
        ASSERT_EQ(1u, authoritative_host.pending_commands.size()) << c.what;
        const QueuedPlayerCommand& queued = authoritative_host.pending_commands.front();
        EXPECT_EQ(PLAYER, queued.actor) << c.what;
        const PlayerCommand expected = make_spawn_entity_command(ENTITY_TYPE::FOBBLE, c.spawn);
        EXPECT_EQ(0, std::memcmp(&expected, &queued.command, sizeof(PlayerCommand))) << c.what;
        authoritative_host.pending_commands.clear();
    }
}

TEST_F(Fobble_Spawn_Requests, NothingIsQueuedWithoutAWalkableTileAndTheCursorTileComesBack) {
    // The only grass near the anchor lies in a chunk still generating; the READY one is all water.
    chunk_with_grass(chunk_key(0, 0), {});
    chunk_with_grass(chunk_key(-1, 0), {{31, 0}}, ChunkGenerationState::GENERATING_TILES);
    for (world_tile cursor : {world_tile(2, 2), world_tile(-1, 0), world_tile(9000, -9000)}) {
        const Fobble_Spawn_Submit submitted = submit_spawn_fobble(PLAYER, cursor);
        EXPECT_FALSE(submitted.queued) << cursor.x;
        EXPECT_EQ(cursor.x, submitted.spawn.x);
        EXPECT_EQ(cursor.y, submitted.spawn.y);
        EXPECT_TRUE(authoritative_host.pending_commands.empty()) << cursor.x;
    }
}

}  // namespace
