// The starter states and the starting bundle against a real database: the once-per-frame pass over the
// queued starter states, the bundle given once per account with the database as the authority, and the
// marker writes retried until one is taken, blocking and pipelined.

#include "engine/platform/clock.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/world_tile_chance.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/fobble.h"
#include "game/item/item_spawn.h"
#include "game/object/entity_storage.h"
#include "game/object/records/item_stack.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/adapters/world/player_bootstrap.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_starting_bundle_markers.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <algorithm>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <limits>
#include <thread>
#include <string>
#include <vector>

namespace {

class Starter_States : public Fresh_Database_Test {
protected:
    Test_World world;
    ChunkGroup* group = nullptr;
    static constexpr world_tile TILE{3, 4};

    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        world.start();
        group = Test_World::grass_chunk_in_a_group(chunk_key(0, 0))->group;
    }
    void TearDown() override {
        if (main_db_backend.pipeline_active) db_async_shutdown(main_db_backend);
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        server_runtime_state.pending_starter_states.clear();
        server_runtime_state.starting_bundle_marker_retries.clear();
        reset_authoritative_host();
        deinit_authoritative_players();
        world.stop();
        Fresh_Database_Test::TearDown();
    }

    // An account row and its player, logged in unless said otherwise: a start is tried only while its
    // player is logged in.
    void add_account(player_id id, bool bundle_issued = false, bool logged_in = true) {
        const std::string n = std::to_string(id);
        ASSERT_EQ("", database().exec("INSERT INTO subscriptions VALUES (" + n + ", '', '', 'active');"
                                      "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id, "
                                      "starting_bundle_issued) VALUES (" + n + ", 'p" + n + "', '', '', '', '', " + n + ", " +
                                      (bundle_issued ? "true" : "false") + ")"));
        Player player;
        init_player_defaults(&player);
        player.id = id;
        player.username = "p" + n;
        player.logged_in = logged_in;
        authoritative_players[id] = player;
    }
    std::string marker_of(player_id id) {
        return database().query_value("SELECT starting_bundle_issued FROM users WHERE id = " + std::to_string(id));
    }
    s64 stacks_of(player_id owner) {
        s64 stacks = 0;
        for (const ItemStack& stack : group->item_pool.stacks) stacks += stack.owner_id == owner ? 1 : 0;
        return stacks;
    }
    static std::vector<player_id> queued() {
        std::vector<player_id> ids;
        for (const PendingStarterState& state : server_runtime_state.pending_starter_states) ids.push_back(state.player_id);
        return ids;
    }
    // A READY chunk in a group: grass, or all water.
    static Chunk* ready_chunk(chunk_key key, bool grass) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(key);
        if (!grass) chunk->tiles.fill(TILE_TYPE::WATER);
        return chunk;
    }
    static s64 fobbles_of(player_id owner) {
        s64 count = 0;
        for (ChunkGroup* active : world_tilemap.active_groups) {
            bucket_array_for_each(&kind_array<Fobble>(&active->entities), [&](Fobble& fobble) {
                if (fobble.entity.owner_id == owner) count += 1;
            });
        }
        return count;
    }
    bool pump_until_answered() {
        for (int round = 0; round < 400; ++round) {
            db_async_pump(main_db_backend);
            if (db_async_awaited_count(main_db_backend) == 0) return true;
            PQflush(main_db_backend.conn);
            PQsocketPoll(PQsocket(main_db_backend.conn), 1, 0, PQgetCurrentTimeUSec() + 25000);
        }
        return false;
    }
};

