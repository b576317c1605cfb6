#include "targets/server/adapters/runtime_and_replication.h"

#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

// A UDP socket bound to a free port of the loopback-and-any address, holding it while it lives.
class Bound_Udp_Port {
public:
    Bound_Udp_Port() {
        fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
        sockaddr_in address = {};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_ANY);
        address.sin_port = 0;
        socklen_t length = sizeof address;
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
            ::getsockname(fd_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "could not bind a UDP port";
        }
        port_ = ntohs(address.sin_port);
    }
    ~Bound_Udp_Port() { release(); }
    u16 port() const { return port_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_ = -1;
    u16 port_ = 0;
};

class Runtime_Hooks : public testing::Test {
protected:
    void SetUp() override { server_running = true; }
    void TearDown() override {
        shutdown_server();
        server_runtime_state.incoming_packets.clear();
        server_running = true;
    }
};

TEST_F(Runtime_Hooks, InitOpensTheClientHostOnTheConfiguredPortAndShutdownClosesIt) {
    Bound_Udp_Port free_port;
    free_port.release();
    Server_Config config;
    config.port = free_port.port();
    logged_in_player_count = 4;

    Log_Capture capture;
    init(config);
    EXPECT_TRUE(server_running.load());
    ASSERT_NE(nullptr, client_host);
    EXPECT_EQ(config.port, client_host->address.port);
    EXPECT_EQ(SERVER_MAX_CLIENTS, client_host->peerCount);
    EXPECT_EQ(SERVER_CLIENT_CHANNELS, client_host->channelLimit);
    EXPECT_EQ(0u, logged_in_player_count);

    logged_in_player_count = 2;
    shutdown_server();
    EXPECT_EQ(nullptr, client_host);
    EXPECT_FALSE(server_running.load());
    EXPECT_EQ(0u, logged_in_player_count);
    EXPECT_EQ("", capture.text());
}

TEST_F(Runtime_Hooks, APortInUseStopsTheStartUp) {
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

TEST_F(Runtime_Hooks, ReceiveStageQueuesCopiesOfClientPacketsUntilTheCommandStage) {
    Bound_Udp_Port free_port;
    free_port.release();
    Server_Config config;
    config.port = free_port.port();
    init(config);
    ASSERT_NE(nullptr, client_host);

    ENetHost* client = enet_host_create(nullptr, 1, SERVER_CLIENT_CHANNELS, 0, 0);
    ASSERT_NE(nullptr, client);
    ENetAddress address = {};
    enet_address_set_host(&address, "127.0.0.1");
    address.port = config.port;
    ENetPeer* peer = enet_host_connect(client, &address, SERVER_CLIENT_CHANNELS, 0);
    ASSERT_NE(nullptr, peer);

    const std::string payloads[] = {std::string("\x07hello", 6), std::string("\x02", 1)};
    bool sent = false;
    // Both sides are serviced in turn until the server has queued both packets; each server pass waits
    // at most its receive budget, so the bound only matters when something is broken.
    for (int round = 0; round < 500 && server_runtime_state.incoming_packets.size() < 2; ++round) {
        ENetEvent event;
        while (enet_host_service(client, &event, 0) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT && !sent) {
                for (const std::string& payload : payloads) {
                    enet_peer_send(peer, 0, enet_packet_create(payload.data(), payload.size(), ENET_PACKET_FLAG_RELIABLE));
                }
                enet_host_flush(client);
                sent = true;
            }
        }
        server_receive_frame();
    }

    ASSERT_EQ(2u, server_runtime_state.incoming_packets.size());
    for (std::size_t i = 0; i < 2; ++i) {
        const Queued_Server_Packet& queued = server_runtime_state.incoming_packets[i];
        EXPECT_EQ(payloads[i], std::string(reinterpret_cast<const char*>(queued.data), static_cast<std::size_t>(queued.count)));
        EXPECT_NE(nullptr, queued.peer);
    }
    process_server_commands();
    EXPECT_TRUE(server_runtime_state.incoming_packets.empty());
    enet_host_destroy(client);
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
