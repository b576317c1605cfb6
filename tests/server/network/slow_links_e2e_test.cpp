// Players on slow, lossy links against the real server binary, through a relay of the tests' own that
// delays and drops datagrams in each direction: a connect completes and the login follows at round trips
// that a satellite link or a congested mobile cell has; a handshake the server drops is told to its
// client at once; and a server held up while its clients answer their verify does not drop them. One
// server for every case; the relays of the first cases run side by side.

#include "tests/support/half_open_connects.h"
#include "tests/support/lossy_relay.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The disconnect data of a dropped handshake: "LATE".
constexpr std::uint32_t HANDSHAKE_DROPPED_DATA = 0x4C415445;
// The handshake's lifetime while the server has room.
constexpr double HANDSHAKE_LIFETIME_SECONDS = 8.0;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// One player's try through a relay: connects, logs in as `name` and leaves politely.
struct Login_Try {
    bool connected = false;
    bool logged_in = false;
    double connected_after = 0;
    double answered_after = 0;
    std::uint8_t result = 0;
    bool disconnected = false;
    std::uint32_t disconnect_data = 0;
    // What the relay saw of it: to the server, dropped of them, to the client, dropped of them.
    std::vector<std::uint64_t> relayed;

    std::string text() const {
        return "connected " + std::to_string(connected) + " after " + std::to_string(connected_after) + " s, result " +
               std::to_string(result) + " after " + std::to_string(answered_after) + " s, disconnected " + std::to_string(disconnected) +
               " with " + std::to_string(disconnect_data) +
               (relayed.size() == 4 ? "; datagrams to the server " + std::to_string(relayed[0]) + " (" + std::to_string(relayed[1]) +
                                          " dropped), to the client " + std::to_string(relayed[2]) + " (" + std::to_string(relayed[3]) + " dropped)"
                                    : std::string());
    }
};

Login_Try try_login(std::uint16_t relay_port, const std::string& name, std::chrono::milliseconds within, const Lossy_Relay* relay = nullptr) {
    Login_Try result;
    Test_Client client;
    const auto start = Clock::now();
    result.connected = client.connect(relay_port, {}, within);
    result.connected_after = seconds_since(start);
    if (result.connected) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(within - (Clock::now() - start));
        if (left > 0ms) result.result = client.log_in(name, {}, left).result;
        result.logged_in = result.result == client_wire::LOGIN_OK;
        result.answered_after = seconds_since(start);
    }
    result.disconnected = client.disconnected();
    result.disconnect_data = client.disconnect_data();
    if (relay) result.relayed = relay->datagrams_of(client.local_port());
    if (client.connected() && !client.disconnected()) (void)client.disconnect({}, 5s);
    return result;
}

// A client whose answers to the verify never reach the server: when the server drops its handshake, the
// seconds from its connect to the disconnect, and the data it came with.
struct Dropped_Try {
    bool connected = false;
    bool told = false;
    double told_after = 0;
    std::uint32_t data = 0;
};

Dropped_Try try_unanswered(std::uint16_t relay_port) {
    Dropped_Try result;
    Test_Client client;
    const auto start = Clock::now();
    // The client has the verify (its connect event) although the server never hears its answer.
    result.connected = client.connect(relay_port, {}, 5s);
    if (!result.connected) return result;
    result.told = client.wait_for_disconnect({}, 20s);
    result.told_after = seconds_since(start);
    result.data = client.disconnect_data();
    return result;
}

class Slow_Links_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    std::uint16_t port() { return run.port.port(); }

    Server_Run run;
};

