// The contract snapshot a player gets at login over real ENet loopback: the player's contracts in play and
// the ended ones it keeps itself (its newest 32 by when they ended) while they fit one packet; past that the
// live ones and the newest closed ones, in table order, with one warning that names the player, and the
// packet is delivered (one the client host cannot send never arrives).

#include "game/player_contract/player_contract_table.h"
#include "targets/server/adapters/replication/initial_state.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace {

using enum CONTRACT_STATUS;

class LoginContractSnapshot : public testing::Test {
protected:
    void SetUp() override {
        reset_player_contracts();
        client_ = std::make_unique<Test_Client>();
        peer_ = server_->connect(*client_);
        ASSERT_NE(nullptr, peer_);
        server_->log_in(1, peer_);
    }
    void TearDown() override {
        reset_player_contracts();
        client_.reset();
        server_.reset();
    }

    static void insert(player_contract_id id, player_id liege, player_id vassal, CONTRACT_STATUS status,
                       player_contract_end_order end_order = 0) {
        PlayerContract contract{};
        contract.id = id;
        contract.liege_id = liege;
        contract.vassal_id = vassal;
        contract.proposed_by = liege;
        contract.status = status;
        contract.term_count = 1;
        player_contract_set_term_text(&contract.terms[0], "tithe " + std::to_string(id));
        ASSERT_NE(nullptr, insert_player_contract(contract, end_order));
    }

    // The ids of the one snapshot the client got.
    std::vector<u64> received_snapshot() {
        server_->send_marker(peer_);
        EXPECT_TRUE(server_->wait_for_marker(*client_));
        std::vector<u64> ids;
        int snapshots = 0;
        for (const Received_Packet& packet : Loopback_Server::before_marker(*client_)) {
            std::optional<std::vector<Wire_Contract>> contracts = read_contract_event(packet);
            if (!contracts) continue;
            snapshots += 1;
            for (const Wire_Contract& contract : *contracts) ids.push_back(contract.id);
        }
        EXPECT_EQ(1, snapshots);
        client_->clear_packets();
        return ids;
    }

    std::unique_ptr<Loopback_Server> server_ = std::make_unique<Loopback_Server>();
    std::unique_ptr<Test_Client> client_;
    ENetPeer* peer_ = nullptr;
};

TEST_F(LoginContractSnapshot, AllOfAPlayersContractsWhileTheyFitAndNoneOfOthers) {
    insert(1, 1, 2, REJECTED);
    insert(2, 2, 3, ACTIVE);
    insert(3, 3, 1, BROKEN);
    insert(4, 1, 3, PENDING);
    Log_Capture capture;
    send_init_player_contracts(peer_, 1);
    EXPECT_THAT(received_snapshot(), testing::ElementsAre(1u, 3u, 4u));
    EXPECT_THAT(capture.lines(), testing::IsEmpty());

    send_init_player_contracts(peer_, 9);
    EXPECT_THAT(received_snapshot(), testing::IsEmpty()) << "a player without contracts gets an empty snapshot";
}

// 40 ended contracts of player 1 and 2 whose ends came in the reverse order of their ids: the player keeps
// ids 1 to 32. Every contract in play is listed, so only a player with nearly a packet's worth of them in
// play passes one packet.
TEST_F(LoginContractSnapshot, ThePlayersOwnNewestEndedAndPastOnePacketTheLiveAndNewestClosedInTableOrder) {
    for (player_contract_id id = 1; id <= 40; ++id) insert(id, id % 3 ? 2 : 1, id % 3 ? 1 : 2, id % 2 ? REJECTED : BROKEN, 41 - id);
    insert(41, 1, 3, PENDING);
    insert(42, 2, 3, PENDING);  // not the player's
    std::vector<u64> expected;
    for (u64 id = 1; id <= 32; ++id) expected.push_back(id);
    expected.push_back(41);
    send_init_player_contracts(peer_, 1);
    EXPECT_EQ(expected, received_snapshot()) << "not the ended ones past its own bound";

    const std::size_t capacity = login_contract_snapshot_capacity();
    EXPECT_EQ(static_cast<std::size_t>((SERVER_MAX_PACKET_BYTES - 11) / static_cast<s64>(sizeof(PlayerContract))), capacity);
    // Room for 10 ended ones beside the live ones.
    const player_contract_id live_end = 42 + static_cast<player_contract_id>(capacity) - 10;
    for (player_contract_id id = 43; id < live_end; ++id) insert(id, 1, 4 + id, PENDING);
    Log_Capture capture;
    send_init_player_contracts(peer_, 1);
    const std::vector<u64> ids = received_snapshot();
    ASSERT_EQ(capacity, ids.size());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ((std::vector<u64>{1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 41, 43}), std::vector<u64>(ids.begin(), ids.begin() + 12))
        << "the newest ends, then the live ones";
    EXPECT_EQ(live_end - 1, ids.back());
    EXPECT_THAT(capture.lines(),
                testing::ElementsAre("[Warning] [Network] Login contract snapshot of player 1 left out 22 contracts to fit one packet.\n"));

    // The choice itself, with a small room: more live contracts than room keeps the oldest live ones.
    s64 left_out = 0;
    std::vector<u64> chosen;
    for (const PlayerContract& contract : login_contract_snapshot(1, 2, &left_out)) chosen.push_back(contract.id);
    EXPECT_EQ((std::vector<u64>{41, 43}), chosen);
    EXPECT_EQ(static_cast<s64>(capacity) + 22 - 2, left_out);
}

}  // namespace
