/*
 * Forwards UDP datagrams both ways between clients and a server on loopback, holding each one back
 * for a delay and discarding some. One thread does all the socket work: it sends what is due,
 * polls, reads what arrived, draws the loss and queues the survivors by due time. A client is
 * recognised by its source address and gets its own upstream socket at its first datagram. The
 * thread alone adds clients while it runs; the mutex lets other threads read their counters
 * meanwhile.
 */
#include "tests/support/lossy_relay.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <random>

struct Lossy_Relay::Client {
    sockaddr_in address = {};  // where the client sends from
    int upstream = -1;          // its socket towards the server
    // The counters count datagrams as they arrive, before loss is drawn, so the dropped ones are
    // included in the seen ones. They are read and written under `clients_mutex_`.
    std::uint64_t to_server = 0;
    std::uint64_t to_client = 0;
    std::uint64_t to_server_dropped = 0;
    std::uint64_t to_client_dropped = 0;
};

struct Lossy_Relay::Pending {
    // Borrowed, not owned: a client's upstream socket or the listening socket, both of which stay
    // open until the thread has been joined.
    int socket = -1;
    sockaddr_in to = {};
    std::vector<std::uint8_t> bytes;
};

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1 on failure with nothing left open. Port 0 lets the kernel choose a free port, which
// is then read back into `bound_port` unless that is null.
int bound_udp_socket(const char* host, std::uint16_t port, std::uint16_t* bound_port) {
    const int socket_fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    if (socket_fd < 0) return -1;
    sockaddr_in local = {};
    local.sin_family = AF_INET;
    local.sin_port = htons(port);
    if (::inet_pton(AF_INET, host, &local.sin_addr) != 1 ||
        ::bind(socket_fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
        ::close(socket_fd);
        return -1;
    }
    if (bound_port) {
        socklen_t length = sizeof local;
        ::getsockname(socket_fd, reinterpret_cast<sockaddr*>(&local), &length);
        *bound_port = ntohs(local.sin_port);
    }
    return socket_fd;
}

bool same_address(const sockaddr_in& a, const sockaddr_in& b) { return a.sin_addr.s_addr == b.sin_addr.s_addr && a.sin_port == b.sin_port; }

}  // namespace

Lossy_Relay::Lossy_Relay(std::uint16_t server_port, Direction to_server, Direction to_client, std::vector<std::string> client_hosts,
                         std::uint32_t seed)
    : server_port_(server_port), to_server_(to_server), to_client_(to_client), client_hosts_(std::move(client_hosts)), seed_(seed) {
    listen_socket_ = bound_udp_socket("127.0.0.1", 0, &port_);
    // Without hosts the thread must not start, since picking a host takes a remainder by their
    // number. `ok_` and the port are set before the thread exists.
    ok_ = listen_socket_ >= 0 && !client_hosts_.empty();
    if (ok_) thread_ = std::thread([this] { run(); });
}

Lossy_Relay::~Lossy_Relay() {
    // The order matters: the thread has to be joined before the sockets are closed and the clients
    // deleted, because it uses both without expecting them to go away.
    running_ = false;
    if (thread_.joinable()) thread_.join();
    if (listen_socket_ >= 0) ::close(listen_socket_);
    for (Client* client : clients_) {
        if (client->upstream >= 0) ::close(client->upstream);
        delete client;
    }
}

std::size_t Lossy_Relay::clients_answered() const {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    // `to_client` grows before loss is drawn, so a client whose answers were all dropped counts as
    // well.
    return static_cast<std::size_t>(std::count_if(clients_.begin(), clients_.end(), [](const Client* c) { return c->to_client > 0; }));
}

std::vector<std::uint64_t> Lossy_Relay::datagrams_of(std::uint16_t client_port) const {
    std::lock_guard<std::mutex> lock(clients_mutex_);
    for (const Client* c : clients_)
        if (ntohs(c->address.sin_port) == client_port) return {c->to_server, c->to_server_dropped, c->to_client, c->to_client_dropped};
    // A port no client has sent from gives zeros, the same as four untouched counters.
    return {0, 0, 0, 0};
}

