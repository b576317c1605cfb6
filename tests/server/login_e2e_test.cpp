// Logging in to the real server: accounts on a fresh database, the messages of a full login in their
// order, the refusals, the logout and a restart. Absence of a message is shown by a later reply in order.

#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Login_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Sends the request and waits for its reply, the `nth` reply this client has had (from 1).
    static Login_Reply log_in(Test_Client& client, std::string_view name, std::size_t nth) {
        EXPECT_TRUE(client.send(client_packet::login_request(name)));
        EXPECT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY, nth));
        std::vector<Received_Packet> replies = client.of_type(client_wire::LOGIN_REPLY);
        if (replies.size() < nth) return {};
        return read_login_reply(replies[nth - 1]).value_or(Login_Reply{});
    }
    static std::size_t position_of(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                                            return line.find(text) != std::string::npos;
                                        }) - lines.begin());
    }
    static std::size_t count_containing(const std::string& text, const std::string& part) { return count_of(text, part); }
    // The types of the packets, replication messages as 4 followed by their object type.
    static std::vector<int> kinds(const std::vector<Received_Packet>& packets) {
        std::vector<int> seen;
        for (const Received_Packet& packet : packets) {
            if (packet.type() == client_wire::REPLICATION && packet.bytes.size() >= 3) seen.push_back(400 + packet.bytes[2]);
            else if (packet.type() == client_wire::RPC_EVENT && packet.bytes.size() >= 3) seen.push_back(1000 + packet.bytes[1]);
            else seen.push_back(packet.type());
        }
        return seen;
    }

    Server_Run run;
};

constexpr int UPSERT_PLAYER = 407;
constexpr int CAMERA_POSITION_SNAPSHOT = 1003;
constexpr int CHUNK_READY = 1004;
constexpr int PLAYER_CONTRACT_SNAPSHOT = 1008;
constexpr int WORLD_CLOCK_SNAPSHOT = 1015;
constexpr int PLAYER_LOGIN = 1010;
constexpr int PLAYER_LOGOUT = 1011;

