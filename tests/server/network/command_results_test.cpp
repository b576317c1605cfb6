// How the actors of executed game commands are answered: every exchange command with one
// EXCHANGE_ACTION_RESULT naming the exchange as the command did; refused contract commands are logged and
// answered with nothing; world-changing commands are answered with nothing either way. A logged-in player
// on a loopback client shows what reaches it; a marker sent after the consumer shows what does not.

#include "game/player/authoritative_players.h"
#include "game/task/default_timetable.h"
#include "game/world_runtime/world_runtime_binding.h"
#include "game/simulation/authoritative_host.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/command_results.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"
#include "targets/server/runtime_state.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr player_id ACTOR = 7;

class CommandResults : public testing::Test {
protected:
    void SetUp() override {
        peer_ = server_->connect(client_);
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

// EXCHANGE_ACTION_RESULT as a client reads it: RPC_EVENT, the event id 6 (u16), the tile (two s64), the
// exchange's block id (u64) and the verdict byte.
struct Exchange_Answer {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint64_t exchange_id = 0;
    std::uint8_t verdict = 0;
    bool operator==(const Exchange_Answer&) const = default;
};
void PrintTo(const Exchange_Answer& a, std::ostream* out) {
    *out << "{(" << a.x << ", " << a.y << ") id=" << a.exchange_id << " verdict=" << int(a.verdict) << "}";
}

std::vector<Exchange_Answer> exchange_answers(const std::vector<Received_Packet>& packets) {
    std::vector<Exchange_Answer> answers;
    for (const Received_Packet& packet : packets) {
        Wire_Reader reader(packet.bytes);
        EXPECT_EQ(reader.u8(), client_wire::RPC_EVENT);
        EXPECT_EQ(reader.u16(), 6u);
        Exchange_Answer answer;
        answer.x = reader.s64();
        answer.y = reader.s64();
        answer.exchange_id = reader.u64();
        answer.verdict = reader.u8();
        EXPECT_TRUE(reader.at_end() && !reader.failed()) << "28 bytes, no more";
        answers.push_back(answer);
    }
    return answers;
}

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

// The protocol has no answer for these: nothing reaches the client, and a refusal leaves the line of the
// actor's connection, which is all an operator sees of it.
TEST_F(CommandResults, AcceptedContractCommandsAndWorldCommandsAreAnsweredWithNothingAndARefusalLeavesItsLine) {
    const world_tile tile{2, 3};
    const std::string from = std::string(client_address_text(peer_));
    struct Case {
        PlayerCommand command;
        bool ok;
        std::string line;  // empty: none
    } cases[] = {
        {make_accept_player_contract_command(11), true, ""},
        {make_break_player_contract_command(12), true, ""},
        {make_spawn_wall_command(tile), false, "[Warning] [Network] Refused SPAWN_WALL command of player 7 from " + from + ": INVALID_COMMAND.\n"},
        {make_spawn_wall_command(tile), true, ""},
        {make_spawn_entity_command(ENTITY_TYPE::COW, tile), false,
         "[Warning] [Network] Refused SPAWN_ENTITY command of player 7 from " + from + ": INVALID_COMMAND.\n"},
        {make_craft_order_command(tile, 4, CRAFT_ORDER_TYPE::MANY, nullptr, 1), false,
         "[Warning] [Network] Refused CRAFT_ORDER command of player 7 from " + from + ": INVALID_COMMAND.\n"},
        {make_spawn_stockpile_command(tile, tile), true, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.line);
        Log_Capture capture;
        const QueuedPlayerCommand queued{ACTOR, c.command};
        consume_authoritative_game_command_result(
            queued, c.ok ? make_command_success_result(queued, 9, 1)
                         : make_command_failure_result(queued, AuthoritativeCommandError::INVALID_COMMAND));
        EXPECT_EQ(capture.text(), c.line);
    }
    EXPECT_THAT(received(), IsEmpty());
}

// A client repeating a refused request cannot fill the log: per kind, the first lines of an interval are
// written and the rest summed up when the connection goes; exchange refusals, which the client is told,
// write nothing. Each kind counts on its own.
TEST_F(CommandResults, RefusalsOfOneKindAreSummedUpAfterTheirFirstLines) {
    const std::string from = std::string(client_address_text(peer_));
    Log_Capture capture;
    for (int i = 0; i < 500; ++i) {
        for (const PlayerCommand& command : {make_reject_player_contract_command(12), make_spawn_wall_command({2, 3}),
                                             make_exchange_deposit_command({4, 5}, 6, type_of<Log>(), 1)}) {
            const QueuedPlayerCommand queued{ACTOR, command};
            consume_authoritative_game_command_result(queued,
                                                      make_command_failure_result(queued, AuthoritativeCommandError::INVALID_COMMAND));
        }
    }
    const std::string rejected = "[Warning] [Network] Rejected player contract rejection actor=7 contract=12\n";
    const std::string wall = "[Warning] [Network] Refused SPAWN_WALL command of player 7 from " + from + ": INVALID_COMMAND.\n";
    EXPECT_EQ(capture.matching(rejected).size(), static_cast<std::size_t>(CLIENT_REFUSAL_LINES_PER_INTERVAL));
    EXPECT_EQ(capture.matching(wall).size(), static_cast<std::size_t>(CLIENT_REFUSAL_LINES_PER_INTERVAL));
    EXPECT_EQ(capture.lines().size(), 2u * CLIENT_REFUSAL_LINES_PER_INTERVAL);
    capture.clear();
    client_disconnected(peer_);
    EXPECT_THAT(capture.lines(),
                testing::UnorderedElementsAre("[Warning] [Network] Refused REJECT_PLAYER_CONTRACT commands. (490 more from " + from + ")\n",
                                              "[Warning] [Network] Refused SPAWN_WALL commands. (490 more from " + from + ")\n"));
}

// Each exchange command is answered once, whatever its outcome, with its own tile and id, even where no
// exchange stands: the answer is the command's, not the world's.
TEST_F(CommandResults, EveryExchangeCommandIsAnsweredOnceWithItsTileIdAndVerdict) {
    using enum EXCHANGE_ACTION_RESULT;
    const TypeInfo* log_kind = type_of<Log>();
    struct Case {
        PlayerCommand command;
        EXCHANGE_ACTION_RESULT verdict;
    } cases[] = {
        {make_exchange_deposit_command({1, 2}, 31, log_kind, 5), TASK_CREATED},
        {make_exchange_withdraw_command({-3, 4}, 32, type_of<Gold>(), 5), INSUFFICIENT_GOLD},
        {make_bid_order_command({5, -6}, 33, log_kind, 2, 3), OK},
        {make_ask_order_command({7, 8}, 34, log_kind, 0, 3), INVALID_REQUEST},
        {make_cancel_order_command({-9, -10}, 35, ORDER_TYPE::ASKORDER, 36), INTERNAL_FAILURE},
        {make_ask_order_command({11, 12}, 37, log_kind, 1, 1), INSUFFICIENT_ITEMS},
    };
    std::vector<Exchange_Answer> expected;
    Log_Capture capture;
    for (const Case& c : cases) {
        const QueuedPlayerCommand queued{ACTOR, c.command};
        const ExchangeCommandTarget target = exchange_command_target(c.command);
        consume_authoritative_game_command_result(queued, make_exchange_command_result(queued, target.id, c.verdict));
        expected.push_back({target.tile.x, target.tile.y, target.id, static_cast<std::uint8_t>(c.verdict)});
    }
    EXPECT_EQ(exchange_answers(received()), expected);
    EXPECT_EQ(capture.text(), "") << "answers are not logged";
}

TEST_F(CommandResults, AnExchangeAnswerNeedsAnActorWithABoundPeer) {
    server_->add_player(8, false);
    const PlayerCommand bid = make_bid_order_command({1, 1}, 40, type_of<Log>(), 1, 1);
    for (player_id actor : {player_id(0), player_id(8), player_id(99)}) {
        const QueuedPlayerCommand queued{actor, bid};
        consume_authoritative_game_command_result(queued, make_exchange_command_result(queued, 40, EXCHANGE_ACTION_RESULT::OK));
    }
    send_exchange_action_result(nullptr, {1, 1}, 40, EXCHANGE_ACTION_RESULT::OK);
    EXPECT_THAT(received(), IsEmpty());
}

// Through the frame's drain with the server's consumer installed: a contract command that the host refuses
// (it has no contract executor yet) costs its warning line, and nothing reaches the actor. A bed the host
// cannot place (it has no task manager yet) has no answer in the protocol, so its refusal line is what an
// operator sees, in the order the commands ran.
// An exchange command that the host refuses before any market sees it (it has no exchange executor yet)
// carries no verdict; its answer says INVALID_REQUEST, never the zero byte that would read as accepted.
TEST_F(CommandResults, TheDrainHandsEveryExecutedCommandToTheConsumer) {
    authoritative_command_result_consumer = consume_authoritative_game_command_result;
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_accept_player_contract_command(21)));
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_bid_order_command({4, 5}, 41, type_of<Log>(), 1, 1)));
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_spawn_bed_command({1, 1})));
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_break_player_contract_command(22)));
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_exchange_deposit_command({6, 7}, 42, type_of<Log>(), 1)));
    const std::string from = std::string(client_address_text(peer_));
    Log_Capture capture;
    EXPECT_EQ(drain_authoritative_game_commands(), 5);
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Warning] [Network] Rejected player contract accept actor=7 contract=21\n",
                            "[Warning] [Network] Refused SPAWN_BED command of player 7 from " + from + ": MISSING_TASK_MANAGER.\n",
                            "[Warning] [Network] Rejected player contract break actor=7 contract=22\n"));
    EXPECT_THAT(exchange_answers(received()), ElementsAre(Exchange_Answer{4, 5, 41, 1}, Exchange_Answer{6, 7, 42, 1}));
}

