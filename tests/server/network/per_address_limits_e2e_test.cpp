// What the players of one address may make the server keep, against the real server binary: contract
// proposals at a rate per address, however the proposals end; chunks created by the subscriptions of all
// the accounts of one address together; the connections one address holds. A client from a second
// loopback address (127.0.0.2) stands for everyone else and is served as before.

#include "game/server_config/server_config.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t GET_ECONOMY_SNAPSHOT_RPC = 15;
constexpr std::uint16_t PROPOSE_PLAYER_CONTRACT_RPC = 19;
constexpr std::uint16_t REJECT_PLAYER_CONTRACT_RPC = 21;
constexpr std::uint16_t ECONOMY_SNAPSHOT_EVENT = 5;
constexpr std::int64_t PENDING = 1;
constexpr std::int64_t REJECTED = 3;
constexpr std::int64_t ADDRESS_CHUNKS = 12;
// The disconnect data of a connect refused because its address holds its share of the connections.
constexpr std::uint32_t ADDRESS_SHARE_DISCONNECT_DATA = 1094992978;

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The request of a proposal of `liege` over `vassal` with sixteen terms of full texts: the most one proposal keeps.
Bytes proposal(std::uint64_t liege, std::uint64_t vassal) {
    Wire_Writer w;
    w.u64(liege).u64(vassal).s64(16);
    for (int i = 0; i < 16; ++i) {
        Bytes term(288, 0);
        const std::int64_t kind = 6, length = 256;
        std::memcpy(term.data(), &kind, 8);
        std::memcpy(term.data() + 24, &length, 8);
        std::fill(term.begin() + 32, term.end(), static_cast<std::uint8_t>('a' + i));
        w.raw(term);
    }
    w.u64(0);
    return client_packet::rpc(PROPOSE_PLAYER_CONTRACT_RPC, w.bytes());
}

// Every contract state the client was told of by upserts, in order.
std::vector<Wire_Contract> contract_upserts(const Test_Client& client) {
    std::vector<Wire_Contract> seen;
    for (const Received_Packet& packet : client.packets()) {
        const std::optional<Rpc_Event> event = read_rpc_event(packet);
        if (!event || event->id == world_state_wire::PLAYER_CONTRACT_SNAPSHOT_EVENT) continue;
        if (const std::optional<std::vector<Wire_Contract>> contracts = read_contract_event(packet))
            seen.insert(seen.end(), contracts->begin(), contracts->end());
    }
    return seen;
}

bool has_event(const Test_Client& client, std::uint16_t id, std::size_t from) {
    for (std::size_t i = from; i < client.packets().size(); ++i) {
        const std::optional<Rpc_Event> event = read_rpc_event(client.packets()[i]);
        if (event && event->id == id) return true;
    }
    return false;
}

// Asks for the economy snapshot and waits for it: every request the client sent before has been handled
// (a connection's requests are handled in order), and the answer shows the client is served.
bool handled_so_far(Test_Client& client, const Test_Client::Step& step = {}) {
    const std::size_t from = client.packets().size();
    return client.send(client_packet::rpc(GET_ECONOMY_SNAPSHOT_RPC)) &&
           client.wait_until([&] { return has_event(client, ECONOMY_SNAPSHOT_EVENT, from); }, step, 30s);
}

class Per_Address_Limits_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        run.extra_environment["FOBBLES_ADDRESS_CHUNK_CREATION_LIMIT"] = std::to_string(ADDRESS_CHUNKS);
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    Server_Run run;
};