TEST_F(Starter_States, OneEntryPerPlayerAndFinishedEntriesLeaveInTheSamePass) {
    add_account(11, true);
    add_account(12);
    add_account(13, true);
    queue_starter_state_if_needed(11, chunk_key(1, 1));
    queue_starter_state_if_needed(11, chunk_key(2, 2));
    EXPECT_EQ(std::vector<player_id>{11}, queued()) << "two logins give one entry";
    EXPECT_EQ(1, server_runtime_state.pending_starter_states[0].home_chunk.x);
    // 14 has no row: its read fails, and its entry stays.
    Player& rowless = authoritative_players[14];
    init_player_defaults(&rowless);
    rowless.id = 14;
    rowless.logged_in = true;
    queue_starter_state_if_needed(14, chunk_key(0, 0));
    queue_starter_state_if_needed(13, chunk_key(0, 0));

    Log_Capture capture;
    process_pending_starter_states();
    // 11 finished and 13 took its place, was tried there and finished too; 14 moved to the front.
    EXPECT_EQ(std::vector<player_id>{14}, queued());
    EXPECT_TRUE(get_player(11)->starting_bundle_issued);
    EXPECT_TRUE(get_player(13)->starting_bundle_issued);
    for (player_id given : {player_id{11}, player_id{13}}) {
        EXPECT_EQ(0, stacks_of(given)) << given << ": a start given before gives nothing again";
        EXPECT_EQ(0, fobbles_of(given)) << given;
        EXPECT_FALSE(get_player(given)->saved_camera_pos_set) << given;
    }
    EXPECT_EQ(1u, capture.matching("[Error] [Database] Starter state check failed for player 14: starting bundle player not found").size());

    process_pending_starter_states();
    EXPECT_EQ(std::vector<player_id>{14}, queued()) << "a failed attempt is repeated every frame, without limit";
    EXPECT_EQ(2u, capture.matching("[Error] [Database] Starter state check failed for player 14: ").size());
}

TEST_F(Starter_States, AStartGivenInThisRunFinishesAtOnceEvenWhileTheMarkerIsOwed) {
    add_account(21);
    get_player(21)->starting_bundle_issued = true;
    // The database still says no; asking it would start the player a second time.
    ASSERT_EQ("f", marker_of(21));
    queue_starter_state_if_needed(21, chunk_key(0, 0));
    Log_Capture capture;
    process_pending_starter_states();
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_EQ(0, stacks_of(21));
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
}

TEST_F(Starter_States, TheBundleIsGivenOncePerAccountWithTheDatabaseAsAuthority) {
    add_account(31);
    add_account(32, true);
    add_account(33);
    Log_Capture capture;

    EXPECT_FALSE(issue_starting_bundle_if_needed(99, TILE)) << "no such player";
    EXPECT_TRUE(issue_starting_bundle_if_needed(32, TILE)) << "given in an earlier run";
    EXPECT_TRUE(get_player(32)->starting_bundle_issued);
    EXPECT_EQ(0, stacks_of(32));

    ASSERT_TRUE(issue_starting_bundle_if_needed(31, TILE));
    EXPECT_TRUE(get_player(31)->starting_bundle_issued);
    EXPECT_EQ(2, stacks_of(31)) << "1000 Gold and one Axe";
    EXPECT_EQ("t", marker_of(31));
    EXPECT_TRUE(issue_starting_bundle_if_needed(31, TILE));
    EXPECT_EQ(2, stacks_of(31)) << "once only";

    // The row is gone: the read fails, nothing is given.
    ASSERT_EQ("", database().exec("DELETE FROM users WHERE id = 33"));
    EXPECT_FALSE(issue_starting_bundle_if_needed(33, TILE));
    EXPECT_FALSE(get_player(33)->starting_bundle_issued);
    EXPECT_EQ(0, stacks_of(33));
    EXPECT_EQ(1u, capture.matching("[Error] [Database] Starting bundle check failed for player 33: starting bundle player not found").size());
}

TEST_F(Starter_States, ARefusedMarkerIsRetriedEveryFrameUntilOneWriteIsTaken) {
    add_account(41);
    add_account(42);
    ASSERT_EQ("", database().exec("ALTER TABLE users ADD CONSTRAINT no_marker CHECK (id <> 41 OR NOT starting_bundle_issued)"));
    Log_Capture capture;
    // The bundle counts as given though its marker was refused.
    ASSERT_TRUE(issue_starting_bundle_if_needed(41, TILE));
    EXPECT_TRUE(get_player(41)->starting_bundle_issued);
    EXPECT_EQ(1u, capture.matching("[Warning] [Database] Starting bundle issuance marker failed for player 41: ").size());
    EXPECT_EQ(std::vector<player_id>{41}, server_runtime_state.starting_bundle_marker_retries);
    queue_starting_bundle_marker_retry(42);
    queue_starting_bundle_marker_retry(41);
    EXPECT_EQ((std::vector<player_id>{41, 42}), server_runtime_state.starting_bundle_marker_retries);

    EXPECT_EQ(1, flush_pending_starting_bundle_markers()) << "42 is written, 41 refused";
    EXPECT_EQ(std::vector<player_id>{41}, server_runtime_state.starting_bundle_marker_retries);
    EXPECT_EQ(0, flush_pending_starting_bundle_markers());
    EXPECT_EQ(std::vector<player_id>{41}, server_runtime_state.starting_bundle_marker_retries);
    ASSERT_EQ("", database().exec("ALTER TABLE users DROP CONSTRAINT no_marker"));
    EXPECT_EQ(1, flush_pending_starting_bundle_markers());
    EXPECT_TRUE(server_runtime_state.starting_bundle_marker_retries.empty());
    EXPECT_EQ("t", marker_of(41));
    EXPECT_EQ(0, flush_pending_starting_bundle_markers());
}