TEST_F(Slow_Links_E2e, PlayersOnSlowLossyLinksConnectAndLogInAndADroppedHandshakeIsToldAtOnce) {
    // 1.1 s each way, no loss: a round trip past what the verify's resends leave room for within 2 s.
    Lossy_Relay far(port(), {.delay = 1100ms}, {.delay = 1100ms}, {"127.0.40.1"}, 1);
    // 750 ms each way and 15 % loss each way, 40 players at once from addresses of their own.
    const std::vector<std::string> lossy_hosts = Half_Open_Connects::loopback_hosts(40, 41);
    Lossy_Relay lossy(port(), {.delay = 750ms, .loss = 0.15}, {.delay = 750ms, .loss = 0.15}, lossy_hosts, 7);
    // 250 ms each way; only the client's connect reaches the server, never its answer to the verify.
    constexpr double ONE_WAY = 0.25;
    Lossy_Relay unanswered(port(), {.delay = 250ms, .pass_first = 1}, {.delay = 250ms}, {"127.0.42.1"}, 3);
    ASSERT_TRUE(far.ok() && lossy.ok() && unanswered.ok());

    auto far_try = std::async(std::launch::async, [&] { return try_login(far.port(), "faraway", 30s); });
    auto dropped_try = std::async(std::launch::async, [&] { return try_unanswered(unanswered.port()); });
    // 12 at a time: the server's 32 connections are never all taken, and the tries' first logins (an
    // account, a home chunk, a first fobble each) do not all come in one burst.
    constexpr int LOSSY_TRIES = 40;
    constexpr int LOSSY_AT_ONCE = 12;
    std::atomic<int> next_lossy{0};
    std::vector<std::future<std::vector<Login_Try>>> lossy_workers;
    for (int w = 0; w < LOSSY_AT_ONCE; ++w)
        lossy_workers.push_back(std::async(std::launch::async, [&] {
            std::vector<Login_Try> tries;
            for (int i = next_lossy++; i < LOSSY_TRIES; i = next_lossy++) tries.push_back(try_login(lossy.port(), "lossy" + std::to_string(i), 45s, &lossy));
            return tries;
        }));

    {
        SCOPED_TRACE("1.1 s one way");
        const Login_Try result = far_try.get();
        EXPECT_TRUE(result.connected);
        EXPECT_TRUE(result.logged_in) << result.text();
    }
    {
        SCOPED_TRACE("750 ms one way, 15 % loss each way");
        int connected = 0;
        int logged_in = 0;
        int tried = 0;
        for (auto& worker : lossy_workers)
            for (const Login_Try& result : worker.get()) {
                if (!result.logged_in) std::printf("a lossy try failed: %s\n", result.text().c_str());
                tried += 1;
                connected += result.connected ? 1 : 0;
                logged_in += result.logged_in ? 1 : 0;
            }
        ASSERT_EQ(LOSSY_TRIES, tried);
        RecordProperty("lossy_logged_in", logged_in);
        EXPECT_GE(logged_in, 38) << connected << " of 40 connected";
        // The relay dropped what it was set to: about 15 % each way.
        EXPECT_NEAR(0.15, static_cast<double>(lossy.to_server_dropped()) / static_cast<double>(lossy.to_server_seen()), 0.06);
        EXPECT_NEAR(0.15, static_cast<double>(lossy.to_client_dropped()) / static_cast<double>(lossy.to_client_seen()), 0.06);
    }
    {
        SCOPED_TRACE("a dropped handshake");
        const Dropped_Try result = dropped_try.get();
        ASSERT_TRUE(result.connected);
        ASSERT_TRUE(result.told) << "told at once, not left to ENet's time-out";
        EXPECT_EQ(HANDSHAKE_DROPPED_DATA, result.data);
        // Held for its whole lifetime from its connect's arrival (one way after the client sent it), and
        // told within one round trip of the drop: the drop's datagram takes one way back. The rest of the
        // round trip is room for the server's frame and a loaded machine.
        EXPECT_GE(result.told_after, HANDSHAKE_LIFETIME_SECONDS + ONE_WAY);
        EXPECT_LE(result.told_after, ONE_WAY + HANDSHAKE_LIFETIME_SECONDS + 2 * ONE_WAY + 0.5);
        EXPECT_TRUE(run.log_shows("[Warning] [Network] Dropping the handshake of 127.0.42.1:"));
        EXPECT_TRUE(run.log_shows(": not completed within 8 s."));
    }

    {
        // Three clients' verifies have left the server when it is stopped for 2.5 s; their answers wait in
        // its socket meanwhile. Once it goes on, all three log in.
        SCOPED_TRACE("a server stopped while its clients answer");
        Lossy_Relay stalled(port(), {.delay = 300ms}, {.delay = 300ms}, Half_Open_Connects::loopback_hosts(3, 43), 5);
        ASSERT_TRUE(stalled.ok());
        std::vector<std::future<Login_Try>> tries;
        for (int i = 0; i < 3; ++i)
            tries.push_back(std::async(std::launch::async, [&, i] { return try_login(stalled.port(), "stalled" + std::to_string(i), 30s); }));
        const auto until = Clock::now() + 10s;
        while (stalled.clients_answered() < 3 && Clock::now() < until) std::this_thread::sleep_for(1ms);
        ASSERT_EQ(3u, stalled.clients_answered()) << "the server sent each its verify";
        run.process->send_signal(SIGSTOP);
        // The stop itself is what is tried: 2.5 s, as a stall of the process.
        std::this_thread::sleep_for(2500ms);
        run.process->send_signal(SIGCONT);
        int logged_in = 0;
        for (auto& attempt : tries) logged_in += attempt.get().logged_in ? 1 : 0;
        EXPECT_EQ(3, logged_in);
    }

    EXPECT_EQ(0, run.stop().exit_code);
}

}  // namespace
