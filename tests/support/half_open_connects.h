#pragma once

// Senders of ENet connects that never answer the verify: what a sender of forged source addresses does
// to a server (it never sees the server's answer). Each connect is ENet's CONNECT datagram, written here
// and sent from a plain UDP socket bound to one of the given loopback addresses, so one process can stand
// for many addresses cheaply. What the server sends back is not answered; a test may read the disconnects
// among it (`read_disconnects`), else the socket's queue just fills.
//
//   Half_Open_Connects flood({"127.0.0.5"}, port);
//   flood.start(32.0);                          // 32 connects a second, spread over the addresses
//   while (...) { flood.pump(); ... }           // sends those that are due
//
// Every connect carries a connect id of its own, so ENet takes none for a repeat of another.

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

class Half_Open_Connects {
public:
    Half_Open_Connects(const std::vector<std::string>& local_hosts, std::uint16_t server_port);
    ~Half_Open_Connects();
    Half_Open_Connects(const Half_Open_Connects&) = delete;
    Half_Open_Connects& operator=(const Half_Open_Connects&) = delete;

    // Whether every socket could be made and bound.
    bool ok() const { return ok_; }
    // One connect from the address at `index` now. False when the send failed.
    bool send_one(std::size_t index);
    // Begins a steady stream: `per_second` connects a second in all, the addresses taking turns.
    void start(double per_second);
    // Sends every connect of the stream due by now. Returns how many it sent.
    std::size_t pump();
    void stop() { per_second_ = 0; }
    std::uint64_t sent() const { return sent_; }
    // Reads every datagram the server has sent to the address at `index` so far, without waiting: the data
    // of each ENet disconnect among them, in arrival order.
    std::vector<std::uint32_t> read_disconnects(std::size_t index);

    // The "a.b.c.d" addresses 127.0.<k>.<n> for k from `first_third`, n from 1 to 250: `count` of them.
    static std::vector<std::string> loopback_hosts(std::size_t count, int first_third);

private:
    std::vector<int> sockets_;
    std::uint16_t server_port_ = 0;
    bool ok_ = false;
    std::uint32_t next_connect_id_ = 1;
    std::uint64_t sent_ = 0;
    double per_second_ = 0;
    std::uint64_t stream_sent_ = 0;
    std::size_t next_address_ = 0;
    std::chrono::steady_clock::time_point stream_start_;
};