// One client sends twice the minute's proposals at once: those within the rate reach the host (which keeps
// the first and refuses the duplicates), the rest are refused with one line. Withdrawing the kept one gives
// nothing back: the next proposal is refused too, while a player from another address proposes, and is
// answered, as before.
TEST_F(Per_Address_Limits_E2e, ProposalsPastTheAddressRateAreRefusedWithoutTouchingAnotherAddress) {
    Test_Client proposer;
    ASSERT_TRUE(proposer.connect(run.port.port()));
    const Login_Reply proposer_login = log_in(proposer, "proposer");
    ASSERT_EQ(client_wire::LOGIN_OK, proposer_login.result);
    Test_Client other("127.0.0.2");
    ASSERT_TRUE(other.connect(run.port.port()));
    const Login_Reply other_login = log_in(other, "other");
    ASSERT_EQ(client_wire::LOGIN_OK, other_login.result);
    const std::uint64_t a = proposer_login.player_id;
    const std::uint64_t b = other_login.player_id;
    auto serve_other = [&] { other.service_once(); };

    const Bytes request = proposal(a, b);
    for (std::int64_t i = 0; i < 2 * DEFAULT_CONTRACT_PROPOSALS_PER_MINUTE; ++i)
        enet_peer_send(proposer.peer(), 0, enet_packet_create(request.data(), request.size(), ENET_PACKET_FLAG_RELIABLE));
    ASSERT_TRUE(handled_so_far(proposer, serve_other));
    ASSERT_TRUE(run.log_shows(sprint("Rejected player contract proposal actor=% liege=% vassal=% supersedes=0: % proposals from 127.0.0.1:",
                                     a, a, b, DEFAULT_CONTRACT_PROPOSALS_PER_MINUTE)));

    // The one the host kept, withdrawn: the pair is free again, the address's rate is not.
    std::uint64_t kept = 0;
    ASSERT_TRUE(proposer.wait_until(
        [&] {
            for (const Wire_Contract& c : contract_upserts(proposer))
                if (c.proposed_by == a && c.status == PENDING) kept = c.id;
            return kept != 0;
        },
        serve_other, 30s));
    ASSERT_TRUE(proposer.send(client_packet::rpc(REJECT_PLAYER_CONTRACT_RPC, Wire_Writer().u64(kept).bytes())));
    ASSERT_TRUE(proposer.wait_until(
        [&] {
            const std::vector<Wire_Contract> seen = contract_upserts(proposer);
            return std::any_of(seen.begin(), seen.end(), [&](const Wire_Contract& c) { return c.id == kept && c.status == REJECTED; });
        },
        serve_other, 30s));
    ASSERT_TRUE(proposer.send(request));
    ASSERT_TRUE(handled_so_far(proposer, serve_other));

    // The other address proposes after that refusal was handled: its contract reaches both parties, and
    // a proposal of the first address made meanwhile would have reached them no later.
    ASSERT_TRUE(handled_so_far(other, [&] { proposer.service_once(); }));
    ASSERT_TRUE(other.send(proposal(b, a)));
    std::uint64_t answered = 0;
    ASSERT_TRUE(proposer.wait_until(
        [&] {
            for (const Wire_Contract& c : contract_upserts(proposer))
                if (c.proposed_by == b && c.status == PENDING) answered = c.id;
            return answered != 0;
        },
        serve_other, 30s));
    ASSERT_TRUE(other.wait_until(
        [&] {
            const std::vector<Wire_Contract> seen = contract_upserts(other);
            return std::any_of(seen.begin(), seen.end(), [&](const Wire_Contract& c) { return c.id == answered; });
        },
        [&] { proposer.service_once(); }, 30s));
    std::set<std::uint64_t> proposed_by_a;
    for (const Wire_Contract& c : contract_upserts(proposer))
        if (c.proposed_by == a) proposed_by_a.insert(c.id);
    EXPECT_EQ(std::set<std::uint64_t>{kept}, proposed_by_a) << "one proposal of the first address reached the host's table";

    EXPECT_EQ(0, run.stop().exit_code);
    const std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(1u, lines_containing(lines, "proposals from 127.0.0.1:")) << "one line per window and address";
    EXPECT_EQ(0u, lines_containing(lines, "proposals from 127.0.0.2:"));
}

