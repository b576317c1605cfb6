// The gameplay requests from a logged-in client over real ENet loopback, through the dispatcher and their
// handlers into the host's command queue: the command each queues, the line each writes, and that none
// of them is answered. The queue is looked at before the host executes it.

#include "definitions/context.h"
#include "game/chunk/tilemap.h"
#include "game/object/empty.h"
#include "game/object/type_info.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/player_command.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/network/rpc_gameplay_handlers.h"
#include "targets/server/adapters/world/player_camera.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/adapters/network/chunk_creation_budget.h"
#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/logged_in_requests.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"
#include "tests/support/test_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <limits>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

Bytes tile_bytes(s64 x, s64 y) { return Wire_Writer().s64(x).s64(y).bytes(); }
Bytes join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& part : parts) all.insert(all.end(), part.begin(), part.end());
    return all;
}
Bytes u64_bytes(u64 v) { return Wire_Writer().u64(v).bytes(); }

class GameplayRequests : public Logged_In_Requests {};

TEST_F(GameplayRequests, EachCommandRequestQueuesItsCommandForTheCallerWritesItsLineAndGetsNoReply) {
    const TypeInfo* empty = type_of<Empty>();
    struct Case {
        u16 id;
        Bytes arguments;
        PlayerCommand command;
        std::string line;  // empty: the request writes none
    };
    const world_tile a(3, -4);
    const world_tile b(-20, 9);
    const Case cases[] = {
        {28, tile_bytes(3, -4), make_spawn_bed_command(a), "[Info] [Server SpawnBed] authenticated and queued: owner=7, tile=(3, -4)\n"},
        {35, join({tile_bytes(3, -4), {2}}), make_spawn_workshop_command(a, WORKSHOP_TYPE::MILL),
         "[Info] [Server SpawnWorkshop] authenticated and queued: owner=7, tile=(3, -4), type=2\n"},
        {35, join({tile_bytes(3, -4), {77}}), make_spawn_workshop_command(a, WORKSHOP_TYPE(77)),
         "[Info] [Server SpawnWorkshop] authenticated and queued: owner=7, tile=(3, -4), type=77\n"},
        {33, tile_bytes(3, -4), make_spawn_wall_command(a), "[Info] [Server SpawnWall] authenticated and queued: owner=7, tile=(3, -4)\n"},
        {31, tile_bytes(3, -4), make_spawn_exchange_command(a),
         "[Info] [Server SpawnExchange] authenticated and queued: owner=7, tile=(3, -4)\n"},
        {34, join({tile_bytes(3, -4), tile_bytes(-20, 9)}), make_spawn_wheats_command(a, b),
         "[Info] [Server SpawnWheats] authenticated and queued: owner=7, start=(3, -4), end=(-20, 9)\n"},
        {12, join({tile_bytes(3, -4), tile_bytes(-20, 9)}), make_gather_command(a, b),
         "[Info] [Tasks] GATHER_BERRY_AREA queued: player=7 start=(3, -4) end=(-20, 9)\n"},
        {20, join({tile_bytes(3, -4), tile_bytes(-20, 9)}), make_reap_wheats_command(a, b),
         "[Info] [Tasks] REAP_WHEAT_AREA queued: player=7 start=(3, -4) end=(-20, 9)\n"},
        {26, join({tile_bytes(3, -4), u64_bytes(901)}), make_select_tree_command(a, 901),
         "[Info] [Tasks] CUT_TREE_TARGET queued: player=7 tree=901 pos=(3, -4)\n"},
        {25, join({tile_bytes(3, -4), u64_bytes(902)}), make_select_ore_command(a, 902),
         "[Info] [Tasks] MINE_ORE_TARGET queued: player=7 ore=902 pos=(3, -4)\n"},
        {24, u64_bytes(903), make_select_hunt_target_command(903), "[Info] [Tasks] HUNT_TARGET queued: player=7 target=903\n"},
        {32, join({tile_bytes(3, -4), tile_bytes(-20, 9)}), make_spawn_stockpile_command(a, b), ""},
        {6, join({u64_bytes(55), tile_bytes(3, -4), {1, 10}, Wire_Writer().s32(-5).bytes()}),
         make_craft_order_command(a, 55, CRAFT_ORDER_TYPE::MANY, item_type_from_code(10), -5), ""},
        {6, join({u64_bytes(55), tile_bytes(3, -4), {9, 0}, Wire_Writer().s32(4).bytes()}),
         make_craft_order_command(a, 55, CRAFT_ORDER_TYPE(9), empty, 4), ""},
        {6, join({u64_bytes(55), tile_bytes(3, -4), {2, 12}, Wire_Writer().s32(4).bytes()}),
         make_craft_order_command(a, 55, CRAFT_ORDER_TYPE::INFINITE, empty, 4), ""},
        {6, join({u64_bytes(55), tile_bytes(3, -4), {0, 0}, Wire_Writer().s32(4).bytes()}),
         make_craft_order_command(a, 55, CRAFT_ORDER_TYPE::NONE, empty, 4), ""},
        {22, join({u64_bytes(55), tile_bytes(3, -4), u64_bytes(66)}), make_remove_craft_order_command(a, 55, 66), ""},
        {30, join({{3}, tile_bytes(3, -4)}), make_spawn_entity_command(ENTITY_TYPE::PIG, a), ""},
        {30, join({{0}, tile_bytes(3, -4)}), make_spawn_entity_command(ENTITY_TYPE::NONE, a), ""},
        {30, join({{9}, tile_bytes(3, -4)}), make_spawn_entity_command(ENTITY_TYPE(9), a), ""},
    };
    for (const Case& c : cases) {
        Log_Capture capture;
        // The same request again with bytes after its last argument: they are never read.
        Bytes longer = c.arguments;
        longer.insert(longer.end(), {1, 2, 3, 4});
        deliver({client_packet::rpc(c.id, c.arguments), client_packet::rpc(c.id, longer)});
        EXPECT_THAT(command_stage_answers(), IsEmpty()) << c.id;
        std::vector<QueuedPlayerCommand> queued = take_queue();
        ASSERT_EQ(2u, queued.size()) << c.id;
        for (const QueuedPlayerCommand& entry : queued) {
            EXPECT_EQ(7u, entry.actor) << c.id;
            EXPECT_TRUE(same_command(c.command, entry.command)) << c.id;
        }
        if (c.line.empty()) EXPECT_THAT(capture.lines(), IsEmpty()) << c.id;
        else EXPECT_THAT(capture.lines(), ElementsAre(c.line, c.line)) << c.id;
    }
}

