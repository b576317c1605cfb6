// The world's budgets and each address's share of them, against the real server binary with small
// settings (shares of half the budgets): two accounts of one address (127.0.0.1) meet their address's share
// of stockpiles, Fobbles, tasks and contracts together, each refusal with its line, while an account of
// another address (127.0.0.2) still makes what it asks, until the world itself is full and it is refused
// too, with the world's line. A new account of an address whose share of Fobbles is full is not made.

#include "tests/support/game_session.h"
#include "tests/support/player_waits.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t PROPOSE_PLAYER_CONTRACT_RPC = 19;
constexpr std::uint16_t SPAWN_FOBBLE_RPC = 29;

std::set<std::uint64_t> contracts_told(const Test_Client& client) {
    std::set<std::uint64_t> ids;
    for (const Received_Packet& packet : client.packets())
        if (const std::optional<std::vector<Wire_Contract>> contracts = read_contract_event(packet))
            for (const Wire_Contract& contract : *contracts) ids.insert(contract.id);
    return ids;
}

Bytes proposal(std::uint64_t liege, std::uint64_t vassal) {
    return client_packet::rpc(PROPOSE_PLAYER_CONTRACT_RPC, Wire_Writer().u64(liege).u64(vassal).s64(0).u64(0).bytes());
}

// A player logged in whose start (its first Fobble) is done.
struct Player_Client {
    explicit Player_Client(const char* address) : client(address) {}
    Test_Client client;
    std::uint64_t id = 0;
    Wire_Tile corner{};  // the home chunk's first tile
    Wire_Tile start{};   // where its first Fobble stands (land)
};

class World_Budgets_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        run.extra_environment["FOBBLES_WORLD_STOCKPILE_LIMIT"] = "6";
        run.extra_environment["FOBBLES_ADDRESS_STOCKPILE_LIMIT"] = "3";
        run.extra_environment["FOBBLES_WORLD_CREATURE_LIMIT"] = "8";
        run.extra_environment["FOBBLES_WORLD_TASK_LIMIT"] = "24";
        run.extra_environment["FOBBLES_WORLD_CONTRACT_LIMIT"] = "4";
        run.extra_environment["FOBBLES_ADDRESS_BUDGET_SHARE"] = "50";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // The home is the chunk the start put the first Fobble in: ready, where the login reply's camera may not be.
    void log_in_and_start(Player_Client& player, const std::string& name) {
        ASSERT_TRUE(player.client.connect(run.port.port()));
        const std::optional<Started_Player> started = log_in_and_wait_for_start(player.client, name);
        ASSERT_TRUE(started) << name;
        player.id = started->id;
        player.corner = started->corner;
        player.start = started->start;
    }

    bool refused(std::uint64_t player, const std::string& why) {
        return run.log_shows("Refusing a command of player " + std::to_string(player) + ": " + why, 60s);
    }

    Server_Run run;
};