// Each PLAYER_TIMETABLE_UPDATE_RESULT and PLAYER_TIMETABLE_SNAPSHOT in arrival order; any other packet
// fails the test.
struct Timetable_Answer {
    std::optional<Wire_Timetable_Update> update;
    std::optional<Wire_Timetable_Snapshot> snapshot;
    bool operator==(const Timetable_Answer&) const = default;
};
void PrintTo(const Timetable_Answer& a, std::ostream* out) {
    if (a.update) *out << "{update " << int(a.update->result) << " revision=" << a.update->revision << "}";
    if (a.snapshot) *out << "{snapshot day=" << a.snapshot->game_day << " hour=" << a.snapshot->hour
                         << " activity=" << int(a.snapshot->activity) << " revision=" << a.snapshot->revision << "}";
}
std::vector<Timetable_Answer> timetable_answers(const std::vector<Received_Packet>& packets) {
    std::vector<Timetable_Answer> answers;
    for (const Received_Packet& packet : packets) {
        Timetable_Answer answer{read_timetable_update(packet), read_timetable_snapshot(packet)};
        EXPECT_TRUE(answer.update || answer.snapshot) << "a timetable event, read whole";
        answers.push_back(answer);
    }
    return answers;
}
Timetable_Answer update(std::uint8_t result, std::uint64_t revision) { return {Wire_Timetable_Update{result, revision}, {}}; }
Timetable_Answer snapshot(const Wire_Timetable& timetable, std::int64_t day, std::int32_t hour, std::uint8_t activity,
                          std::uint64_t revision) {
    return {{}, Wire_Timetable_Snapshot{timetable, day, hour, activity, revision}};
}

