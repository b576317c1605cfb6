// The world clock told to clients: WORLD_CLOCK_SNAPSHOT to every logged-in player every 10 s of real time,
// and to one peer at a time, with a loopback client playing the logged-in player.

#include "game/player/authoritative_players.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/runtime_state.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

std::vector<Bytes> bytes_of(const std::vector<Received_Packet>& packets) {
    std::vector<Bytes> out;
    for (const Received_Packet& packet : packets) out.push_back(packet.bytes);
    return out;
}

// RPC_EVENT, the event id 15 as u16, elapsed game seconds and rate as f64: 19 bytes.
Bytes snapshot_bytes(double elapsed, double rate) { return Wire_Writer().u8(10).u16(15).f64(elapsed).f64(rate); }

class WorldClockBroadcast : public testing::Test {
protected:
    void SetUp() override {
        server_ = std::make_unique<Loopback_Server>();
        peer_ = server_->connect(client_);
        ASSERT_NE(peer_, nullptr);
        server_->log_in(1, peer_);
    }
    void TearDown() override {
        Server_Runtime_State& state = server_runtime_state;
        state.clock = WorldClock{};
        state.elapsed_seconds = 0;
        state.last_world_clock_broadcast = 0;
        state.last_world_clock_persist = 0;
    }

    // A begin stage at real time t with the clamped step dt.
    static void frame_at(f64 t, f64 dt) {
        server_runtime_state.elapsed_seconds = t;
        update_world_clock(dt);
    }

    std::vector<Bytes> received() {
        server_->send_marker(peer_);
        EXPECT_TRUE(server_->wait_for_marker(client_));
        std::vector<Bytes> bytes = bytes_of(Loopback_Server::before_marker(client_));
        client_.clear_packets();
        return bytes;
    }

    std::unique_ptr<Loopback_Server> server_;
    Test_Client client_;
    ENetPeer* peer_ = nullptr;
};

TEST_F(WorldClockBroadcast, ComesInTheFrameWhereTenSecondsAreFirstReached) {
    server_runtime_state.clock = WorldClock{1000.0, 2.0};
    frame_at(9.95, 0.05);
    EXPECT_THAT(received(), IsEmpty());
    frame_at(10.0, 0.05);
    EXPECT_THAT(received(), ElementsAre(snapshot_bytes(1012.0, 2.0)));
    EXPECT_EQ(snapshot_bytes(1012.0, 2.0).size(), 19u);
    // The next one counts from this broadcast.
    frame_at(19.99, 0.05);
    EXPECT_THAT(received(), IsEmpty());
    frame_at(20.0, 0.05);
    EXPECT_THAT(received(), ElementsAre(snapshot_bytes(1024.0, 2.0)));
}

TEST_F(WorldClockBroadcast, AStoppedClockIsStillToldOnSchedule) {
    struct Case {
        f64 rate;
        f64 dt;
    };
    for (const Case& c : {Case{1.0, 0.0}, Case{0.0, 0.25}}) {
        server_runtime_state.clock = WorldClock{5000.0, c.rate};
        server_runtime_state.last_world_clock_broadcast = 0;
        frame_at(4.0, c.dt);
        frame_at(10.5, c.dt);
        EXPECT_EQ(server_runtime_state.clock.elapsed_game_seconds, 5000.0);
        EXPECT_THAT(received(), ElementsAre(snapshot_bytes(5000.0, c.rate))) << "rate " << c.rate << " dt " << c.dt;
        EXPECT_EQ(server_runtime_state.last_world_clock_broadcast, 10.5);
    }
}

TEST_F(WorldClockBroadcast, ASendToOnePeerLeavesTheScheduleAlone) {
    server_runtime_state.clock = WorldClock{777.5, 1.0};
    server_runtime_state.elapsed_seconds = 3.0;
    send_world_clock_snapshot(peer_);
    send_world_clock_snapshot(nullptr);
    EXPECT_THAT(received(), ElementsAre(snapshot_bytes(777.5, 1.0)));
    EXPECT_EQ(server_runtime_state.last_world_clock_broadcast, 0.0);

    // A player who is not logged in is not broadcast to.
    get_player(1)->logged_in = false;
    broadcast_world_clock_snapshot();
    EXPECT_THAT(received(), IsEmpty());
    EXPECT_EQ(server_runtime_state.last_world_clock_broadcast, 3.0);
}

}  // namespace