TEST_F(GameplayRequests, AFobbleRequestQueuesAFobbleWhereItCanWalkOrWarnsNamingThePlayersAnchor) {
    Test_World world;
    world.start();
    Chunk* origin = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
    ASSERT_NE(nullptr, origin);
    // The bundle was given long ago: this server has no database to ask.
    get_player(7)->starting_bundle_issued = true;
    Log_Capture capture;
    // Player 7's anchor is (0, -1), in a chunk that is not loaded; ring 1 around it reaches (0, 0).
    deliver({client_packet::rpc(29, tile_bytes(5, 6)), client_packet::rpc(29, join({tile_bytes(5000, 5000), {7, 7}}))});
    EXPECT_THAT(command_stage_answers(), IsEmpty());
    std::vector<QueuedPlayerCommand> queued = take_queue();
    ASSERT_EQ(2u, queued.size());
    EXPECT_EQ(7u, queued[0].actor);
    EXPECT_TRUE(same_command(make_spawn_entity_command(ENTITY_TYPE::FOBBLE, world_tile(5, 6)), queued[0].command));
    EXPECT_EQ(7u, queued[1].actor);
    EXPECT_TRUE(same_command(make_spawn_entity_command(ENTITY_TYPE::FOBBLE, world_tile(0, 0)), queued[1].command));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Info] [Server SpawnFobble] request: player=7, cursor=(5, 6), spawn=(5, 6), chunk=(0, 0), world_center=(176, 208)\n",
                            "[Info] [Server SpawnFobble] request: player=7, cursor=(5000, 5000), spawn=(0, 0), chunk=(0, 0), world_center=(16, 16)\n"));

    // A player who never had the bundle: without a database it cannot be checked, and the Fobble stays
    // queued all the same.
    get_player(7)->starting_bundle_issued = false;
    capture.clear();
    deliver({client_packet::rpc(29, tile_bytes(5, 6))});
    EXPECT_THAT(command_stage_answers(), IsEmpty());
    EXPECT_EQ(1u, take_queue().size());
    EXPECT_EQ(1u, capture.matching("[Error] [Database] Starting bundle check failed for player 7: ").size());
    EXPECT_FALSE(get_player(7)->starting_bundle_issued);

    // No walkable tile within reach of the anchor: the warning, and nothing else.
    origin->tiles.fill(TILE_TYPE::WATER);
    capture.clear();
    deliver({client_packet::rpc(29, tile_bytes(5, 6))});
    EXPECT_THAT(command_stage_answers(), IsEmpty());
    EXPECT_TRUE(take_queue().empty());
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Content] [Server SpawnFobble] cursor tile (5, 6) invalid and no "
                                             "generated traversable spawn tile near (0, -1) for player 7\n"));
    world.stop();
}