struct TimetableResults : CommandResults {
    void SetUp() override {
        CommandResults::SetUp();
        Player* actor = get_player(ACTOR);
        actor->timetable = make_default_player_timetable();
        actor->timetable_revision = 5;
        saved_clock_ = server_runtime_state.clock.elapsed_game_seconds;
        // The host reads the world clock through the game's binding, the answers through the server's state:
        // one clock, as in the server.
        bind_world_runtime({.world_clock = &server_runtime_state.clock});
        // Day 3, 18:30: the default day says EAT.
        server_runtime_state.clock.elapsed_game_seconds = 2 * 86400.0 + 18 * 3600.0 + 1800.0;
    }
    void TearDown() override {
        bind_world_runtime({});
        server_runtime_state.clock.elapsed_game_seconds = saved_clock_;
        CommandResults::TearDown();
    }
    f64 saved_clock_ = 0;
};

// The update result follows the table (OK; MISSING_PLAYER; PERSISTENCE_FAILED; anything else an invalid
// timetable) with the player's revision; only OK is followed by the snapshot, at the world clock's time.
TEST_F(TimetableResults, TheUpdateResultFollowsTheTableAndOnlyOkBringsTheSnapshot) {
    using Error = AuthoritativeCommandError;
    const QueuedPlayerCommand queued{ACTOR, make_set_player_timetable_command(make_default_player_timetable())};
    const AuthoritativeCommandResult results[] = {
        make_command_success_result(queued, ACTOR, 1),
        make_command_failure_result(queued, Error::MISSING_PLAYER),
        make_command_failure_result(queued, Error::PERSISTENCE_FAILED),
        make_command_failure_result(queued, Error::INVALID_ACTOR),
        make_command_failure_result(queued, Error::INVALID_TIMETABLE),
    };
    Log_Capture capture;
    for (const AuthoritativeCommandResult& result : results) consume_authoritative_game_command_result(queued, result);
    using namespace timetable_wire;
    EXPECT_THAT(timetable_answers(received()),
                ElementsAre(update(OK, 5), snapshot(wire_default_timetable(), 3, 18, EAT, 5), update(MISSING_PLAYER, 5),
                            update(PERSISTENCE_FAILED, 5), update(INVALID_TIMETABLE, 5), update(INVALID_TIMETABLE, 5)));
    EXPECT_EQ(capture.text(), "") << "answers are not logged";
}

