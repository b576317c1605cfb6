// Ended contracts against the real server binary with a world contract budget of 12: a pair of players of
// two addresses renews its contract again and again (each renewal supersedes the last), now and then
// breaks it and turns proposals down or withdraws them, far past the world's budget, and every proposal is
// answered. Each party keeps its newest 32 ended contracts: the older ones are gone from the next login,
// from the rows and, after a kill -9, from what the server reads back, while the kept ones come back whole.
// The address's share still bounds the contracts in play one address proposed.

#include "tests/support/game_session.h"
#include "tests/support/player_waits.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t ACCEPT_PLAYER_CONTRACT_RPC = 1;
constexpr std::uint16_t BREAK_PLAYER_CONTRACT_RPC = 4;
constexpr std::uint16_t PROPOSE_PLAYER_CONTRACT_RPC = 19;
constexpr std::uint16_t REJECT_PLAYER_CONTRACT_RPC = 21;

constexpr std::int64_t PENDING = 1, ACTIVE = 2, REJECTED = 3, BROKEN = 4, SUPERSEDED = 6;
constexpr std::size_t ENDED_KEPT = 32;

bool ended(std::int64_t status) { return status == REJECTED || status == BROKEN || status == SUPERSEDED; }

// The contracts of the client's latest snapshot and every upsert after it, each as last told.
std::map<std::uint64_t, Wire_Contract> told(const Test_Client& client) {
    std::map<std::uint64_t, Wire_Contract> contracts;
    for (const Received_Packet& packet : client.packets()) {
        const std::optional<Rpc_Event> event = read_rpc_event(packet);
        const std::optional<std::vector<Wire_Contract>> read = read_contract_event(packet);
        if (!event || !read) continue;
        if (event->id == world_state_wire::PLAYER_CONTRACT_SNAPSHOT_EVENT) contracts.clear();
        for (const Wire_Contract& contract : *read) contracts[contract.id] = contract;
    }
    return contracts;
}

bool has_snapshot(const Test_Client& client) {
    for (const Received_Packet& packet : client.packets()) {
        const std::optional<Rpc_Event> event = read_rpc_event(packet);
        if (event && event->id == world_state_wire::PLAYER_CONTRACT_SNAPSHOT_EVENT) return true;
    }
    return false;
}

Bytes proposal(std::uint64_t liege, std::uint64_t vassal, std::uint64_t supersedes = 0) {
    return client_packet::rpc(PROPOSE_PLAYER_CONTRACT_RPC, Wire_Writer().u64(liege).u64(vassal).s64(0).u64(supersedes).bytes());
}

Bytes about(std::uint16_t rpc, std::uint64_t contract) { return client_packet::rpc(rpc, Wire_Writer().u64(contract).bytes()); }

std::string joined(const std::vector<std::uint64_t>& ids) {
    std::string text;
    for (std::uint64_t id : ids) text += (text.empty() ? "" : ",") + std::to_string(id);
    return text;
}

struct Player_Client {
    explicit Player_Client(const char* address) : address(address), client(std::make_unique<Test_Client>(address)) {}
    const char* address;
    std::unique_ptr<Test_Client> client;
    std::uint64_t id = 0;
};