TEST_F(GameplayRequests, ATileTooShortIsAnsweredWithErrorAndQueuesNothing) {
    Log_Capture capture;
    const Bytes tile = tile_bytes(3, -4);
    const Bytes ten(tile.begin(), tile.begin() + 10);
    deliver({client_packet::rpc(33, ten)});
    EXPECT_THAT(command_stage_answers(), ElementsAre(Bytes{1, 1, 9}));
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Malformed RPC request. " + sender() + "\n",
                                             "[Warning] [Network] Dropped malformed packet of type RPC. " + sender() + "\n"));
    EXPECT_TRUE(take_queue().empty());
}

TEST_F(GameplayRequests, ACameraSaveSetsThePlayersCameraAtOnceAndAnswersNothing) {
    Player* player = get_player(7);
    Log_Capture capture;
    deliver({client_packet::rpc(23, Wire_Writer().f32(123.5f).f32(-64.25f).bytes())});
    EXPECT_THAT(command_stage_answers(), IsEmpty());
    EXPECT_TRUE(player->saved_camera_pos_set);
    EXPECT_EQ(123.5f, player->saved_camera_pos.x);
    EXPECT_EQ(-64.25f, player->saved_camera_pos.y);
    EXPECT_TRUE(take_queue().empty());
    // This server has no database: the write's failure is its own line.
    EXPECT_EQ(1u, capture.matching("[Error] [Database] Failed to persist camera position for player 7: ").size());
}

// A camera that is not finite or lies beyond the world's last chunk is refused, not stored: the next login
// would hand it back. The world ends where chunk keys reach 2^14 (2^24 world units).
TEST_F(GameplayRequests, ACameraOutsideTheWorldOrNotFiniteIsRefusedAndNotStored) {
    constexpr f32 EDGE = 16777216.0f;  // 2^14 chunks of 1024 units
    const f32 nan = std::numeric_limits<f32>::quiet_NaN();
    const f32 inf = std::numeric_limits<f32>::infinity();
    const struct {
        f32 x;
        f32 y;
        bool stored;
    } cases[] = {
        {0.0f, 0.0f, true},
        {EDGE - 1024.0f, -(EDGE - 1024.0f), true},  // the last chunks on either side
        {EDGE, 0.0f, false},
        {0.0f, -(EDGE - 1024.0f) - 1.0f, false},
        {1e38f, 5.0f, false},
        {nan, 5.0f, false},
        {5.0f, nan, false},
        {inf, 5.0f, false},
        {5.0f, -inf, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << "(" << c.x << ", " << c.y << ")");
        EXPECT_EQ(camera_position_in_world({c.x, c.y}), c.stored);
        Player* player = get_player(7);
        player->saved_camera_pos_set = false;
        Log_Capture capture;
        deliver({client_packet::rpc(23, Wire_Writer().f32(c.x).f32(c.y).bytes())});
        EXPECT_THAT(command_stage_answers(), IsEmpty());
        EXPECT_EQ(player->saved_camera_pos_set, c.stored);
        EXPECT_EQ(capture.matching("[Warning] [Network] Ignoring camera of player 7 at ").size(), c.stored ? 0u : 1u);
    }
    // One stored before such cameras were refused is not handed back at the login: the player is sent home.
    Player* player = get_player(7);
    player->saved_camera_pos = {nan, 3.0f};
    player->saved_camera_pos_set = true;
    const vec2 login_camera = player_login_camera_position(player);
    EXPECT_TRUE(camera_position_in_world(login_camera)) << login_camera.x << ", " << login_camera.y;
}

