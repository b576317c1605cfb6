/*
 * Drives the server's start-up, packet intake, world clock, counters, commit hook and shutdown
 * in-process, without a client. The tests work on the same global state: the running flag, the
 * runtime state, the tile map, the players table and the change journals. Set-up therefore
 * registers objects and recipes and raises the flag, and tear-down shuts the server down again.
 * Log texts are compared whole, so one extra line in a captured stretch fails a test.
 */
#include "targets/server/adapters/server_hooks.h"

#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_port.h"

#include "game/chunk/tilemap.h"
#include "game/object/default_objects.h"
#include "game/player/authoritative_players.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/simulation/authoritative_host.h"
#include "tests/support/scoped_game_root.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Runtime_Hooks : public testing::Test {
protected:
    Scoped_Game_Root root_;
    // The start-up hook writes the default-object files once per process; they go to a root of the
    // test's own, before any output is captured.
    void SetUp() override {
        register_default_objects();
        init_recipes();
        server_running = true;
    }
    void TearDown() override {
        // Some tests have already shut the server down themselves, so this call also has to work
        // as a repeated shutdown.
        shutdown_server();
        server_runtime_state.incoming_packets.clear();
        // A failed start-up leaves the flag false; it is raised again so that the stop does not
        // carry over.
        server_running = true;
    }
};

TEST_F(Runtime_Hooks, APortInUseStopsTheStartUp) {
    // Holds the port for the whole test, so the bind inside init must fail.
    Bound_Udp_Port taken;
    Server_Config config;
    config.port = taken.port();

    Log_Capture capture;
    init(config);
    EXPECT_FALSE(server_running.load());
    EXPECT_EQ(nullptr, client_host);
    // The Part's line, then the port and the system's reason.
    EXPECT_EQ("[Error] [Network] Could not create the server host.\n[Warning] [Network] UDP port " + std::to_string(taken.port()) +
                  " could not be bound: Address already in use.\n",
              capture.text());
    // The shutdown after a failed start-up takes down only what exists.
    shutdown_server();
    EXPECT_EQ(nullptr, client_host);
}

TEST_F(Runtime_Hooks, APacketWithoutItsTypeByteIsDroppedWithAWarning) {
    ENetEvent event = {};
    event.type = ENET_EVENT_TYPE_RECEIVE;
    // A packet of length zero has no first byte from which a type could be read.
    event.packet = enet_packet_create(nullptr, 0, ENET_PACKET_FLAG_RELIABLE);
    Log_Capture capture;
    process_network(event);
    EXPECT_TRUE(server_runtime_state.incoming_packets.empty());
    EXPECT_EQ("[Warning] [Network] Dropping malformed network packet.\n", capture.text());
}

TEST_F(Runtime_Hooks, WorldClockMovesSixtyGameSecondsPerSecondAtRateOne) {
    struct Case {
        f64 rate;
        f64 step;
        f64 after;
    };
    // The clock gains step * 60 * rate: 0.25 s at rate 1 adds 15 to 21600, and 0.5 s at rate 2
    // adds 60. A zero rate, a zero step or a negative rate leaves it where it was, so it never
    // runs backwards here.
    const Case cases[] = {{1.0, 0.25, 21615.0}, {2.0, 0.5, 21660.0}, {0.0, 0.25, 21600.0}, {1.0, 0.0, 21600.0},
                          {-1.0, 0.25, 21600.0}};
    for (const Case& c : cases) {
        server_runtime_state.clock = WorldClock{21600.0, c.rate};
        update_world_clock(c.step);
        EXPECT_EQ(c.after, server_world_clock_seconds()) << c.rate << " " << c.step;
    }
    // The last case leaves a rate of -1 in the shared state.
    server_runtime_state.clock = WorldClock{};
}

TEST_F(Runtime_Hooks, HeartbeatCountsAreTheTileMapsAndThePlayersTablesOwn) {
    Test_World world;
    world.start();
    activate_new_group();
    init_chunk(chunk_key{{0, 0}});
    init_chunk(chunk_key{{1, 0}});
    // The ids have gaps, so a count of 2 can only come from the number of entries, not from the
    // highest id.
    for (player_id id : {player_id(4), player_id(9)}) {
        Player player;
        init_player_defaults(&player);
        player.id = id;
        authoritative_players.emplace(id, std::move(player));
    }
    EXPECT_EQ(1, server_active_group_count());
    EXPECT_EQ(2, server_loaded_chunk_count());
    EXPECT_EQ(2, server_authoritative_player_count());

    // The shutdown tears the players table down with the rest of the world storage.
    shutdown_server();
    EXPECT_EQ(0, server_authoritative_player_count());
    EXPECT_EQ(0, server_loaded_chunk_count());
    EXPECT_EQ(0, server_active_group_count());
    world.stop();
}

// At namespace scope because the consumer lambda captures nothing.
std::vector<CommittedWorldChange> consumed;

TEST_F(Runtime_Hooks, TheFramesCommitHandsTheGroupsChangesOnAndTheShutdownDropsWhatIsLeft) {
    const CommittedWorldChange in_group{CommittedWorldObjectKind::BLOCK, CommittedWorldOperation::CREATE, 7, 1, 0};
    const CommittedWorldChange on_host{CommittedWorldObjectKind::TASK, CommittedWorldOperation::UPDATE, 3, 2, 0};
    consumed.clear();
    committed_world_change_consumer = [](CommittedChangeJournal& host) {
        // Copied out, because the journal is empty once the commit has returned.
        consumed.insert(consumed.end(), host.changes.begin(), host.changes.end());
    };
    ASSERT_TRUE(record_committed_world_change(&world_tilemap.chunk_groups[2].committed_changes, in_group));
    ASSERT_TRUE(record_committed_world_change(&authoritative_host.committed_changes, on_host));

    server_default_frame_hooks().commit_authoritative_world_changes();
    // The group's change was recorded first but arrives second: the host's own entries lead and
    // the group's follow.
    EXPECT_EQ((std::vector<CommittedWorldChange>{on_host, in_group}), consumed);
    EXPECT_TRUE(authoritative_host.committed_changes.changes.empty());
    EXPECT_TRUE(world_tilemap.chunk_groups[2].committed_changes.changes.empty());

    ASSERT_TRUE(record_committed_world_change(&authoritative_host.committed_changes, on_host));
    ASSERT_TRUE(record_committed_world_change(&world_tilemap.chunk_groups[5].committed_changes, in_group));
    // No commit has run since the two records, so both journals still hold a change here.
    shutdown_server();
    EXPECT_TRUE(authoritative_host.committed_changes.changes.empty());
    EXPECT_TRUE(world_tilemap.chunk_groups[5].committed_changes.changes.empty());
    committed_world_change_consumer = nullptr;
}

}  // namespace