TEST_F(Starter_States, APipelinedMarkerThatComesBackFailedReturnsToTheRetryList) {
    add_account(51);
    ASSERT_TRUE(db_async_start(main_db_backend));
    queue_starting_bundle_marker_retry(51);
    // The frame's output leaves them to the flush, which queues them after the frame's rows.
    EXPECT_EQ(0, flush_pending_starting_bundle_markers());
    // A statement of the same batch fails, so the whole batch rolls back.
    ASSERT_TRUE(db_async_send_params(main_db_backend, "update", "scratch", 1, "SELECT 1/0", 0, nullptr, nullptr, nullptr,
                                     nullptr, 0, PGRES_TUPLES_OK));
    {
        // The flush's own pump may already bring the failed batch back, so the list is not looked at here:
        // the marker's write is seen joining the frame's batch.
        Log_Capture capture;
        db_flush_frame();
        const std::vector<std::string> sent = capture.matching("update.users.starting_bundle id=51 ");
        EXPECT_EQ(1, std::count_if(sent.begin(), sent.end(), [](const std::string& line) {
                      return line.find("db pipeline queued batch=") != std::string::npos;
                  })) << "queued with the frame's writes";
    }
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ(std::vector<player_id>{51}, server_runtime_state.starting_bundle_marker_retries);
    EXPECT_EQ("f", marker_of(51));

    // The refused write is retried alone, after the frame's batch; the marker waits until it is settled.
    for (int frame = 0; frame < 8 && !server_runtime_state.starting_bundle_marker_retries.empty(); ++frame) {
        db_flush_frame();
        ASSERT_TRUE(pump_until_answered());
    }
    EXPECT_TRUE(server_runtime_state.starting_bundle_marker_retries.empty());
    EXPECT_EQ("t", marker_of(51));
}

TEST_F(Starter_States, TheReadsRunInsideBarriersWhileThePipelineIsOn) {
    add_account(61, true);
    add_account(62);
    ASSERT_TRUE(db_async_start(main_db_backend));
    queue_starter_state_if_needed(61, chunk_key(0, 0));
    process_pending_starter_states();
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_TRUE(main_db_backend.pipeline_active) << "the barrier gives the pipeline back";
    ASSERT_TRUE(issue_starting_bundle_if_needed(62, TILE));
    // The marker waits for the frame's writes, to go in their batch.
    EXPECT_EQ(std::vector<player_id>{62}, server_runtime_state.starting_bundle_marker_retries);
    EXPECT_EQ("f", marker_of(62));
    db_flush_frame();
    ASSERT_TRUE(pump_until_answered());
    EXPECT_EQ("t", marker_of(62));
}

TEST_F(Starter_States, AStartSpawnsTheFobbleGivesTheBundleAndMovesTheCameraOnce) {
    add_account(71);
    // The home chunk (0, 0) is READY grass: its middle tile is taken.
    queue_starter_state_if_needed(71, chunk_key(0, 0));
    process_pending_starter_states();
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_EQ(1, fobbles_of(71));
    EXPECT_EQ(2, stacks_of(71));
    EXPECT_EQ("t", marker_of(71));
    const Player* player = get_player(71);
    EXPECT_TRUE(player->saved_camera_pos_set);
    EXPECT_EQ(16 * 32 + 16.0f, player->saved_camera_pos.x);
    EXPECT_EQ(16 * 32 + 16.0f, player->saved_camera_pos.y);
    EXPECT_EQ("t", database().query_value("SELECT camera_position_set FROM users WHERE id = 71"));

    // A later login queues it again; the attempt finds the start given and does nothing more.
    queue_starter_state_if_needed(71, chunk_key(0, 0));
    process_pending_starter_states();
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_EQ(1, fobbles_of(71));
}

