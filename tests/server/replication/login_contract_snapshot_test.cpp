// The contract snapshot a player gets at login over real ENet loopback: every contract of the player while
// they fit one packet; past that the live ones and the newest closed ones, in table order, with one warning
// that names the player, and the packet is delivered (one the client host cannot send never arrives).

#include "game/player_contract/player_contract_table.h"
#include "targets/server/adapters/replication/initial_state.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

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

    static void insert(player_contract_id id, player_id liege, player_id vassal, CONTRACT_STATUS status) {
        PlayerContract contract{};
        contract.id = id;
        contract.liege_id = liege;
        contract.vassal_id = vassal;
        contract.proposed_by = liege;
        contract.status = status;
        contract.term_count = 1;
        player_contract_set_term_text(&contract.terms[0], "tithe " + std::to_string(id));
        ASSERT_NE(nullptr, insert_player_contract(contract));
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

TEST_F(LoginContractSnapshot, PastOnePacketTheLiveAndNewestClosedContractsGoInTableOrder) {
    const std::size_t capacity = login_contract_snapshot_capacity();
    EXPECT_EQ(static_cast<std::size_t>((SERVER_MAX_PACKET_BYTES - 11) / static_cast<s64>(sizeof(PlayerContract))), capacity);
    // A propose-and-reject loop aimed at player 1, with its live contracts among the oldest.
    const player_contract_id total = static_cast<player_contract_id>(capacity) + 60;
    for (player_contract_id id = 1; id <= total; ++id) {
        CONTRACT_STATUS status = id % 2 ? REJECTED : BROKEN;
        if (id == 3 || id == 7) status = PENDING;
        if (id == 10) status = ACTIVE;
        insert(id, id % 3 ? 2 : 1, id % 3 ? 1 : 2, status);
    }
    insert(total + 1, 2, 3, PENDING);  // not the player's

    Log_Capture capture;
    send_init_player_contracts(peer_, 1);
    const std::vector<u64> ids = received_snapshot();
    ASSERT_EQ(capacity, ids.size());
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    EXPECT_EQ((std::vector<u64>{3, 7, 10}), std::vector<u64>(ids.begin(), ids.begin() + 3)) << "the live ones kept";
    EXPECT_EQ(total - capacity + 4, ids[3]) << "then the newest closed ones";
    EXPECT_EQ(total, ids.back());
    EXPECT_THAT(capture.lines(),
                testing::ElementsAre("[Warning] [Network] Login contract snapshot of player 1 left out 60 contracts to fit one packet.\n"));

    // The choice itself, with a small room: more live contracts than room keeps the oldest live ones.
    s64 left_out = 0;
    std::vector<u64> chosen;
    for (const PlayerContract& contract : login_contract_snapshot(1, 2, &left_out)) chosen.push_back(contract.id);
    EXPECT_EQ((std::vector<u64>{3, 7}), chosen);
    EXPECT_EQ(static_cast<s64>(total) - 2, left_out);
    chosen.clear();
    for (const PlayerContract& contract : login_contract_snapshot(1, 5, &left_out)) chosen.push_back(contract.id);
    EXPECT_EQ((std::vector<u64>{3, 7, 10, total - 1, total}), chosen);
}

}  // namespace
