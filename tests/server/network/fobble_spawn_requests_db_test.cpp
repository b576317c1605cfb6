// A Fobble request of a player who never had a start brings the starting bundle to the Fobble's tile, once
// per account, with the database as the authority; a request without a walkable tile brings nothing.

#include "game/chunk/tilemap.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item_stack.h"
#include "game/item/item_store.h"
#include "game/object/entity_storage.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/network/rpc_dispatch.h"
#include "targets/server/adapters/network/rpc_gameplay_handlers.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Drives the Fobble spawn RPC handler in process against a freshly migrated database, then checks
// the spawned creature, the item stacks and the account's marker. A test adds an account, which
// writes the row and registers a matching player in memory, and then sends requests for that
// player. Each request queues commands that are drained before it returns, so the counting helpers
// see the finished result. Those helpers look only at the chunk group picked in SetUp, while the
// marker is read from the database itself.
class Fobble_Spawn_Bundles : public Fresh_Database_Test {
protected:
    Test_World world;
    ChunkGroup* group = nullptr;
    Chunk* origin = nullptr;

    void SetUp() override {
        Fresh_Database_Test::SetUp();
        // A skip or fatal failure in the base SetUp only returns from that call, so without this
        // check the rest would run with no database.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        world.start();
        origin = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
        group = origin->group;
        reset_authoritative_host();
    }
    void TearDown() override {
        // GoogleTest runs TearDown even after a skipped or failed SetUp, so these calls can meet a
        // world that was never started. The base goes last, after the connection is closed.
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_authoritative_host();
        deinit_authoritative_players();
        world.stop();
        Fresh_Database_Test::TearDown();
    }

    // An account row that never had its start, and its player.
    void add_account(player_id id) {
        const std::string name = "p" + std::to_string(id);
        ASSERT_EQ("", database().add_account(id, name));
        Player player;
        init_player_defaults(&player);
        player.id = id;
        player.username = name;
        player.logged_in = true;
        authoritative_players[id] = player;
    }
    // A request of the player, and the commands it queued executed as the frame does after the requests.
    void request_fobble(player_id id, world_tile cursor) {
        {
            // The inner block ends the caller's scope before the drain, so the queued commands run
            // outside any RPC caller.
            Rpc_Caller_Scope caller(Client_Context{nullptr, id, get_player(id)});
            rpc_spawn_fobble(cursor);
        }
        drain_authoritative_game_commands();
    }
    std::vector<world_tile> stack_tiles_of(player_id owner) {
        std::vector<world_tile> tiles;
        // One tile is returned per stack, not per item: 1000 Gold in one stack adds a single
        // entry.
        for (const ItemStack& stack : group->item_pool.stacks) {
            if (stack.owner_id != owner) continue;
            world_tile tile;
            EXPECT_TRUE(get_item_pos(stack.id, &tile));
            tiles.push_back(tile);
        }
        return tiles;
    }
    s64 fobbles_of(player_id owner) {
        s64 count = 0;
        bucket_array_for_each(&kind_array<Fobble>(&group->entities), [&](Fobble& fobble) {
            if (fobble.entity.owner_id == owner) count += 1;
        });
        return count;
    }
    std::string marker_of(player_id id) {
        // PostgreSQL gives a boolean as text, hence "t" and "f" in the expectations.
        return database().query_value("SELECT starting_bundle_issued FROM users WHERE id = " + std::to_string(id));
    }
};

TEST_F(Fobble_Spawn_Bundles, TheFirstFobbleAPlayerGetsBringsTheBundleToItsTileAndNoLaterOneDoes) {
    add_account(101);
    Log_Capture capture;

    // No walkable tile anywhere: no Fobble, no bundle.
    origin->tiles.fill(TILE_TYPE::WATER);
    request_fobble(101, world_tile(5, 6));
    EXPECT_EQ(0, fobbles_of(101));
    EXPECT_TRUE(stack_tiles_of(101).empty());
    EXPECT_EQ("f", marker_of(101));
    EXPECT_FALSE(get_player(101)->starting_bundle_issued);

    origin->tiles.fill(TILE_TYPE::GRASS);
    // Same cursor as the refused request, so this also shows that the refusal did not use up the
    // bundle.
    request_fobble(101, world_tile(5, 6));
    EXPECT_EQ(1, fobbles_of(101));
    const std::vector<world_tile> tiles = stack_tiles_of(101);
    ASSERT_EQ(2u, tiles.size()) << "1000 Gold and one Axe";
    for (world_tile tile : tiles) {
        EXPECT_EQ(5, tile.x);
        EXPECT_EQ(6, tile.y);
    }
    EXPECT_EQ("t", marker_of(101));

    // Another tile and a second Fobble, yet still two stacks: a repeated bundle would make four.
    request_fobble(101, world_tile(9, 9));
    EXPECT_EQ(2, fobbles_of(101));
    EXPECT_EQ(2u, stack_tiles_of(101).size()) << "once per account";
    EXPECT_EQ(1u, capture.matching("[Warning] [Content] [Server SpawnFobble] cursor tile (5, 6) invalid").size());
    // Three requests were made but two lines are expected, as many as the Fobbles spawned.
    EXPECT_EQ(2u, capture.matching("[Info] [Server SpawnFobble] request: player=101, ").size());
}

}  // namespace
