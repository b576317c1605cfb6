#pragma once

// Clients connected over loopback to a `Loopback_Server` and logged in as players 1 to n, for benchmarks
// that send to many real ENet peers. `drain` lets the queued packets leave and be acknowledged, so that
// the peers' queues stay short between measured rounds.

#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <enet/enet.h>

#include <memory>
#include <vector>

struct Logged_In_Players {
    std::unique_ptr<Loopback_Server> server = std::make_unique<Loopback_Server>();
    std::vector<std::unique_ptr<Test_Client>> clients;
    std::vector<ENetPeer*> peers;  // peers[i] is player i + 1's

    // Throws when a client cannot connect.
    explicit Logged_In_Players(int players);
    ~Logged_In_Players();
    Logged_In_Players(const Logged_In_Players&) = delete;
    Logged_In_Players& operator=(const Logged_In_Players&) = delete;

    void drain();
};