TEST_F(World_Budgets_E2e, AnAddressesAccountsMeetItsShareWhileAnotherAddressMakesWhatItAsksUntilTheWorldIsFull) {
    Player_Client one("127.0.0.1"), two("127.0.0.1"), neighbour("127.0.0.2");
    ASSERT_NO_FATAL_FAILURE(log_in_and_start(one, "hoard_one"));
    ASSERT_NO_FATAL_FAILURE(log_in_and_start(two, "hoard_two"));
    ASSERT_NO_FATAL_FAILURE(log_in_and_start(neighbour, "neighbour"));
    auto serve_all = [&] {
        one.client.service_once();
        two.client.service_once();
        neighbour.client.service_once();
    };
    auto send = [&](Player_Client& player, const Bytes& packet) { ASSERT_TRUE(player.client.send(packet)); };
    auto stockpile = [](Wire_Tile corner, int n) {
        const Wire_Tile start{corner.x + 2 * n, corner.y + 1};
        return client_packet::rpc(request_id::SPAWN_STOCKPILE, area_request(start, {start.x + 1, start.y + 1}));
    };

    // Stockpiles: a share of three for the two accounts of 127.0.0.1 (a number of its own), the world's six.
    for (int n = 0; n < 4; ++n) send(one, stockpile(one.corner, n));
    ASSERT_TRUE(handled_so_far(one.client, serve_all));
    send(two, stockpile(two.corner, 0));
    ASSERT_TRUE(handled_so_far(two.client, serve_all));
    EXPECT_TRUE(refused(one.id, "the accounts created from 127.0.0.1 hold 3 stockpiles"));
    EXPECT_TRUE(refused(two.id, "the accounts created from 127.0.0.1 hold 3 stockpiles"));
    for (int n = 0; n < 3; ++n) send(neighbour, stockpile(neighbour.corner, n));
    ASSERT_TRUE(handled_so_far(neighbour.client, serve_all));
    EXPECT_TRUE(neighbour.client.wait_until([&] { return stockpiles_told(neighbour.client).size() == 6; }, serve_all, 60s))
        << stockpiles_told(neighbour.client).size() << " stockpiles told";
    EXPECT_FALSE(run.log_shows("Refusing a command of player " + std::to_string(neighbour.id), 0ms));
    send(neighbour, stockpile(neighbour.corner, 3));
    ASSERT_TRUE(handled_so_far(neighbour.client, serve_all));
    EXPECT_TRUE(refused(neighbour.id, "the world holds 6 stockpiles, its budget (FOBBLES_WORLD_STOCKPILE_LIMIT)"));
    EXPECT_EQ(stockpiles_told(neighbour.client).size(), 6u);

    // Fobbles: the three first Fobbles are counted (two of them the address's), so 127.0.0.1 may ask for
    // two more of its share of four, and the neighbour for three more, when the world's eight are full.
    const auto fobble = [](const Player_Client& player) { return client_packet::rpc(SPAWN_FOBBLE_RPC, tile_request(player.start)); };
    for (int n = 0; n < 3; ++n) send(one, fobble(one));
    ASSERT_TRUE(handled_so_far(one.client, serve_all));
    EXPECT_TRUE(refused(one.id, "the accounts created from 127.0.0.1 hold 4 Fobbles"));
    for (int n = 0; n < 3; ++n) send(neighbour, fobble(neighbour));
    ASSERT_TRUE(handled_so_far(neighbour.client, serve_all));
    EXPECT_FALSE(run.log_shows("Refusing a command of player " + std::to_string(neighbour.id) + ": the world holds 8 Fobbles", 0ms));
    send(neighbour, fobble(neighbour));
    ASSERT_TRUE(handled_so_far(neighbour.client, serve_all));
    EXPECT_TRUE(refused(neighbour.id, "the world holds 8 Fobbles, its budget (FOBBLES_WORLD_CREATURE_LIMIT)"));
    // The address's share of Fobbles holds its new accounts back too: each would bring a Fobble.
    Test_Client third("127.0.0.1");
    ASSERT_TRUE(third.connect(run.port.port()));
    EXPECT_NE(client_wire::LOGIN_OK, log_in(third, "hoard_three").result);
    EXPECT_TRUE(run.log_shows("Login: not creating account 'hoard_three' for 127.0.0.1:"));

    // Tasks: a whole chunk sown by each address; the share (12) stops the first, the world (24) the second.
    const auto sow_home = [](Wire_Tile corner) {
        return client_packet::rpc(request_id::SPAWN_WHEATS, area_request(corner, {corner.x + 31, corner.y + 31}));
    };
    send(one, sow_home(one.corner));
    ASSERT_TRUE(handled_so_far(one.client, serve_all));
    EXPECT_TRUE(refused(one.id, "the accounts created from 127.0.0.1 hold 12 tasks"));
    send(neighbour, sow_home(neighbour.corner));
    ASSERT_TRUE(handled_so_far(neighbour.client, serve_all));
    EXPECT_TRUE(refused(neighbour.id, "the world holds 24 tasks, its budget (FOBBLES_WORLD_TASK_LIMIT)"));

    // Contracts: two for the address's proposals, four in the world.
    send(one, proposal(one.id, neighbour.id));
    send(one, proposal(one.id, two.id));
    ASSERT_TRUE(handled_so_far(one.client, serve_all));
    send(two, proposal(two.id, neighbour.id));
    ASSERT_TRUE(handled_so_far(two.client, serve_all));
    EXPECT_TRUE(refused(two.id, "the accounts created from 127.0.0.1 hold 2 contracts"));
    send(neighbour, proposal(neighbour.id, one.id));
    send(neighbour, proposal(neighbour.id, two.id));
    ASSERT_TRUE(handled_so_far(neighbour.client, serve_all));
    EXPECT_TRUE(neighbour.client.wait_until([&] { return contracts_told(neighbour.client).size() == 3; }, serve_all, 60s))
        << contracts_told(neighbour.client).size() << " contracts told to the neighbour";
    EXPECT_TRUE(two.client.wait_until([&] { return contracts_told(two.client).size() == 2; }, serve_all, 60s));
    // The world's four are full: the neighbour's own next proposal is refused.
    send(neighbour, proposal(two.id, neighbour.id));
    ASSERT_TRUE(handled_so_far(neighbour.client, serve_all));
    EXPECT_TRUE(refused(neighbour.id, "the world holds 4 contracts, its budget (FOBBLES_WORLD_CONTRACT_LIMIT)"));
}

}  // namespace
