// Connects that nobody completes, against the real server binary: senders that send ENet's connect and
// never answer the verify (as a sender of forged addresses does) while a newcomer of another address tries
// to play every few seconds; and the connection made past the sessions the server serves.

#include "definitions/format.h"
#include "tests/support/half_open_connects.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The disconnect data of a connection refused because the server holds all its sessions: "FULL".
constexpr std::uint32_t SERVER_FULL_DATA = 0x46554C4C;
constexpr std::uint32_t ADDRESS_SHARE_DATA = 0x41444452;
// The disconnect data of a handshake dropped (at its lifetime, or the oldest under pressure): "LATE".
constexpr std::uint32_t HANDSHAKE_DROPPED_DATA = 0x4C415445;
// The newcomer's tries: each to be connected and logged in within its case's time, one every second more.
constexpr int TRIES = 10;

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

std::uintmax_t log_bytes(const Server_Run& run) {
    std::uintmax_t bytes = 0;
    for (const std::filesystem::path& file : run.log_files()) {
        std::error_code error;
        const std::uintmax_t size = std::filesystem::file_size(file, error);
        if (!error) bytes += size;
    }
    return bytes;
}

class Handshake_Limits_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    std::uint16_t port() { return run.port.port(); }

    Server_Run run;
};

// A newcomer's try: a fresh client of its own address connects and logs in; true when both happened
// within `within`. It then leaves politely, so the next try logs the same player in again.
bool newcomer_plays(std::uint16_t port, const char* host, const std::string& name, const Test_Client::Step& step,
                    std::chrono::milliseconds within) {
    Test_Client newcomer(host);
    const auto start = Clock::now();
    const bool in = newcomer.connect(port, step, within) && newcomer.log_in(name, step, 5s).result == client_wire::LOGIN_OK;
    const bool in_time = in && Clock::now() - start <= within;
    if (newcomer.connected()) (void)newcomer.disconnect(step, 5s);
    return in_time;
}

// Half-open connects from one address at 32 a second, then from 64 addresses at 16 a second each (1 024 a
// second), then from 1 024 addresses at 3 000 a second, past what the peer table holds for a handshake's
// whole lifetime, so that the oldest go first: a newcomer of another address plays at least 9 of 10 tries
// within 2 s (3 s under the last) all the same, the log grows little, the handshakes dropped are told, and
// once the flood stops a flooding address itself connects again well before ENet's own 31 s time-out
// would have given its peers back.
TEST_F(Handshake_Limits_E2e, HandshakesNobodyCompletesKeepNoNewcomerOut) {
    const struct {
        const char* what;
        std::vector<std::string> hosts;
        double per_second;
        const char* newcomer;
        std::chrono::milliseconds within;
    } floods[] = {
        {"one address at 32 a second", {"127.0.2.1"}, 32.0, "127.1.0.1", 2s},
        {"64 addresses at 16 a second each", Half_Open_Connects::loopback_hosts(64, 3), 1024.0, "127.1.0.2", 2s},
        {"1024 addresses at 3000 a second", Half_Open_Connects::loopback_hosts(1024, 100), 3000.0, "127.1.0.3", 3s},
    };
    for (const auto& flood_case : floods) {
        SCOPED_TRACE(flood_case.what);
        Half_Open_Connects flood(flood_case.hosts, port());
        ASSERT_TRUE(flood.ok());
        const std::uintmax_t log_before = log_bytes(run);
        // What the server told the senders, read as it comes (their queues would fill and drop the rest).
        std::size_t told = 0;
        auto last_read = Clock::now();
        auto read_told = [&] {
            for (std::size_t i = 0; i < flood_case.hosts.size(); ++i)
                for (const std::uint32_t data : flood.read_disconnects(i)) {
                    EXPECT_TRUE(data == HANDSHAKE_DROPPED_DATA || data == ADDRESS_SHARE_DATA) << data;
                    if (data == HANDSHAKE_DROPPED_DATA) told += 1;
                }
            last_read = Clock::now();
        };
        // The flood paces itself by the clock; the waits of the test's clients send what is due.
        auto pump = [&] {
            flood.pump();
            if (Clock::now() - last_read >= 50ms) read_told();
            std::this_thread::sleep_for(1ms);
        };
        flood.start(flood_case.per_second);
        const auto flood_start = Clock::now();
        // A second of flood first: the handshakes the server holds have reached their most.
        while (Clock::now() - flood_start < 1s) pump();

        int played = 0;
        for (int attempt = 0; attempt < TRIES; ++attempt) {
            const auto tried_at = Clock::now();
            if (newcomer_plays(port(), flood_case.newcomer, "newcomer", pump, flood_case.within)) played += 1;
            while (Clock::now() - tried_at < flood_case.within + 1s) pump();
        }
        flood.stop();
        const auto stopped_at = Clock::now();
        EXPECT_GE(played, TRIES - 1) << "of " << TRIES << " tries, while " << flood.sent() << " connects were sent";
        ASSERT_GE(flood.sent(), static_cast<std::uint64_t>(flood_case.per_second * 30 * 0.9)) << "the flood went at its rate";
        // The handshakes the server dropped were told.
        read_told();
        EXPECT_GT(told, 0u) << "dropped handshakes are told";

        // The flooding address's handshakes go at their deadline: it connects again, and plays.
        const char* flooder = flood_case.hosts.front().c_str();
        bool back = false;
        while (!back && Clock::now() - stopped_at < 15s) {
            Test_Client again(flooder);
            if (again.connect(port(), {}, 5s)) {
                back = again.log_in("returner", {}, 5s).result == client_wire::LOGIN_OK;
                (void)again.disconnect({}, 5s);
            } else {
                EXPECT_EQ(ADDRESS_SHARE_DATA, again.disconnect_data()) << "refused for its share, not silently";
                std::this_thread::sleep_for(200ms);
            }
        }
        EXPECT_TRUE(back) << "the flooding address played again within 15 s of the flood's end";
        EXPECT_LT(log_bytes(run) - log_before, std::uintmax_t{1} << 20) << "the log grew by less than 1 MB";
    }

    // The one flooding address's drops come in a batch at each lifetime's end, while its refusals for its
    // share go on all the time: they are summed into its line of the interval.
    ASSERT_TRUE(run.log_shows("Dropped handshakes not completed in time. ("));
    ASSERT_TRUE(run.log_shows("Refused the connects of "));
    EXPECT_EQ(0, run.stop().exit_code);
    const std::vector<std::string> lines = run.log_lines();
    EXPECT_GE(lines_containing(lines, "[Warning] [Network] Refusing the connection of 127.0.2.1:"), 1u);
    EXPECT_GE(lines_containing(lines, "[Warning] [Network] Refused connections past the address's share. ("), 1u);
    EXPECT_GE(lines_containing(lines, "[Warning] [Network] Dropping the handshake of "), 1u);
    EXPECT_TRUE(std::any_of(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("Dropped handshakes not completed in time. (") != std::string::npos && line.find("more from 127.0.2.1)") != std::string::npos;
    }));
    // At most ten addresses' own lines in 10 s, whatever the number of addresses: 64 addresses flooding
    // for over 30 s write no more than 10 × 5 own lines of each kind.
    EXPECT_LE(lines_containing(lines, "Refusing the connection of 127.0.3."), 50u);
    EXPECT_LE(lines_containing(lines, "Dropping the handshake of 127.0.3."), 50u);
    EXPECT_LE(lines_containing(lines, "Dropping the handshake of 127.0.10"), 60u);
    // The flooding addresses' only connections are their returners'.
    EXPECT_EQ(1u, lines_containing(lines, "A new client connected from 127.0.2.")) << "no flood connect was taken for a connection";
    EXPECT_EQ(1u, lines_containing(lines, "A new client connected from 127.0.3.")) << "no flood connect was taken for a connection";
    EXPECT_EQ(1u, lines_containing(lines, "A new client connected from 127.0.10")) << "no flood connect was taken for a connection";
}