// Four accounts of one address subscribe ten new chunks each: together they create the address's budget
// and no more, and a refusal line says why. A player from another address still creates its chunks.
TEST_F(Per_Address_Limits_E2e, TheAccountsOfOneAddressShareOneChunkBudget) {
    std::vector<std::unique_ptr<Test_Client>> accounts;
    std::set<std::pair<std::int64_t, std::int64_t>> asked;
    for (int n = 0; n < 4; ++n) {
        accounts.push_back(std::make_unique<Test_Client>());
        ASSERT_TRUE(accounts.back()->connect(run.port.port()));
        ASSERT_EQ(client_wire::LOGIN_OK, log_in(*accounts.back(), "account" + std::to_string(n)).result);
    }
    auto serve_all = [&] {
        for (auto& client : accounts) client->service_once();
    };
    for (int n = 0; n < 4; ++n) {
        for (std::int64_t i = 0; i < 10; ++i) {
            const Wire_Chunk_Key key{-4000 - i, 4000 + n};
            asked.insert({key.x, key.y});
            ASSERT_TRUE(accounts[n]->send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, Wire_Writer().s64(key.x).s64(key.y).bytes())));
        }
    }
    for (auto& client : accounts) ASSERT_TRUE(handled_so_far(*client, serve_all));
    auto created = [&] {
        std::set<std::pair<std::int64_t, std::int64_t>> ready;
        for (auto& client : accounts)
            for (const Wire_Chunk_Key& key : ready_chunks(*client))
                if (asked.count({key.x, key.y})) ready.insert({key.x, key.y});
        return ready.size();
    };
    ASSERT_TRUE(accounts[0]->wait_until([&] { return created() >= static_cast<std::size_t>(ADDRESS_CHUNKS); }, serve_all, 90s))
        << created() << " of the asked chunks came up";

    // Subscribed after every refusal above was handled: its chunks come up after those the budget let in.
    Test_Client elsewhere("127.0.0.2");
    ASSERT_TRUE(elsewhere.connect(run.port.port(), serve_all));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(elsewhere, "elsewhere").result);
    ASSERT_TRUE(subscribe_and_wait(elsewhere, {{4000, -4000}, {4001, -4000}, {4002, -4000}}));
    serve_all();
    EXPECT_EQ(static_cast<std::size_t>(ADDRESS_CHUNKS), created());

    EXPECT_EQ(0, run.stop().exit_code);
    const std::vector<std::string> lines = run.log_lines();
    EXPECT_GE(lines_containing(lines, sprint("the subscriptions of its address's players created % chunks, the most one address may.",
                                             ADDRESS_CHUNKS)),
              1u);
    EXPECT_EQ(lines_containing(lines, "the most one address may."), lines_containing(lines, "Refusing subscription of player"))
        << "no other bound was met";
}

class Address_Connections_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        run.extra_environment["FOBBLES_ADDRESS_CONNECTION_LIMIT"] = "2";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    std::uint16_t port() { return run.port.port(); }

    Server_Run run;
};

// Two connections of one address, one logged in and one not, hold its share: a third is refused at its
// connect, before it could send anything, while a client of another address connects and logs in. Once
// the server closes the one without a login, the address connects and logs in again.
TEST_F(Address_Connections_E2e, AConnectPastTheAddressShareIsRefusedWhileAnotherAddressConnects) {
    Test_Client player;
    ASSERT_TRUE(player.connect(port()));
    ASSERT_EQ(client_wire::LOGIN_OK, player.log_in("holder").result);
    Test_Client idle;
    ASSERT_TRUE(idle.connect(port(), [&] { player.service_once(); }));
    auto serve_both = [&] {
        player.service_once();
        idle.service_once();
    };

    Test_Client refused;
    (void)refused.connect(port(), serve_both);
    ASSERT_TRUE(refused.wait_for_disconnect(serve_both));
    EXPECT_EQ(ADDRESS_SHARE_DISCONNECT_DATA, refused.disconnect_data());
    EXPECT_TRUE(refused.packets().empty());
    ASSERT_TRUE(run.log_shows(sprint("[Warning] [Network] Refusing the connection of 127.0.0.1:%: its address holds 2 connections, the "
                                     "most one address may.",
                                     refused.local_port())));

    Test_Client other("127.0.0.2");
    ASSERT_TRUE(other.connect(port(), serve_both));
    EXPECT_EQ(client_wire::LOGIN_OK, other.log_in("neighbour", serve_both).result);

    // The connection without a login goes at the end of its grace, and its slot is the address's again.
    auto serve_logged_in = [&] {
        player.service_once();
        other.service_once();
    };
    ASSERT_TRUE(idle.wait_for_disconnect(serve_logged_in, 30s));
    Test_Client again;
    ASSERT_TRUE(again.connect(port(), serve_logged_in));
    EXPECT_EQ(client_wire::LOGIN_OK, again.log_in("returner", serve_logged_in).result);
    EXPECT_FALSE(again.disconnected());

    EXPECT_EQ(0, run.stop().exit_code);
    const std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(1u, lines_containing(lines, "Refusing the connection of ")) << "one refused connect, the one line";
    EXPECT_EQ(0u, lines_containing(lines, "Refused connections past the address's share."));
}

}  // namespace
