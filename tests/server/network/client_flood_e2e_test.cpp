// One client flooding requests, against the real server binary: its requests are handled at a bounded
// rate and a few a frame, the lines of its queued commands are summed up as its refusals are, a flood that
// lasts is ended (and one that reconnects is ended again), and another client's request that arrives behind
// the flood is handled before the flood's tail.

#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t SELECT_HUNT_TARGET_RPC = 24;
// The server's bounds, as a client meets them.
constexpr std::int64_t REQUEST_RATE = 200;
constexpr std::int64_t REQUEST_BURST = 400;
constexpr std::int64_t REQUESTS_PER_FRAME = 16;

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

// The requests summed up in the lines that contain the text: the N of each "(N more from ...)".
std::int64_t summed_up(const std::vector<std::string>& lines, const std::string& text) {
    std::int64_t n = 0;
    for (const std::string& line : lines) {
        if (line.find(text) == std::string::npos) continue;
        const std::size_t open = line.rfind("(");
        if (open != std::string::npos) n += std::stoll(line.substr(open + 1));
    }
    return n;
}

class Client_Flood_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Logs the name in on a new connection; a closed connection's logout may still be on its way, so the
    // login is tried again a while.
    std::unique_ptr<Test_Client> logged_in(const std::string& name, std::uint64_t& player) {
        for (int attempt = 0; attempt < 40; ++attempt) {
            auto client = std::make_unique<Test_Client>();
            if (!client->connect(run.port.port(), {}, 20s)) continue;
            const Login_Reply reply = log_in(*client, name);
            if (reply.result == client_wire::LOGIN_OK) {
                player = reply.player_id;
                return client;
            }
            client->disconnect({}, 5s);
            std::this_thread::sleep_for(250ms);
        }
        return nullptr;
    }

    // Sends the request as fast as the client can until the server closes the connection or the time is
    // up; gives the requests sent.
    static std::int64_t flood_until_closed(Test_Client& client, const Bytes& request, std::chrono::seconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        std::int64_t sent = 0;
        while (!client.disconnected() && std::chrono::steady_clock::now() < end) {
            for (int i = 0; i < 100; ++i) {
                enet_peer_send(client.peer(), 0, enet_packet_create(request.data(), request.size(), ENET_PACKET_FLAG_RELIABLE));
                sent += 1;
            }
            client.service_once();
            std::this_thread::sleep_for(10ms);
        }
        return sent;
    }

    Server_Run run;
};

TEST_F(Client_Flood_E2e, AFloodsQueuedLinesAreSummedUpAndAFloodThatLastsEndsItsConnectionAgainAfterAReconnect) {
    std::uint64_t player = 0;
    std::unique_ptr<Test_Client> flooder = logged_in("flooder", player);
    ASSERT_TRUE(flooder);
    // Hunting a creature nobody has seen: queued (with its line), then refused by the host.
    const Bytes hunt = client_packet::rpc(SELECT_HUNT_TARGET_RPC, Wire_Writer().u64(987654321).bytes());
    const auto flood_start = std::chrono::steady_clock::now();
    std::int64_t sent = flood_until_closed(*flooder, hunt, 60s);
    ASSERT_TRUE(flooder->disconnected()) << "still connected after " << sent << " requests in 60 s";
    // Back at once, and flooding again: the address's time beyond the rate goes on.
    flooder = logged_in("flooder", player);
    ASSERT_TRUE(flooder);
    sent += flood_until_closed(*flooder, hunt, 60s);
    ASSERT_TRUE(flooder->disconnected());
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - flood_start).count();

    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);
    const std::vector<std::string> lines = run.log_lines();
    // Closed for staying past the rate, both times, and never for a count of refusals.
    EXPECT_EQ(2u, lines_containing(lines, ": more than 200 requests a second for 10 s."));
    EXPECT_EQ(0u, lines_containing(lines, "refused requests."));

    // Every request handled wrote its queued line or was summed up; every other one was refused for the
    // rate (or came after the close, unread).
    const std::string queued_line = "HUNT_TARGET queued: player=" + std::to_string(player) + " ";
    const std::string queued_summary = "Queued SELECT_HUNT_TARGET commands. (";
    const std::int64_t queued = static_cast<std::int64_t>(lines_containing(lines, queued_line)) + summed_up(lines, queued_summary);
    const std::int64_t rate_refused = static_cast<std::int64_t>(lines_containing(lines, "Dropping requests from 127.0.0.1:")) +
                                      summed_up(lines, "Dropped requests past the rate. (");
    EXPECT_GE(queued, REQUEST_BURST);
    EXPECT_LE(queued + rate_refused, sent);
    // The rate holds over the whole run, the reconnect included; a second of slack for the packets on their way.
    EXPECT_LE(queued, REQUEST_BURST + static_cast<std::int64_t>(REQUEST_RATE * (seconds + 1)))
        << queued << " handled of " << sent << " in " << seconds << " s";
    RecordProperty("requests_sent", std::to_string(sent));
    RecordProperty("requests_handled", std::to_string(queued));
    RecordProperty("flood_seconds", std::to_string(seconds));
    std::size_t bytes = 0;
    for (const std::string& line : lines) bytes += line.size() + 1;
    RecordProperty("log_file_bytes", std::to_string(bytes));
    // A few lines per 10 s interval and kind, however many requests.
    const std::size_t intervals = static_cast<std::size_t>(seconds / 10 + 3);
    const std::size_t written = lines_containing(lines, queued_line) + lines_containing(lines, queued_summary);
    EXPECT_LE(written, 11 * intervals) << "queued lines for " << queued << " requests in " << seconds << " s";
    EXPECT_LE(lines_containing(lines, "Dropping requests from 127.0.0.1:"), 10 * intervals);
}

