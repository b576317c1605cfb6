#pragma once

// A UDP relay between test clients and a server that delays and drops datagrams, each direction on its
// own: what a player on a slow, lossy link (a satellite link, a saturated uplink, a congested mobile cell)
// looks like to the server. Clients send to the relay's port on 127.0.0.1; each client gets its own socket
// towards the server, bound to the next of the given loopback addresses, so that the server sees every
// client at an address of its own. Loss is drawn from a seeded generator, so a run drops the same share of
// datagrams every time. The relay runs on a thread of its own until it is destroyed.
//
//   Lossy_Relay relay(server_port, {.delay = 750ms, .loss = 0.15}, {.delay = 750ms, .loss = 0.15}, hosts, 7);
//   Test_Client client;
//   client.connect(relay.port());

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

class Lossy_Relay {
public:
    struct Direction {
        std::chrono::milliseconds delay{0};
        double loss = 0;  // the share of datagrams dropped, from 0 to 1
        // Datagrams of each client let through before every later one is dropped (0: no such cut).
        std::uint64_t pass_first = 0;
    };

    Lossy_Relay(std::uint16_t server_port, Direction to_server, Direction to_client, std::vector<std::string> client_hosts,
                std::uint32_t seed);
    ~Lossy_Relay();
    Lossy_Relay(const Lossy_Relay&) = delete;
    Lossy_Relay& operator=(const Lossy_Relay&) = delete;

    // Whether the sockets could be made and the thread started.
    bool ok() const { return ok_; }
    // The port clients send to, on 127.0.0.1.
    std::uint16_t port() const { return port_; }

    // Datagrams seen so far, and those of them dropped, by direction.
    std::uint64_t to_server_seen() const { return to_server_seen_.load(); }
    std::uint64_t to_server_dropped() const { return to_server_dropped_.load(); }
    std::uint64_t to_client_seen() const { return to_client_seen_.load(); }
    std::uint64_t to_client_dropped() const { return to_client_dropped_.load(); }
    // Clients that have had at least one datagram from the server.
    std::size_t clients_answered() const;
    // The datagrams seen each way of the client sending from the port on 127.0.0.1, and those dropped:
    // to the server, dropped of them, to the client, dropped of them.
    std::vector<std::uint64_t> datagrams_of(std::uint16_t client_port) const;

private:
    struct Client;
    struct Pending;
    void run();

    std::uint16_t server_port_ = 0;
    Direction to_server_;
    Direction to_client_;
    std::vector<std::string> client_hosts_;
    std::uint32_t seed_ = 0;
    int listen_socket_ = -1;
    std::uint16_t port_ = 0;
    bool ok_ = false;
    std::atomic<bool> running_{true};
    std::atomic<std::uint64_t> to_server_seen_{0};
    std::atomic<std::uint64_t> to_server_dropped_{0};
    std::atomic<std::uint64_t> to_client_seen_{0};
    std::atomic<std::uint64_t> to_client_dropped_{0};
    mutable std::mutex clients_mutex_;
    std::vector<Client*> clients_;
    std::thread thread_;
};
