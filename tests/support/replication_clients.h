#pragma once

// A few test clients connected to a `Loopback_Server`, each logged in as player 1, 2, ... and bound to
// its peer, with the tile map running: for tests that look at who receives which replication message.
//
//   Replication_Clients net(3);
//   ... send ...
//   std::vector<Received_Packet> got = net.received(0);   // what player 1 got, in order

#include "game/chunk/tilemap.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <memory>
#include <vector>

class Replication_Clients {
public:
    explicit Replication_Clients(std::size_t count) {
        world.start();
        for (std::size_t i = 0; i < count; ++i) {
            clients.push_back(std::make_unique<Test_Client>());
            ENetPeer* peer = server.connect(*clients.back());
            EXPECT_NE(nullptr, peer);
            peers.push_back(peer);
            if (peer) server.log_in(static_cast<player_id>(i + 1), peer);
        }
    }
    ~Replication_Clients() {
        clients.clear();
        world.stop();
    }
    Replication_Clients(const Replication_Clients&) = delete;
    Replication_Clients& operator=(const Replication_Clients&) = delete;

    // What client i (player i + 1) received since the last call, up to a marker sent now: everything the
    // server sent it before this call is in the list.
    std::vector<Received_Packet> received(std::size_t i) {
        server.send_marker(peers[i]);
        EXPECT_TRUE(server.wait_for_marker(*clients[i]));
        std::vector<Received_Packet> before = Loopback_Server::before_marker(*clients[i]);
        clients[i]->clear_packets();
        return before;
    }

    Test_World world;
    Loopback_Server server;
    std::vector<std::unique_ptr<Test_Client>> clients;
    std::vector<ENetPeer*> peers;
};