// The start is made by game commands like any other change: the next frame's consumer marks the Fobble and
// the two stacks, and that frame's flush writes their rows in its batch.
TEST_F(Starter_States, TheFirstFobbleAndTheBundleGetTheirRowsInTheNextFlush) {
    ASSERT_TRUE(db_seed_entity_types(main_db_backend).ok);
    ASSERT_TRUE(db_seed_item_types(main_db_backend).ok);
    add_account(72);
    install_server_world_change_consumers();
    ASSERT_TRUE(db_async_start(main_db_backend));
    queue_starter_state_if_needed(72, chunk_key(0, 0));
    process_pending_starter_states();
    ASSERT_TRUE(server_runtime_state.pending_starter_states.empty());
    ASSERT_EQ(1, fobbles_of(72));

    commit_authoritative_world_changes();
    db_flush_frame();
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_EQ("Fobble", database().query_value("SELECT string_agg(t.name, ',') FROM entities e JOIN entity_types t ON "
                                               "t.id = e.entity_type WHERE e.owner_id = 72 AND NOT e.deleted"));
    EXPECT_EQ("Axe 1,Gold 1000",
              database().query_value("SELECT string_agg(t.name || ' ' || s.count, ',' ORDER BY t.name) FROM item_stacks s "
                                     "JOIN item_types t ON t.id = s.item_type WHERE s.owner_id = 72"));
    EXPECT_EQ("2", database().query_value("SELECT count(*) FROM item_slots sl JOIN item_stacks s ON s.id = sl.stack_id "
                                          "WHERE s.owner_id = 72"))
        << "each stack where it lies";
    reset_server_world_change_consumers();
    committed_world_change_consumer = nullptr;
    reset_server_persistence_state();
}

// Starts that overlap: every attempt reads the database in a barrier, which commits whatever the pipeline
// holds. The database, as a kill could leave it at any batch boundary, must hold for every account either
// the whole start (one Fobble, 1000 Gold, one Axe and the marker) or nothing of it.
class Overlapping_Starts : public Starter_States, public testing::WithParamInterface<int> {
protected:
    std::string stored_start(player_id id) {
        const std::string n = std::to_string(id);
        return database().query_value(
            "SELECT (SELECT starting_bundle_issued::text FROM users WHERE id = " + n + ") || ' ' || "
            "(SELECT count(*) FROM entities WHERE owner_id = " + n + " AND NOT deleted) || ' ' || "
            "coalesce((SELECT string_agg(t.name || s.count, ',' ORDER BY t.name) FROM item_stacks s JOIN item_types t "
            "ON t.id = s.item_type WHERE s.owner_id = " + n + "), '')");
    }
    // Every account all or nothing; answers how many were whole.
    int whole_starts(const std::vector<player_id>& ids, const std::string& when) {
        int whole = 0;
        for (player_id id : ids) {
            const std::string stored = stored_start(id);
            if (stored == "true 1 Axe1,Gold1000") whole += 1;
            else EXPECT_EQ("false 0 ", stored) << "player " << id << " " << when;
        }
        return whole;
    }
    void kill_main_connection() {
        ASSERT_EQ("t", database().query_value("SELECT pg_terminate_backend(" + std::to_string(PQbackendPID(main_db_backend.conn)) +
                                              ", 5000)"));
    }
};