class Contract_History_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        run.extra_environment["FOBBLES_WORLD_CONTRACT_LIMIT"] = "12";
        run.extra_environment["FOBBLES_ADDRESS_BUDGET_SHARE"] = "17";  // two contracts in play per address
        run.extra_environment["FOBBLES_CONTRACT_PROPOSAL_LIMIT"] = "100000";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    void log_in_as(Player_Client& player, const std::string& name) {
        player.client = std::make_unique<Test_Client>(player.address);
        ASSERT_TRUE(player.client->connect(run.port.port()));
        const Login_Reply login = log_in(*player.client, name);
        ASSERT_EQ(client_wire::LOGIN_OK, login.result);
        player.id = login.player_id;
        ASSERT_TRUE(player.client->wait_until([&] { return has_snapshot(*player.client); }));
    }

    // Waits until the client was told the contract in the status; the other clients are served meanwhile.
    bool told_status(Player_Client& player, std::uint64_t contract, std::int64_t status) {
        return player.client->wait_until(
            [&] {
                const std::map<std::uint64_t, Wire_Contract> contracts = told(*player.client);
                const auto found = contracts.find(contract);
                return found != contracts.end() && found->second.status == status;
            },
            serve_others(player), 30s);
    }

    // Sends the proposal and waits until the proposer is told the new PENDING contract: its id.
    std::uint64_t propose(Player_Client& proposer, std::uint64_t liege, std::uint64_t vassal, std::uint64_t supersedes = 0) {
        EXPECT_TRUE(proposer.client->send(proposal(liege, vassal, supersedes)));
        std::uint64_t made = 0;
        const bool answered = proposer.client->wait_until(
            [&] {
                for (const auto& [id, contract] : told(*proposer.client))
                    if (id > newest && contract.status == PENDING && contract.proposed_by == proposer.id) made = id;
                return made != 0;
            },
            serve_others(proposer), 30s);
        EXPECT_TRUE(answered) << "the proposal of " << liege << " over " << vassal << " was answered";
        newest = std::max(newest, made);
        return made;
    }

    bool act(Player_Client& actor, std::uint16_t rpc, std::uint64_t contract, std::int64_t status) {
        return actor.client->send(about(rpc, contract)) && told_status(actor, contract, status);
    }

    Test_Client::Step serve_others(const Player_Client& player) {
        return [this, &player] {
            for (Player_Client* other : players)
                if (other != &player && other->client) other->client->service_once();
        };
    }

    std::string stored_ids() const {
        return run.database.query_value("SELECT coalesce(string_agg(id::text, ',' ORDER BY id), '') FROM player_contracts");
    }

    Server_Run run;
    std::vector<Player_Client*> players;
    std::uint64_t newest = 0;
};