TEST_F(Client_Flood_E2e, ABystandersRequestBehindAFloodIsHandledBeforeTheFloodsTail) {
    std::uint64_t player = 0;
    std::unique_ptr<Test_Client> flooder = logged_in("flooder", player);
    ASSERT_TRUE(flooder);
    Test_Client bystander;
    ASSERT_TRUE(bystander.connect(run.port.port()));

    // Names sent on a connection that holds a login: each answered ALREADY_AUTHENTICATED, within the burst.
    const std::int64_t flood = REQUEST_BURST - 50;
    const Bytes other_name = client_packet::login_request("someone_else");
    for (std::int64_t i = 0; i < flood; ++i)
        enet_peer_send(flooder->peer(), 0, enet_packet_create(other_name.data(), other_name.size(), ENET_PACKET_FLAG_RELIABLE));
    // Once the server has every one of them, the bystander asks for the flooder's name: ALREADY_LOGGED_IN.
    ASSERT_TRUE(flooder->wait_for_sends_acknowledged({}, 20s));
    const std::size_t before = bystander.count_of_type(client_wire::LOGIN_REPLY);
    ASSERT_TRUE(bystander.send(client_packet::login_request("flooder")));
    ASSERT_TRUE(bystander.wait_until([&] { return bystander.count_of_type(client_wire::LOGIN_REPLY) > before; }, [&] { flooder->service_once(); }, 20s));
    ASSERT_TRUE(flooder->wait_until([&] { return flooder->count_of_type(client_wire::LOGIN_REPLY) >= static_cast<std::size_t>(flood) + 1; },
                                    [&] { bystander.service_once(); }, 30s));

    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);
    // The order in which the server answered.
    std::int64_t flood_before = 0;
    std::int64_t flood_after = 0;
    bool bystander_answered = false;
    for (const std::string& line : run.log_lines()) {
        if (line.find("Sending login reply: result=ALREADY_LOGGED_IN") != std::string::npos) bystander_answered = true;
        if (line.find("Sending login reply: result=ALREADY_AUTHENTICATED") != std::string::npos) (bystander_answered ? flood_after : flood_before) += 1;
    }
    ASSERT_TRUE(bystander_answered);
    RecordProperty("flood_answered_before_the_bystander", std::to_string(flood_before));
    EXPECT_EQ(flood, flood_before + flood_after);
    EXPECT_GE(flood_before, REQUESTS_PER_FRAME) << "the flood's first frame came before the bystander's request";
    EXPECT_GT(flood_after, 0) << "the bystander's request waited behind the whole flood";
}

}  // namespace