void Lossy_Relay::run() {
    // Each direction has its own generator, so traffic one way does not shift the draws of the
    // other.
    std::mt19937 towards_server(seed_);
    std::mt19937 towards_client(seed_ ^ 0x9E3779B9u);
    std::uniform_real_distribution<double> chance(0.0, 1.0);
    // Ordered by due time; entries with an equal time keep their order of insertion, so a burst
    // read in one pass leaves in the order it came.
    std::multimap<Clock::time_point, Pending> pending;
    sockaddr_in server = {};
    server.sin_family = AF_INET;
    server.sin_port = htons(server_port_);
    server.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    std::uint8_t datagram[65536];

    // Whether a datagram of the client's `count`th in the direction goes through.
    auto passes = [&](const Direction& direction, std::uint64_t count, std::mt19937& random) {
        // The draw is made even for a datagram past the cut, so each one uses up exactly one draw.
        // Counts start at 1: with `pass_first` 3, datagrams 1 to 3 face only the loss and the 4th
        // is dropped whatever was drawn.
        const bool lost = chance(random) < direction.loss;
        if (direction.pass_first > 0 && count > direction.pass_first) return false;
        return !lost;
    };

    while (running_.load()) {
        // Deliver what is due.
        const Clock::time_point now = Clock::now();
        while (!pending.empty() && pending.begin()->first <= now) {
            const Pending& due = pending.begin()->second;
            (void)::sendto(due.socket, due.bytes.data(), due.bytes.size(), 0, reinterpret_cast<const sockaddr*>(&due.to), sizeof due.to);
            pending.erase(pending.begin());
        }

        std::vector<pollfd> watched;
        watched.push_back({listen_socket_, POLLIN, 0});
        {
            std::lock_guard<std::mutex> lock(clients_mutex_);
            for (const Client* client : clients_) watched.push_back({client->upstream, POLLIN, 0});
        }
        // At most 5 ms, so that a cleared `running_` is noticed soon. A datagram due in 12 ms
        // still waits 5, one due in 3.7 ms waits 3, and one already due waits 0.
        int wait_ms = 5;
        if (!pending.empty()) {
            const auto until = std::chrono::duration_cast<std::chrono::milliseconds>(pending.begin()->first - Clock::now()).count();
            wait_ms = static_cast<int>(std::clamp<long long>(until, 0, 5));
        }
        // A timeout or an error goes back to the top, where due datagrams are sent.
        if (::poll(watched.data(), watched.size(), wait_ms) <= 0) continue;
        const Clock::time_point arrived = Clock::now();

        if ((watched[0].revents & POLLIN) != 0) {
            // Reads until the socket is empty; `MSG_DONTWAIT` turns that into a negative result
            // instead of blocking the thread. An empty datagram gives 0 and is still relayed.
            for (;;) {
                sockaddr_in from = {};
                socklen_t from_length = sizeof from;
                const ssize_t got =
                    ::recvfrom(listen_socket_, datagram, sizeof datagram, MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&from), &from_length);
                if (got < 0) break;
                Client* client = nullptr;
                {
                    std::lock_guard<std::mutex> lock(clients_mutex_);
                    for (Client* c : clients_)
                        if (same_address(c->address, from)) client = c;
                    if (!client) {
                        // Hosts are handed out in turn and reused after the last: with two hosts,
                        // the third client gets the first one again.
                        const std::string& host = client_hosts_[clients_.size() % client_hosts_.size()];
                        const int upstream = bound_udp_socket(host.c_str(), 0, nullptr);
                        // The datagram is discarded uncounted and no client is recorded, so the
                        // next datagram from that address tries again.
                        if (upstream < 0) continue;
                        client = new Client{from, upstream, 0, 0, 0, 0};
                        clients_.push_back(client);
                    }
                    // Counted before `passes` is asked, which takes the number of this datagram,
                    // not of the one before. The pointer stays good after the lock is released, as
                    // clients are deleted only in the destructor.
                    client->to_server += 1;
                }
                to_server_seen_ += 1;
                if (!passes(to_server_, client->to_server, towards_server)) {
                    to_server_dropped_ += 1;
                    std::lock_guard<std::mutex> lock(clients_mutex_);
                    client->to_server_dropped += 1;
                    continue;
                }
                pending.emplace(arrived + to_server_.delay,
                                Pending{client->upstream, server, std::vector<std::uint8_t>(datagram, datagram + got)});
            }
        }
        // Index 0 is the listening socket. A client added just above is not in `watched` yet; its
        // answers are read from the next pass on.
        for (std::size_t i = 1; i < watched.size(); ++i) {
            if ((watched[i].revents & POLLIN) == 0) continue;
            Client* client = nullptr;
            {
                std::lock_guard<std::mutex> lock(clients_mutex_);
                for (Client* c : clients_)
                    if (c->upstream == watched[i].fd) client = c;
            }
            if (!client) continue;
            for (;;) {
                const ssize_t got = ::recv(client->upstream, datagram, sizeof datagram, MSG_DONTWAIT);
                if (got < 0) break;
                {
                    std::lock_guard<std::mutex> lock(clients_mutex_);
                    client->to_client += 1;
                }
                to_client_seen_ += 1;
                if (!passes(to_client_, client->to_client, towards_client)) {
                    to_client_dropped_ += 1;
                    std::lock_guard<std::mutex> lock(clients_mutex_);
                    client->to_client_dropped += 1;
                    continue;
                }
                // Sent from the listening socket, so the client sees the answer come from the port
                // it sent to.
                pending.emplace(arrived + to_client_.delay,
                                Pending{listen_socket_, client->address, std::vector<std::uint8_t>(datagram, datagram + got)});
            }
        }
    }
}