TEST_F(Contract_History_E2e, HonestRenewalsBreaksAndRejectionsPastTheBudgetAreAnsweredAndOnlyTheNewestEndedAreKept) {
    Player_Client liege("127.0.0.1"), vassal("127.0.0.2"), third("127.0.0.3");
    players = {&liege, &vassal, &third};
    ASSERT_NO_FATAL_FAILURE(log_in_as(liege, "liege"));
    ASSERT_NO_FATAL_FAILURE(log_in_as(vassal, "vassal"));
    ASSERT_NO_FATAL_FAILURE(log_in_as(third, "third"));
    const std::uint64_t l = liege.id, v = vassal.id;

    // 45 ends, each after the one before was told: renewals proposed by the vassal, breaks followed by a
    // fresh contract, proposals of the vassal over the liege turned down or withdrawn.
    std::uint64_t active = propose(liege, l, v);
    ASSERT_TRUE(act(vassal, ACCEPT_PLAYER_CONTRACT_RPC, active, ACTIVE));
    std::vector<std::uint64_t> ended_ids;
    for (int round = 0; round < 45; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        if (round % 5 == 0) {
            ASSERT_TRUE(act(vassal, BREAK_PLAYER_CONTRACT_RPC, active, BROKEN));
            ended_ids.push_back(active);
            active = propose(liege, l, v);
            ASSERT_TRUE(act(vassal, ACCEPT_PLAYER_CONTRACT_RPC, active, ACTIVE));
        } else if (round % 5 == 2 || round % 5 == 4) {
            const std::uint64_t turned = propose(liege, v, l);
            ASSERT_NE(0u, turned);
            // Turned down by the other party, or withdrawn by the proposer.
            ASSERT_TRUE(act(round % 5 == 2 ? vassal : liege, REJECT_PLAYER_CONTRACT_RPC, turned, REJECTED));
            ended_ids.push_back(turned);
        } else {
            const std::uint64_t renewal = propose(vassal, l, v, active);
            ASSERT_NE(0u, renewal);
            ASSERT_TRUE(act(liege, ACCEPT_PLAYER_CONTRACT_RPC, renewal, ACTIVE));
            ASSERT_TRUE(told_status(vassal, active, SUPERSEDED));
            ended_ids.push_back(active);
            active = renewal;
        }
    }
    EXPECT_FALSE(run.log_shows("Refusing a command of player", 0ms)) << "every proposal was answered";
    ASSERT_GT(newest, 12u) << "far past the world's budget";

    // Each end came after the one before had been told: the oldest ended ones past 32 are gone.
    std::sort(ended_ids.begin(), ended_ids.end());
    const std::vector<std::uint64_t> gone(ended_ids.begin(), ended_ids.end() - ENDED_KEPT);
    std::vector<std::uint64_t> kept(ended_ids.end() - ENDED_KEPT, ended_ids.end());
    kept.push_back(active);
    std::sort(kept.begin(), kept.end());
    ASSERT_EQ(13u, gone.size());

    // The rows: the delete of each forgotten contract went with the frame of the end that forgot it.
    EXPECT_TRUE(liege.client->wait_until([&] { return stored_ids() == joined(kept); }, serve_others(liege), 20s))
        << stored_ids() << " stored, " << joined(kept) << " kept";

    // The next login lists the kept ones only, for either party.
    auto listed = [](const Test_Client& client) {
        std::vector<std::uint64_t> ids;
        for (const auto& [id, contract] : told(client)) ids.push_back(id);
        return ids;
    };
    ASSERT_TRUE(liege.client->disconnect(serve_others(liege)));
    ASSERT_NO_FATAL_FAILURE(log_in_as(liege, "liege"));
    EXPECT_EQ(joined(kept), joined(listed(*liege.client)));
    const std::map<std::uint64_t, Wire_Contract> before_kill = told(*liege.client);

    // A kill -9 keeps what the clients were told: the same contracts, in the same states, come back.
    for (Player_Client* player : players) player->client.reset();
    run.stop(SIGKILL);
    run.respawn();
    ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    EXPECT_EQ(joined(kept), stored_ids());
    ASSERT_NO_FATAL_FAILURE(log_in_as(liege, "liege"));
    ASSERT_NO_FATAL_FAILURE(log_in_as(vassal, "vassal"));
    ASSERT_NO_FATAL_FAILURE(log_in_as(third, "third"));
    const std::map<std::uint64_t, Wire_Contract> read_back = told(*liege.client);
    EXPECT_EQ(joined(kept), joined(listed(*liege.client)));
    EXPECT_EQ(joined(kept), joined(listed(*vassal.client)));
    for (const auto& [id, contract] : before_kill) {
        const auto found = read_back.find(id);
        ASSERT_NE(read_back.end(), found) << id;
        EXPECT_EQ(contract.status, found->second.status) << id;
        EXPECT_EQ(contract.supersedes, found->second.supersedes) << id;
        EXPECT_EQ(contract.proposed_by, found->second.proposed_by) << id;
    }
    EXPECT_EQ(ACTIVE, read_back.at(active).status);
    for (std::uint64_t id : kept) {
        if (id != active && read_back.count(id)) {
            EXPECT_TRUE(ended(read_back.at(id).status)) << id;
        }
    }

    // The address's share (two in play) still bounds what the liege's address proposes, while the third
    // address is answered; the ended history counts for neither.
    const std::uint64_t t = third.id;
    ASSERT_NE(0u, propose(liege, l, t));
    ASSERT_NE(0u, propose(liege, t, l));
    ASSERT_TRUE(liege.client->send(proposal(v, l)));
    ASSERT_TRUE(handled_so_far(*liege.client, serve_others(liege)));
    EXPECT_TRUE(run.log_shows("Refusing a command of player " + std::to_string(l) + ": the accounts created from 127.0.0.1 hold 2 contracts"));
    EXPECT_NE(0u, propose(third, v, t));
}

}  // namespace
