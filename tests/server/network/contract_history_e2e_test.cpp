// Ended contracts against the real server binary with a world contract budget of 12: a pair of players of
// two addresses renews its contract again and again (each renewal supersedes the last), now and then
// breaks it and turns proposals down or withdraws them, far past the world's budget, and every proposal is
// answered. Each party keeps its newest 32 ended contracts, by when they ended (both parties share them all
// here, so a contract goes as soon as it is older than both parties' 32): the older ones are gone from the next login,
// from the rows and, after a kill -9, from what the server reads back, while the kept ones come back whole.
// The address's share still bounds the contracts in play one address proposed.

#include "tests/support/game_session.h"
#include "tests/support/player_waits.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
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

template <class Ids>
std::string joined(const Ids& ids) {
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
        run.extra_environment["FOBBLES_WORLD_CONTRACT_LIMIT"] = world_contract_limit;
        run.extra_environment["FOBBLES_ADDRESS_BUDGET_SHARE"] = address_budget_share;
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
    const char* world_contract_limit = "12";
    const char* address_budget_share = "17";  // two contracts in play per address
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

    // Each end came after the one before had been told: the oldest ended ones past 32, by when they ended
    // (a contract broken after a proposal made later was turned down is the newer), are gone.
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

namespace {

// Each party keeps its own newest 32 ended contracts, newest by when they ended, and a contract goes only
// once no party keeps it; told through the binary, case by case, all on one server: room for every
// proposal (the budgets are not what these cases are about). The test keeps what each player did, in
// order, and from it what each login must list: the contracts in play and the player's own newest 32
// ended, each in its last status. After every case the logins and the rows are checked, and again after a
// clean restart followed by a kill -9.
class Contract_Ends_E2e : public Contract_History_E2e {
protected:
    Contract_Ends_E2e() {
        world_contract_limit = "1000";
        address_budget_share = "100";
    }

    // A player of its own address (the accounts of one address share budgets this test does not try).
    Player_Client& player(const std::string& name) {
        auto found = by_name.find(name);
        if (found != by_name.end()) return *found->second;
        addresses.push_back("127.0.1." + std::to_string(by_name.size() + 1));
        owned.push_back(std::make_unique<Player_Client>(addresses.back().c_str()));
        Player_Client& made = *owned.back();
        by_name[name] = &made;
        names[&made] = name;
        players.push_back(&made);
        return made;
    }
    void online(const std::string& name) {
        Player_Client& who = player(name);
        if (!who.client || !who.client->connected()) {
            ASSERT_NO_FATAL_FAILURE(log_in_as(who, name));
        }
        ids_by_name[name] = who.id;
    }
    void offline(const std::string& name) {
        Player_Client& who = player(name);
        ASSERT_TRUE(who.client->disconnect(serve_others(who)));
        who.client.reset();
    }

    // What the test did, as the players were told it.
    std::uint64_t proposed(const std::string& by, const std::string& liege, const std::string& vassal) {
        const std::uint64_t id = propose(player(by), ids_by_name.at(liege), ids_by_name.at(vassal));
        EXPECT_NE(0u, id);
        status[id] = PENDING;
        parties[id] = {liege, vassal};
        return id;
    }
    void ends(const std::string& by, std::uint16_t rpc, std::uint64_t id, std::int64_t to) {
        ASSERT_TRUE(act(player(by), rpc, id, to)) << by << " ends " << id;
        status[id] = to;
        for (const std::string& party : parties.at(id)) ended_by[party].push_back(id);
    }
    void accepted(const std::string& by, std::uint64_t id) {
        ASSERT_TRUE(act(player(by), ACCEPT_PLAYER_CONTRACT_RPC, id, ACTIVE));
        status[id] = ACTIVE;
    }

    // The player's own newest ended contracts.
    std::set<std::uint64_t> kept_by(const std::string& name) const {
        std::set<std::uint64_t> kept;
        const auto found = ended_by.find(name);
        if (found == ended_by.end()) return kept;
        const std::vector<std::uint64_t>& order = found->second;
        for (std::size_t i = order.size() > ENDED_KEPT ? order.size() - ENDED_KEPT : 0; i < order.size(); ++i) kept.insert(order[i]);
        return kept;
    }
    // id:status of what the player's login must list, in id order.
    std::string expected_listing(const std::string& name) const {
        std::set<std::uint64_t> listed = kept_by(name);
        for (const auto& [id, two] : parties)
            if (!ended(status.at(id)) && (two[0] == name || two[1] == name)) listed.insert(id);
        std::vector<std::string> items;
        for (std::uint64_t id : listed) items.push_back(std::to_string(id) + ":" + std::to_string(status.at(id)));
        return joined_text(items);
    }
    // Every contract some party keeps or that is in play.
    std::string expected_rows() const {
        std::set<std::uint64_t> rows;
        for (const auto& [id, two] : parties) {
            if (!ended(status.at(id)) || kept_by(two[0]).contains(id) || kept_by(two[1]).contains(id)) rows.insert(id);
        }
        return joined(rows);
    }
    static std::string joined_text(const std::vector<std::string>& items) {
        std::string text;
        for (const std::string& item : items) text += (text.empty() ? "" : ",") + item;
        return text;
    }
    static std::string listing(const Test_Client& client) {
        std::vector<std::string> items;
        for (const auto& [id, contract] : told(client)) items.push_back(std::to_string(id) + ":" + std::to_string(contract.status));
        return joined_text(items);
    }

    // Each named player logs in anew and is listed what it must be; the rows hold what some party keeps.
    void check_logins_and_rows(const std::vector<std::string>& names_to_check) {
        for (const std::string& name : names_to_check) {
            SCOPED_TRACE(name);
            Player_Client& who = player(name);
            if (who.client && who.client->connected()) {
                ASSERT_NO_FATAL_FAILURE(offline(name));
            }
            ASSERT_NO_FATAL_FAILURE(log_in_as(who, name));
            EXPECT_EQ(expected_listing(name), listing(*who.client));
            ASSERT_NO_FATAL_FAILURE(offline(name));
        }
        const std::string rows = expected_rows();
        // The deletes go with the frames of the ends that forgot them: wait until they are stored.
        const auto deadline = std::chrono::steady_clock::now() + 20s;
        while (stored_ids() != rows && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(20ms);
        EXPECT_EQ(rows, stored_ids());
    }

    std::vector<std::unique_ptr<Player_Client>> owned;
    std::deque<std::string> addresses;  // the clients keep pointers to them
    std::map<std::string, Player_Client*> by_name;
    std::map<const Player_Client*, std::string> names;
    std::map<std::string, std::uint64_t> ids_by_name;
    std::map<std::uint64_t, std::int64_t> status;
    std::map<std::uint64_t, std::array<std::string, 2>> parties;
    std::map<std::string, std::vector<std::uint64_t>> ended_by;
};

TEST_F(Contract_Ends_E2e, EachPartyKeepsItsNewestEndsAndAContractGoesOnlyWhenNoPartyKeepsIt) {
    std::uint64_t highest_forgotten = 0;
    struct Case {
        const char* name;
        std::vector<std::string> players;
        std::function<void()> play;
    };
    const Case cases[] = {
        // L breaks while V is away, then ends 33 more with W: V still keeps the break, and is told it.
        {"the offline party finds the end at its next login", {"l", "v", "w"},
         [&] {
             const std::uint64_t c = proposed("l", "l", "v");
             accepted("v", c);
             ASSERT_NO_FATAL_FAILURE(offline("v"));
             ends("l", BREAK_PLAYER_CONTRACT_RPC, c, BROKEN);
             for (std::size_t i = 0; i <= ENDED_KEPT; ++i)
                 ends("l", REJECT_PLAYER_CONTRACT_RPC, proposed("l", "l", "w"), REJECTED);
             ASSERT_NO_FATAL_FAILURE(online("v"));
             EXPECT_EQ(std::to_string(c) + ":" + std::to_string(BROKEN), listing(*player("v").client));
         }},
        // N and M's long-standing contract is broken after X turned down 32 of M's proposals, then one more:
        // the oldest end goes, not the lowest id.
        {"the contract ended second-to-last stays after 32 older ends", {"m", "n", "x"},
         [&] {
             const std::uint64_t k = proposed("m", "m", "n");
             accepted("n", k);
             for (std::size_t i = 0; i < ENDED_KEPT; ++i)
                 ends("x", REJECT_PLAYER_CONTRACT_RPC, proposed("m", "m", "x"), REJECTED);
             ends("n", BREAK_PLAYER_CONTRACT_RPC, k, BROKEN);
             ends("x", REJECT_PLAYER_CONTRACT_RPC, proposed("m", "m", "x"), REJECTED);
             EXPECT_TRUE(kept_by("m").contains(k));
         }},
        // P and Q each have 32 proposals out to others, then P proposes to Q (the highest id of the world)
        // and withdraws it before withdrawing the 64 others: the highest id is past both bounds and goes.
        {"the contract with the highest id forgotten", {"p", "q", "o0", "o1", "o2", "o3", "o4", "o5", "o6", "o7", "o8", "o9",
                                                         "o10", "o11", "o12", "o13", "o14", "o15"},
         [&] {
             std::vector<std::pair<std::string, std::uint64_t>> out;
             for (const std::string who : {"p", "q"}) {
                 for (int other = 0; other < 16; ++other) {
                     const std::string o = "o" + std::to_string(other);
                     out.emplace_back(who, proposed(who, who, o));
                     out.emplace_back(who, proposed(who, o, who));
                 }
             }
             highest_forgotten = proposed("p", "p", "q");
             ends("p", REJECT_PLAYER_CONTRACT_RPC, highest_forgotten, REJECTED);
             for (const auto& [who, id] : out) ends(who, REJECT_PLAYER_CONTRACT_RPC, id, REJECTED);
             EXPECT_FALSE(kept_by("p").contains(highest_forgotten));
             EXPECT_FALSE(kept_by("q").contains(highest_forgotten));
         }},
    };
    std::vector<std::string> everyone;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        for (const std::string& name : c.players) ASSERT_NO_FATAL_FAILURE(online(name));
        everyone.insert(everyone.end(), c.players.begin(), c.players.end());
        c.play();
        if (HasFatalFailure()) return;
        ASSERT_NO_FATAL_FAILURE(check_logins_and_rows(c.players));
    }
    ASSERT_EQ(newest, highest_forgotten) << "the forgotten one is the highest id made";
    ASSERT_NE(std::string::npos, ("," + stored_ids() + ",").find("," + std::to_string(highest_forgotten - 1) + ","));
    EXPECT_EQ(std::string::npos, ("," + stored_ids() + ",").find("," + std::to_string(highest_forgotten) + ","));

    // A clean restart, then a kill -9: the logins and the rows still agree with what the players were told.
    for (Player_Client* who : players) who->client.reset();
    ASSERT_EQ(0, run.stop().exit_code);
    run.respawn();
    ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    run.stop(SIGKILL);
    run.respawn();
    ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    ASSERT_NO_FATAL_FAILURE(check_logins_and_rows(everyone));

    // No id handed out twice: the next proposal's id is above every id ever made, the forgotten highest
    // one's too, though no row holds it any more.
    ASSERT_NO_FATAL_FAILURE(online("p"));
    ASSERT_NO_FATAL_FAILURE(online("q"));
    newest = 0;
    const std::uint64_t fresh = proposed("q", "q", "p");
    EXPECT_EQ(highest_forgotten + 1, fresh);
}

}  // namespace