TEST_F(Login_E2e, AccountsLoginsRefusalsLogoutAndRestart) {
    Test_Client first;
    ASSERT_TRUE(first.connect(run.port.port()));
    Login_Reply ok = log_in(first, "ada", 1);
    ASSERT_EQ(client_wire::LOGIN_OK, ok.result);
    EXPECT_EQ(2u, ok.player_id);
    EXPECT_EQ(18u, first.of_type(client_wire::LOGIN_REPLY)[0].bytes.size());
    // Every player (the two seeded accounts and the new one) and the player's contracts before the reply;
    // the announcement after it.
    ASSERT_TRUE(first.wait_for_type(client_wire::RPC_EVENT, 3));
    std::vector<int> order = kinds(first.packets());
    order.resize(7);
    EXPECT_THAT(order, testing::ElementsAre(UPSERT_PLAYER, UPSERT_PLAYER, UPSERT_PLAYER, PLAYER_CONTRACT_SNAPSHOT,
                                            client_wire::LOGIN_REPLY, WORLD_CLOCK_SNAPSHOT, PLAYER_LOGIN));
    EXPECT_EQ(11u, first.packets()[3].bytes.size()) << "no contracts";
    // The camera looks at the centre of the new home chunk, (20, 0) for the first claim.
    EXPECT_EQ(20992.0f, ok.camera_x);
    EXPECT_EQ(512.0f, ok.camera_y);
    // Then the home chunk's snapshot with its CHUNK_READY, owned by the player, and one camera move to the
    // starter Fobble's tile.
    auto seen = [&](int kind) {
        const std::vector<int> all = kinds(first.packets());
        return std::count(all.begin(), all.end(), kind);
    };
    ASSERT_TRUE(first.wait_until([&] { return seen(CHUNK_READY) >= 1 && seen(CAMERA_POSITION_SNAPSHOT) >= 1; }, {}, 60s));
    bool home_ready = false;
    for (const Received_Packet& packet : first.packets()) {
        std::optional<Rpc_Event> event = read_rpc_event(packet);
        if (!event || event->id != 4) continue;
        Wire_Reader ready(event->arguments);
        const std::int64_t x = ready.s64();
        const std::int64_t y = ready.s64();
        ready.u64();
        const std::uint64_t owner = ready.u64();
        if (x == 20 && y == 0) home_ready = owner == 2;
    }
    EXPECT_TRUE(home_ready);
    EXPECT_EQ(1, seen(CAMERA_POSITION_SNAPSHOT));
    EXPECT_EQ("t", run.database.query_value("SELECT starting_bundle_issued FROM users WHERE id = 2"));
    EXPECT_EQ("t", run.database.query_value("SELECT camera_position_set FROM users WHERE id = 2"));
    EXPECT_EQ("ada", run.database.query_value("SELECT username FROM users WHERE id = 2"));

    // The same request on that peer: only the reply; another name: refused, and its account exists.
    first.clear_packets();
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(first, "ada", 1).result);
    ASSERT_EQ(client_wire::LOGIN_ALREADY_AUTHENTICATED, log_in(first, "bob", 2).result);
    EXPECT_THAT(first.of_type(client_wire::LOGIN_REPLY)[1].bytes, testing::ElementsAre(3, 4));
    {
        const std::vector<int> after = kinds(first.packets());
        EXPECT_EQ(0, std::count(after.begin(), after.end(), UPSERT_PLAYER));
        EXPECT_EQ(0, std::count(after.begin(), after.end(), PLAYER_LOGIN));
        EXPECT_EQ(1, std::count(after.begin(), after.end(), WORLD_CLOCK_SNAPSHOT));
    }
    EXPECT_EQ("bob", run.database.query_value("SELECT username FROM users WHERE id = 3"));

    // The first name from a second client.
    Test_Client second;
    ASSERT_TRUE(second.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_ALREADY_LOGGED_IN, log_in(second, "ada", 1).result);
    EXPECT_THAT(second.of_type(client_wire::LOGIN_REPLY)[0].bytes, testing::ElementsAre(3, 3));

    // A third client logged in sees the first one leave; the second then logs in in full.
    Test_Client watcher;
    ASSERT_TRUE(watcher.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(watcher, "watcher", 1).result);
    ASSERT_TRUE(first.disconnect());
    ASSERT_TRUE(run.process->wait_for_output("[Info] ada disconnected.", 20s)) << run.process->out();
    ASSERT_TRUE(watcher.wait_until([&] {
        const std::vector<int> seen = kinds(watcher.packets());
        return std::find(seen.begin(), seen.end(), PLAYER_LOGOUT) != seen.end();
    }));
    std::optional<Rpc_Event> logout;
    for (const Received_Packet& packet : watcher.packets()) {
        std::optional<Rpc_Event> event = read_rpc_event(packet);
        if (event && event->id == 11) logout = event;
    }
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(2u, Wire_Reader(logout->arguments).u64());
    second.clear_packets();
    Login_Reply later = log_in(second, "ada", 1);
    ASSERT_EQ(client_wire::LOGIN_OK, later.result);
    const std::vector<int> full = kinds(second.packets());
    EXPECT_EQ(5, std::count(full.begin(), full.end(), UPSERT_PLAYER));

    Test_Client never;
    ASSERT_TRUE(never.connect(run.port.port()));
    ASSERT_TRUE(never.disconnect());
    ASSERT_TRUE(run.process->wait_for_output("player disconnected before logging in", 20s));
    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code) << result.err;

    std::vector<std::string> lines = run.log_lines();
    const std::size_t registered = position_of(lines, "[Info] [Network] Registered new player id=2 username='ada' colour=(1, 1, 1)");
    const std::size_t created = position_of(lines, "[Info] [Database] Created account 'ada' (id=2).");
    EXPECT_LT(registered, created);
    EXPECT_LT(created, lines.size());

    // After a restart the account is the same: same id, no new account.
    const std::vector<std::filesystem::path> before = run.log_files();
    run.process = std::make_unique<Server_Process>(run.root, run.options(run.port.port_text()));
    ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    Test_Client back;
    ASSERT_TRUE(back.connect(run.port.port()));
    Login_Reply again = log_in(back, "ada", 1);
    EXPECT_EQ(client_wire::LOGIN_OK, again.result);
    EXPECT_EQ(2u, again.player_id);
    Server_Run_Result restarted = run.stop();
    EXPECT_EQ(0, restarted.exit_code) << restarted.err;
    EXPECT_EQ(0u, count_containing(restarted.out, "Created account"));
    EXPECT_EQ(0u, count_containing(restarted.out, "Registered new player"));
    EXPECT_EQ(before.size() + 1, run.log_files().size());
}

}  // namespace