TEST_P(Overlapping_Starts, EachAccountHoldsTheWholeStartOrNoneAtEveryBatchBoundary) {
    const int players = GetParam();
    ASSERT_TRUE(db_seed_entity_types(main_db_backend).ok);
    ASSERT_TRUE(db_seed_item_types(main_db_backend).ok);
    install_server_world_change_consumers();
    std::vector<player_id> ids;
    for (int i = 0; i < players; ++i) {
        const player_id id = 200 + static_cast<player_id>(i);
        add_account(id);
        ready_chunk(chunk_key(1 + i, 3), true);
        ids.push_back(id);
    }
    ASSERT_TRUE(db_async_start(main_db_backend));
    for (int i = 0; i < players; ++i) queue_starter_state_if_needed(ids[static_cast<std::size_t>(i)], chunk_key(1 + i, 3));

    // One frame: the attempts (each barrier commits what came before it), the consumer, the publish
    // stage's markers and the flush, and the loss of the connection in the middle of its batch.
    process_pending_starter_states();
    ASSERT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_EQ(0, whole_starts(ids, "after the attempts")) << "nothing of a start is stored before its rows";
    commit_authoritative_world_changes();
    flush_pending_starting_bundle_markers();
    db_flush_frame();
    kill_main_connection();
    whole_starts(ids, "after the loss");
    // Reconnected, the held writes go again; a batch that had committed is recognised by its rows.
    const f64 deadline = clock_seconds() + 30.0;
    while (whole_starts(ids, "while recovering") < players && clock_seconds() < deadline) {
        db_async_pump(main_db_backend);
        if (!main_db_backend.connection_lost) {
            flush_pending_starting_bundle_markers();
            db_flush_frame();
            db_async_drain(main_db_backend);
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    EXPECT_EQ(players, whole_starts(ids, "at the end"));
    for (player_id id : ids) EXPECT_EQ(1, fobbles_of(id)) << id;
    reset_server_world_change_consumers();
    committed_world_change_consumer = nullptr;
    reset_server_persistence_state();
}

TEST_P(Overlapping_Starts, ARolledBackFrameTakesTheMarkersWithTheRowsAndTheNextFrameStoresBoth) {
    const int players = GetParam();
    ASSERT_TRUE(db_seed_entity_types(main_db_backend).ok);
    ASSERT_TRUE(db_seed_item_types(main_db_backend).ok);
    install_server_world_change_consumers();
    std::vector<player_id> ids;
    for (int i = 0; i < players; ++i) {
        const player_id id = 300 + static_cast<player_id>(i);
        add_account(id);
        ready_chunk(chunk_key(1 + i, 5), true);
        ids.push_back(id);
    }
    ASSERT_TRUE(db_async_start(main_db_backend));
    for (int i = 0; i < players; ++i) queue_starter_state_if_needed(ids[static_cast<std::size_t>(i)], chunk_key(1 + i, 5));
    process_pending_starter_states();
    commit_authoritative_world_changes();
    flush_pending_starting_bundle_markers();
    // A write of the frame that the server refuses: the whole batch rolls back.
    ASSERT_TRUE(db_async_send_params(main_db_backend, "update", "scratch", 1, "SELECT 1/0", 0, nullptr, nullptr, nullptr,
                                     nullptr, 0, PGRES_TUPLES_OK));
    db_flush_frame();
    db_async_drain(main_db_backend);
    EXPECT_EQ(0, whole_starts(ids, "after the rollback"));
    std::vector<player_id> owed = server_runtime_state.starting_bundle_marker_retries;
    std::sort(owed.begin(), owed.end());
    EXPECT_EQ(ids, owed);

    for (int frame = 0; frame < 8 && whole_starts(ids, "next frames") < players; ++frame) {
        flush_pending_starting_bundle_markers();
        db_flush_frame();
        db_async_drain(main_db_backend);
    }
    EXPECT_EQ(players, whole_starts(ids, "at the end"));
    EXPECT_TRUE(server_runtime_state.starting_bundle_marker_retries.empty());
    reset_server_world_change_consumers();
    committed_world_change_consumer = nullptr;
    reset_server_persistence_state();
}

INSTANTIATE_TEST_SUITE_P(TwoAndFour, Overlapping_Starts, testing::Values(2, 4));

TEST_F(Starter_States, TheSearchWaitsForTheRingsAroundAHomeThatIsNotReady) {
    add_account(81);
    // The home chunk (5, 5) is not loaded: queueing the starter state creates it, and the first attempt the
    // eight chunks of ring 1 (nothing can generate them here), and stops there.
    queue_starter_state_if_needed(81, chunk_key(5, 5));
    process_pending_starter_states();
    EXPECT_EQ(std::vector<player_id>{81}, queued());
    for (s64 dy = -2; dy <= 2; ++dy) {
        for (s64 dx = -2; dx <= 2; ++dx) {
            const bool ring1 = std::max(std::abs(dx), std::abs(dy)) <= 1;
            EXPECT_EQ(ring1, get_chunk(chunk_key(5 + dx, 5 + dy)) != nullptr) << dx << "," << dy;
        }
    }
    EXPECT_EQ(0, fobbles_of(81));

    // Once the home chunk is READY with a walkable tile, that tile wins though ring 1 is not ready. The
    // search is repeated only when the integration says a chunk in reach became READY.
    ASSERT_TRUE(remove_chunk(chunk_key(5, 5)));
    ready_chunk(chunk_key(5, 5), true);
    process_pending_starter_states();
    EXPECT_EQ(0, fobbles_of(81)) << "nothing became READY as far as the starts know";
    note_starter_chunk_changed(chunk_key(10, 5));
    process_pending_starter_states();
    EXPECT_EQ(0, fobbles_of(81)) << "a chunk out of the rings' reach";
    note_starter_chunk_changed(chunk_key(5, 5));
    process_pending_starter_states();
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_EQ(1, fobbles_of(81));
    EXPECT_EQ(5 * 1024 + 16 * 32 + 16.0f, get_player(81)->saved_camera_pos.x);
}

// With the generation workers running, the first attempt hands the home chunk's eight neighbours to them;
// once the generated chunks are taken in, a later attempt gives the start on one of them or on the home.
TEST_F(Starter_States, TheFirstAttemptQueuesTheEightRingOneChunksForTheWorkers) {
    struct Workers {
        explicit Workers(const std::string& url) {
            init_world_tile_chance();
            install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
            started = start_server_chunk_generation(url);
        }
        ~Workers() {
            stop_server_chunk_generation();
            install_chunk_lifecycle_hooks({});
            // What taking the chunks in left behind: the home's snapshot for its waiter, and their marks.
            reset_pending_chunk_snapshots();
            reset_server_chunk_waiters();
            reset_server_persistence_state();
        }
        bool started = false;
    } workers(database().url());
    ASSERT_TRUE(workers.started);
    add_account(82);
    const chunk_key home(-6, 9);
    queue_starter_state_if_needed(82, home);
    ASSERT_EQ(ChunkGenerationState::GENERATING_TILES, get_chunk(home)->generation_state) << "queued with the entry";
    process_pending_starter_states();
    for (s64 dy = -2; dy <= 2; ++dy) {
        for (s64 dx = -2; dx <= 2; ++dx) {
            const Chunk* chunk = get_chunk(chunk_key(home.x + dx, home.y + dy));
            if (std::max(std::abs(dx), std::abs(dy)) == 2) {
                EXPECT_EQ(nullptr, chunk) << dx << "," << dy;
            } else {
                ASSERT_NE(nullptr, chunk) << dx << "," << dy;
                EXPECT_NE(ChunkGenerationState::EMPTY, chunk->generation_state) << dx << "," << dy << ": handed to the workers";
            }
        }
    }

    auto nine_ready = [&] {
        for (s64 dy = -1; dy <= 1; ++dy)
            for (s64 dx = -1; dx <= 1; ++dx)
                if (!is_chunk_ready(get_chunk(chunk_key(home.x + dx, home.y + dy)))) return false;
        return true;
    };
    const f64 deadline = clock_seconds() + 60.0;
    while (!nine_ready() && clock_seconds() < deadline) {
        pre_update();
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    ASSERT_TRUE(nine_ready());
    process_pending_starter_states();
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_EQ(1, fobbles_of(82));
    const vec2 camera = get_player(82)->saved_camera_pos;
    const chunk_key spawned = world_tile_to_chunk_key(world_to_tile(world_pos{camera.x, camera.y}));
    EXPECT_LE(std::max(std::abs(spawned.x - home.x), std::abs(spawned.y - home.y)), 1);
}

TEST_F(Starter_States, RingTwoIsWalkedToItsEndThenTheSearchStopsAtAChunkNotReady) {
    // Home and ring 1 READY water; in ring 2 the low corner chunk is not loaded, the others READY water,
    // except one late in the ring (its last row) with grass.
    const chunk_key home(20, 20);
    for (s64 dy = -2; dy <= 2; ++dy) {
        for (s64 dx = -2; dx <= 2; ++dx) {
            if (dx == -2 && dy == -2) continue;
            ready_chunk(chunk_key(home.x + dx, home.y + dy), dx == 1 && dy == 2);
        }
    }
    Spawn_Tile_Search search = find_starter_spawn_tile_near_home(0, home);
    EXPECT_TRUE(search.found) << "a READY ring-2 chunk later in the ring still wins";
    EXPECT_EQ(world_tile_to_chunk_key(search.tile).x, 21);
    EXPECT_EQ(world_tile_to_chunk_key(search.tile).y, 22);

    // Without that grass the ring ends not found, and ring 3 is never asked for.
    Chunk* grass = get_chunk(chunk_key(21, 22));
    grass->tiles.fill(TILE_TYPE::WATER);
    EXPECT_FALSE(find_starter_spawn_tile_near_home(0, home).found);
    EXPECT_NE(nullptr, get_chunk(chunk_key(18, 18))) << "the missing ring-2 chunk was created";
    EXPECT_EQ(nullptr, get_chunk(chunk_key(17, 17)));
    EXPECT_EQ(nullptr, get_chunk(chunk_key(23, 20)));
}

TEST_F(Starter_States, ABundleThatCannotBePlacedLeavesOneFobbleOverManyAttempts) {
    add_account(91);
    // A Gold stack of the player near the largest count on the spawn tile: the bundle's Gold cannot join it.
    const world_tile spawn{16, 16};
    ASSERT_TRUE(spawn_gold(91, spawn, std::numeric_limits<s64>::max() - 10).ok);
    queue_starter_state_if_needed(91, chunk_key(0, 0));
    for (int frame = 0; frame < 4; ++frame) process_pending_starter_states();
    EXPECT_EQ(std::vector<player_id>{91}, queued());
    EXPECT_EQ(1, fobbles_of(91)) << "later attempts reuse the Fobble of the first";
    EXPECT_FALSE(get_player(91)->starting_bundle_issued);
    EXPECT_EQ("f", marker_of(91));
}

// A start waits while its player is away: tried neither while it is logged out nor when its chunks become
// ready then. The next login resumes it with the Fobble an earlier attempt made.
TEST_F(Starter_States, AStartOwedToAPlayerWhoLeftWaitsForItsNextLoginAndResumesWithItsFobble) {
    add_account(95);
    // A bundle that cannot be placed: the first attempt spawns the Fobble and fails after it.
    const world_tile spawn{30 * 32 + 16, 30 * 32 + 16};
    queue_starter_state_if_needed(95, chunk_key(30, 30));
    process_pending_starter_states();
    ASSERT_EQ(std::vector<player_id>{95}, queued());
    ASSERT_TRUE(remove_chunk(chunk_key(30, 30)));
    ready_chunk(chunk_key(30, 30), true);
    ASSERT_TRUE(spawn_gold(95, spawn, std::numeric_limits<s64>::max() - 10).ok);
    note_starter_chunk_changed(chunk_key(30, 30));
    process_pending_starter_states();
    ASSERT_EQ(1, fobbles_of(95));
    EXPECT_FALSE(get_player(95)->starting_bundle_issued);

    // The player logs out; the entry stays untouched, whatever happens around its home.
    get_player(95)->logged_in = false;
    ASSERT_TRUE(db_async_start(main_db_backend));
    Log_Capture capture;
    for (int frame = 0; frame < 5; ++frame) {
        note_starter_chunk_changed(chunk_key(30, 30));
        process_pending_starter_states();
    }
    EXPECT_EQ(std::vector<player_id>{95}, queued());
    EXPECT_THAT(capture.matching("db synchronous barrier"), testing::IsEmpty()) << "no database barrier for a start whose player is away";
    EXPECT_EQ(1, fobbles_of(95));

    // The next login resumes it: the Gold in the way is gone now, and the start completes with the same
    // Fobble, one bundle.
    for (ChunkGroup* active : world_tilemap.active_groups) {
        for (ItemStack& stack : active->item_pool.stacks) {
            if (stack.owner_id == 95) stack.count = 1;
        }
    }
    get_player(95)->logged_in = true;
    queue_starter_state_if_needed(95, chunk_key(30, 30));
    ASSERT_EQ(std::vector<player_id>{95}, queued()) << "one entry per player";
    capture.clear();
    process_pending_starter_states();
    // The login's one read of the start, then the bundle's own.
    EXPECT_EQ(1u, capture.matching("db synchronous barrier end reason=\"starter-state read\"").size());
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_EQ(1, fobbles_of(95));
    EXPECT_TRUE(get_player(95)->starting_bundle_issued);
    EXPECT_TRUE(get_player(95)->saved_camera_pos_set);
}

// Sixty players whose starts found no walkable tile near home and who then left cost the integrate stage
// nothing, frame after frame, even while chunks around their homes become READY: no database barrier and
// no search. A search is seen by what it leaves: it creates the chunks of its rings that are missing (they
// stay unloaded here, with no workers), so a row of ring-4 chunks taken away shows every search made
// since. The one player who comes back searches again at once, and only it.
TEST_F(Starter_States, SixtyBlockedStartsOfPlayersWhoLeftCostTheIntegrateStageNoBarrierAndNoSearch) {
    constexpr s64 PLAYERS = 60;
    constexpr s64 HOME_ROW = 40;
    // Homes (0, 40) to (59, 40), every chunk within four rings of one of them READY and all water but the
    // row of ring-4 chunks below them, which the searches make.
    const s64 probe_row = HOME_ROW - STARTER_CHUNK_RING_LIMIT;
    for (s64 y = probe_row + 1; y <= HOME_ROW + STARTER_CHUNK_RING_LIMIT; ++y) {
        for (s64 x = -STARTER_CHUNK_RING_LIMIT; x < PLAYERS + STARTER_CHUNK_RING_LIMIT; ++x) ready_chunk(chunk_key(x, y), false);
    }
    auto probe_chunks_made = [&] {
        s64 made = 0;
        for (s64 x = -STARTER_CHUNK_RING_LIMIT; x < PLAYERS + STARTER_CHUNK_RING_LIMIT; ++x) made += get_chunk(chunk_key(x, probe_row)) ? 1 : 0;
        return made;
    };
    auto take_probe_row_away = [&] {
        for (s64 x = -STARTER_CHUNK_RING_LIMIT; x < PLAYERS + STARTER_CHUNK_RING_LIMIT; ++x) ASSERT_TRUE(remove_chunk(chunk_key(x, probe_row))) << x;
    };

    ASSERT_TRUE(db_async_start(main_db_backend));
    Log_Capture capture;
    for (s64 i = 0; i < PLAYERS; ++i) {
        const player_id id = static_cast<player_id>(200 + i);
        add_account(id);
        queue_starter_state_if_needed(id, chunk_key(i, HOME_ROW));
    }
    // The login frame: each start reads its flag once and searches its four rings in vain.
    server_integrate_frame();
    ASSERT_EQ(static_cast<std::size_t>(PLAYERS), server_runtime_state.pending_starter_states.size());
    EXPECT_EQ(static_cast<std::size_t>(PLAYERS), capture.matching("db synchronous barrier end reason=\"starter-state read\"").size());
    EXPECT_EQ(static_cast<std::size_t>(PLAYERS), capture.matching("is waiting: no walkable tile ready near home chunk").size());
    ASSERT_EQ(PLAYERS + 2 * STARTER_CHUNK_RING_LIMIT, probe_chunks_made()) << "every search made its own stretch of the row";

    // They all leave. Frames without changes, then frames in which every home chunk becomes READY again.
    for (s64 i = 0; i < PLAYERS; ++i) get_player(static_cast<player_id>(200 + i))->logged_in = false;
    ASSERT_NO_FATAL_FAILURE(take_probe_row_away());
    ASSERT_EQ(0, probe_chunks_made());
    capture.clear();
    for (int frame = 0; frame < 10; ++frame) {
        if (frame >= 5) {
            for (s64 i = 0; i < PLAYERS; ++i) note_starter_chunk_changed(chunk_key(i, HOME_ROW));
        }
        server_integrate_frame();
        EXPECT_EQ(0, probe_chunks_made()) << "frame " << frame << ": a start whose player left searched";
    }
    EXPECT_THAT(capture.matching("db synchronous barrier"), testing::IsEmpty());
    EXPECT_THAT(capture.matching("is waiting"), testing::IsEmpty()) << "the waiting line comes once per start";
    EXPECT_EQ(static_cast<std::size_t>(PLAYERS), server_runtime_state.pending_starter_states.size()) << "kept for their next login";
    for (s64 i = 0; i < PLAYERS; ++i) EXPECT_EQ(0, fobbles_of(static_cast<player_id>(200 + i)));

    // Player 230 comes back: its entry reads the flag again and its search runs in the next frame, making
    // the ring-4 chunks of its own home; the others stay as they were.
    const player_id back = 230;
    get_player(back)->logged_in = true;
    queue_starter_state_if_needed(back, chunk_key(30, HOME_ROW));
    capture.clear();
    server_integrate_frame();
    EXPECT_EQ(1u, capture.matching("db synchronous barrier end reason=\"starter-state read\"").size());
    EXPECT_EQ(1u, capture.matching("Start of player 230 is waiting").size());
    EXPECT_EQ(2 * STARTER_CHUNK_RING_LIMIT + 1, probe_chunks_made()) << "the ring-4 row of home (30, 40) alone";
    EXPECT_NE(nullptr, get_chunk(chunk_key(30 - STARTER_CHUNK_RING_LIMIT, probe_row)));
    EXPECT_NE(nullptr, get_chunk(chunk_key(30 + STARTER_CHUNK_RING_LIMIT, probe_row)));
}

}  // namespace
