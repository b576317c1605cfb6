// How the actors of executed game commands are answered: refused contract commands are logged and
// answered with nothing; world-changing commands are answered with nothing either way. A logged-in player
// on a loopback client shows what reaches it; a marker sent after the consumer shows what does not.

#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "targets/server/adapters/command_results.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr player_id ACTOR = 7;

class CommandResults : public testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(client_.connect(server_->port, server_->receive()));
        client_.wait_until([&] { return (peer_ = server_->peer_of(client_)) != nullptr; }, server_->receive());
        ASSERT_NE(peer_, nullptr);
        server_->log_in(ACTOR, peer_);
    }

    void TearDown() override {
        authoritative_command_result_consumer = nullptr;
        reset_authoritative_host();
    }

    // What reached the actor's client before a marker sent now.
    std::vector<Received_Packet> received() {
        server_->send_marker(peer_);
        EXPECT_TRUE(server_->wait_for_marker(client_));
        return Loopback_Server::before_marker(client_);
    }

    std::unique_ptr<Loopback_Server> server_ = std::make_unique<Loopback_Server>();
    Test_Client client_;
    ENetPeer* peer_ = nullptr;
};

AuthoritativeCommandResult refused(const QueuedPlayerCommand& queued) {
    return make_player_contract_command_result(queued, false, 0);
}

TEST_F(CommandResults, ARefusedContractCommandIsLoggedWithItsOwnFieldsAndAnsweredWithNothing) {
    const PlayerContractTerm terms[2] = {};
    struct Case {
        PlayerCommand command;
        std::string line;
    } cases[] = {
        {make_propose_player_contract_command(3, 4, terms, 5),
         "[Warning] [Network] Rejected player contract proposal actor=7 liege=3 vassal=4 supersedes=5\n"},
        {make_accept_player_contract_command(11), "[Warning] [Network] Rejected player contract accept actor=7 contract=11\n"},
        {make_reject_player_contract_command(12),
         "[Warning] [Network] Rejected player contract rejection actor=7 contract=12\n"},
        {make_break_player_contract_command(13), "[Warning] [Network] Rejected player contract break actor=7 contract=13\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Log_Capture capture;
        const QueuedPlayerCommand queued{ACTOR, c.command};
        consume_authoritative_game_command_result(queued, refused(queued));
        EXPECT_THAT(capture.lines(), ElementsAre(c.line));
    }
    EXPECT_THAT(received(), IsEmpty());
}

TEST_F(CommandResults, AcceptedContractCommandsAndWorldCommandsAreAnsweredWithNothing) {
    const world_tile tile{2, 3};
    struct Case {
        PlayerCommand command;
        bool ok;
    } cases[] = {
        {make_accept_player_contract_command(11), true},
        {make_break_player_contract_command(12), true},
        {make_spawn_wall_command(tile), false},
        {make_spawn_wall_command(tile), true},
        {make_spawn_entity_command(ENTITY_TYPE::COW, tile), false},
        {make_craft_order_command(tile, 4, CRAFT_ORDER_TYPE::MANY, nullptr, 1), false},
        {make_spawn_stockpile_command(tile, tile), true},
    };
    Log_Capture capture;
    for (const Case& c : cases) {
        const QueuedPlayerCommand queued{ACTOR, c.command};
        consume_authoritative_game_command_result(
            queued, c.ok ? make_command_success_result(queued, 9, 1)
                         : make_command_failure_result(queued, AuthoritativeCommandError::INVALID_COMMAND));
    }
    EXPECT_EQ(capture.text(), "");
    EXPECT_THAT(received(), IsEmpty());
}

// Through the frame's drain with the server's consumer installed: a contract command that the host refuses
// (it has no contract executor yet) costs its warning line, and nothing reaches the actor.
TEST_F(CommandResults, TheDrainHandsEveryExecutedCommandToTheConsumer) {
    authoritative_command_result_consumer = consume_authoritative_game_command_result;
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_accept_player_contract_command(21)));
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_spawn_bed_command({1, 1})));
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_break_player_contract_command(22)));
    Log_Capture capture;
    EXPECT_EQ(drain_authoritative_game_commands(), 3);
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Rejected player contract accept actor=7 contract=21\n",
                                             "[Warning] [Network] Rejected player contract break actor=7 contract=22\n"));
    EXPECT_THAT(received(), IsEmpty());
}

}  // namespace