TEST_F(TimetableResults, AnActorWithoutABoundPeerIsToldNothing) {
    server_->add_player(8, false);
    for (player_id actor : {player_id(0), player_id(8), player_id(99)}) {
        const QueuedPlayerCommand queued{actor, make_set_player_timetable_command(make_default_player_timetable())};
        consume_authoritative_game_command_result(queued, make_command_success_result(queued, actor, 1));
    }
    EXPECT_THAT(received(), IsEmpty());
}

// Through the host: an accepted change answers OK with the raised revision and then the new timetable; a
// schema 2 that follows answers only INVALID_TIMETABLE with the revision it left alone.
TEST_F(TimetableResults, TheDrainAnswersEachTimetableChangeInQueueOrder) {
    authoritative_command_result_consumer = consume_authoritative_game_command_result;
    PlayerTimetable rest{.schema_version = 1};
    for (FOBBLE_TIMETABLE_ACTIVITY& slot : rest.slots) slot = FOBBLE_TIMETABLE_ACTIVITY::FREE_TIME;
    PlayerTimetable schema_two = rest;
    schema_two.schema_version = 2;
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_set_player_timetable_command(rest)));
    ASSERT_TRUE(enqueue_authoritative_game_command(ACTOR, make_set_player_timetable_command(schema_two)));
    EXPECT_EQ(drain_authoritative_game_commands(), 2);
    using namespace timetable_wire;
    EXPECT_THAT(timetable_answers(received()),
                ElementsAre(update(OK, 6), snapshot(wire_timetable_of(FREE_TIME), 3, 18, FREE_TIME, 6),
                            update(INVALID_TIMETABLE, 6)));
}

}  // namespace
