/*
 * Checks three start-up and frame hooks directly, without a main loop or a database connection: a
 * start-up whose port is taken, a received packet with no bytes, and the world clock's step. The
 * hooks act on process-wide state (the running flag, the client host, the packet queue and the
 * clock), so the tests read their results there or in the captured log. The fixture therefore
 * shuts the server down and restores that state after each test.
 */
#include "targets/server/adapters/runtime_and_replication.h"

#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/udp_port.h"

#include "game/object/default_objects.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

namespace {

class Runtime_Hooks : public testing::Test {
protected:
    Scoped_Game_Root root_;
    // The start-up hook writes the default-object files once per process; they go to a root of the
    // test's own, before any output is captured.
    void SetUp() override {
        register_default_objects();
        server_running = true;
    }
    void TearDown() override {
        shutdown_server();
        server_runtime_state.incoming_packets.clear();
        // The shutdown leaves this flag false, so it is raised again for the next test.
        server_running = true;
    }
};

TEST_F(Runtime_Hooks, APortInUseStopsTheStartUp) {
    // Must stay in scope across init, because it is what keeps the port occupied.
    Bound_Udp_Port taken;
    Server_Config config;
    config.port = taken.port();

    Log_Capture capture;
    init(config);
    EXPECT_FALSE(server_running.load());
    EXPECT_EQ(nullptr, client_host);
    EXPECT_EQ("[Error] [Network] Could not create the server host.\n", capture.text());
    // The shutdown after a failed start-up takes down only what exists.
    shutdown_server();
    EXPECT_EQ(nullptr, client_host);
}

TEST_F(Runtime_Hooks, APacketWithoutItsTypeByteIsDroppedWithAWarning) {
    ENetEvent event = {};
    event.type = ENET_EVENT_TYPE_RECEIVE;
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
    // The clock gains step * 60 * rate: 0.5 s at rate 2 adds 60, giving 21660. A zero or negative
    // rate leaves it where it was.
    const Case cases[] = {{1.0, 0.25, 21615.0}, {2.0, 0.5, 21660.0}, {0.0, 0.25, 21600.0}, {1.0, 0.0, 21600.0},
                          {-1.0, 0.25, 21600.0}};
    for (const Case& c : cases) {
        server_runtime_state.clock = WorldClock{21600.0, c.rate};
        update_world_clock(c.step);
        EXPECT_EQ(c.after, server_world_clock_seconds()) << c.rate << " " << c.step;
    }
    server_runtime_state.clock = WorldClock{};
}

}  // namespace