TEST_F(GameplayRequests, SubscribingQueuesAReadyChunksSnapshotUnlessOneIsPendingAndMakesAMissingChunkToGenerate) {
    Test_World world;
    world.start();
    ASSERT_NE(nullptr, Test_World::grass_chunk_in_a_group(chunk_key(0, 0)));
    pending_chunk_snapshots.clear();
    deliver({client_packet::rpc(36, tile_bytes(0, 0)), client_packet::rpc(36, tile_bytes(0, 0)), client_packet::rpc(36, tile_bytes(5, -5))});
    // Snapshots leave in the integrate stage, not as answers to the requests.
    EXPECT_THAT(command_stage_answers(), IsEmpty());
    EXPECT_EQ(2u, server_runtime_state.chunk_subscriptions.size());
    // The second request finds the first snapshot still pending: one snapshot, one CHUNK_READY.
    ASSERT_EQ(1u, pending_chunk_snapshots.size());
    for (const PendingChunkSnapshot& snapshot : pending_chunk_snapshots) {
        EXPECT_EQ(7u, snapshot.player_id);
        EXPECT_EQ(0, snapshot.chunk_key.x);
        EXPECT_EQ(0, snapshot.chunk_key.y);
    }
    // The chunk never loaded now has its record, which waits for the generation workers; it counts against
    // the chunks the player's subscriptions may create, the one already loaded does not.
    EXPECT_NE(nullptr, get_chunk(chunk_key(5, -5)));
    EXPECT_EQ(1, chunks_created_by(7));
    pending_chunk_snapshots.clear();
    world.stop();
}

// The chunk store's last slots belong to logins: once subscriptions have filled the rest, a subscription
// to a new chunk is refused with a line and makes nothing, one to a loaded chunk still counts, and a
// login's home chunk and its first ring still find room.
TEST_F(GameplayRequests, SubscriptionsLeaveTheStoresLastSlotsToTheHomeChunksOfLogins) {
    Test_World world;
    world.start();
    reset_chunk_creation_budget();
    for (s64 i = 0; static_cast<s64>(world_tilemap.chunk_table.size()) < SUBSCRIPTION_CHUNK_STORE_LIMIT; ++i) {
        ASSERT_NE(nullptr, init_chunk(chunk_key(i % 64, i / 64)));
    }
    const s64 filled = static_cast<s64>(world_tilemap.chunk_table.size());
    Log_Capture capture;
    deliver({client_packet::rpc(36, tile_bytes(900, 900)), client_packet::rpc(36, tile_bytes(3, 3))});
    EXPECT_THAT(command_stage_answers(), IsEmpty());
    EXPECT_EQ(nullptr, get_chunk(chunk_key(900, 900)));
    EXPECT_EQ(filled, static_cast<s64>(world_tilemap.chunk_table.size()));
    EXPECT_EQ(1u, server_runtime_state.chunk_subscriptions.size()) << "the loaded chunk is subscribed to";
    EXPECT_EQ(0, chunks_created_by(7));
    EXPECT_EQ(1u, capture.matching("Refusing subscription of player 7 to chunk (900, 900): 3808 chunks are loaded, the rest is kept "
                                   "for logins.")
                      .size())
        << capture.text();

    // A home chunk and its ring, as a start asks for them.
    for (s64 dx = -1; dx <= 1; ++dx) {
        for (s64 dy = -1; dy <= 1; ++dy) EXPECT_NE(nullptr, ensure_server_chunk_generation(chunk_key(-500 + dx, -500 + dy), 0, false));
    }
    EXPECT_FALSE(capture.contains("The chunk store is full"));
    reset_chunk_creation_budget();
    world.stop();
}

}  // namespace