// 32 players of four addresses fill the sessions; the 33rd, of a fifth address, is refused at once
// with disconnect data of its own and one line; once one of the 32 leaves, it connects.
TEST_F(Handshake_Limits_E2e, AConnectionPastTheSessionsIsRefusedWithItsOwnData) {
    std::vector<std::unique_ptr<Test_Client>> clients;
    auto serve_all = [&] {
        for (auto& client : clients) client->service_once();
    };
    for (int n = 0; n < 32; ++n) {
        const std::string host = "127.0.4." + std::to_string(1 + n / 8);
        auto client = std::make_unique<Test_Client>(host.c_str());
        ASSERT_TRUE(client->connect(port(), serve_all)) << "connection " << n + 1;
        // Logged in, so that none goes at the end of its grace meanwhile.
        ASSERT_EQ(client_wire::LOGIN_OK, client->log_in("holder" + std::to_string(n), serve_all).result) << "connection " << n + 1;
        clients.push_back(std::move(client));
    }

    Test_Client past("127.0.4.9");
    (void)past.connect(port(), serve_all);
    ASSERT_TRUE(past.wait_for_disconnect(serve_all));
    EXPECT_EQ(SERVER_FULL_DATA, past.disconnect_data());
    EXPECT_TRUE(past.packets().empty());
    ASSERT_TRUE(run.log_shows(sprint("[Warning] [Network] Refusing the connection of 127.0.4.9:%: the server holds 32 connections, the "
                                     "most it serves.",
                                     past.local_port())));

    ASSERT_TRUE(clients.front()->disconnect(serve_all));
    Test_Client next("127.0.4.9");
    ASSERT_TRUE(next.connect(port(), serve_all));
    EXPECT_EQ(client_wire::LOGIN_OK, next.log_in("latecomer", serve_all).result);
    EXPECT_FALSE(next.disconnected());

    EXPECT_EQ(0, run.stop().exit_code);
    EXPECT_EQ(1u, lines_containing(run.log_lines(), "the most it serves.")) << "one refused connection, one line";
}

}  // namespace
