// The timetable requests from a logged-in client over real ENet loopback, through the dispatcher and their
// handlers: the query answers at once with the caller's snapshot at the world clock's time, the change
// queues its 25 bytes as they came, unchecked, and answers nothing until the host has executed it.

#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/default_timetable.h"
#include "targets/server/runtime_state.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

using testing::IsEmpty;
using namespace timetable_wire;

// Drives timetable requests from one logged-in client through a loopback server and checks both
// the packets that come back and the commands left in the authoritative host's queue. Each test
// starts from a caller with the default timetable at revision 4 and an emptied host. The world
// clock and the host are globals shared with other tests, so the fixture puts the clock back and
// resets the host afterwards.
constexpr player_id TIMETABLE_CALLER = 7;

class TimetableRequests : public testing::Test {
protected:
    void SetUp() override {
        client_ = std::make_unique<Test_Client>();
        peer_ = server_->connect(*client_);
        ASSERT_NE(nullptr, peer_);
        Player* caller = server_->log_in(TIMETABLE_CALLER, peer_);
        caller->timetable = make_default_player_timetable();
        // A distinctive revision, so that a snapshot carrying 4 shows it was read from this
        // player.
        caller->timetable_revision = 4;
        reset_authoritative_host();
        saved_clock_ = server_runtime_state.clock.elapsed_game_seconds;
    }
    void TearDown() override {
        server_runtime_state.clock.elapsed_game_seconds = saved_clock_;
        reset_authoritative_host();
        client_.reset();
        server_.reset();
    }

    // Delivers one request and returns what the command stage sends back. The delivery is checked
    // with EXPECT because a fatal ASSERT can't be used in a function that returns a value.
    std::vector<Bytes> answers_to(const Bytes& request) {
        EXPECT_TRUE(server_->deliver(*client_, {request}));
        return server_->command_stage_answers(*client_, peer_);
    }
    static std::optional<Wire_Timetable_Snapshot> snapshot_in(const std::vector<Bytes>& answers) {
        // Exactly one answer counts: none or a second one gives nullopt, which compares unequal to
        // every expected snapshot.
        if (answers.size() != 1) return std::nullopt;
        return read_timetable_snapshot(Received_Packet{answers[0]});
    }

    std::unique_ptr<Loopback_Server> server_ = std::make_unique<Loopback_Server>();
    std::unique_ptr<Test_Client> client_;
    ENetPeer* peer_ = nullptr;
    f64 saved_clock_ = 0;
};

TEST_F(TimetableRequests, TheQueryAnswersTheCallersTimetableAtTheClocksHour) {
    struct Case {
        const char* name;
        f64 t;
        bool stored_valid;
        Wire_Timetable_Snapshot expected;
    } cases[] = {
        {"day 1, 07:00: WORK", 7 * 3600.0, true, {wire_default_timetable(), 1, 7, WORK, 4}},
        {"day 4, 23:59: SLEEP", 3 * 86400.0 + 86399.0, true, {wire_default_timetable(), 4, 23, SLEEP, 4}},
        {"an invalid stored timetable shows the default day with the real revision", 12 * 3600.0, false,
         {wire_default_timetable(), 1, 12, EAT, 4}},
    };
    // Days count from 1 and the hour is rounded down: 3 * 86400 + 86399 s is three whole days plus
    // 86399 s, and 86399 / 3600 gives 23, hence day 4, hour 23.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        server_runtime_state.clock.elapsed_game_seconds = c.t;
        // Only the schema version is spoiled, so the slots and revision 4 stay as stored; the
        // version is set again for each case because the player is shared by them.
        get_player(TIMETABLE_CALLER)->timetable.schema_version = c.stored_valid ? 1 : 2;
        EXPECT_EQ(snapshot_in(answers_to(client_packet::get_player_timetable())), c.expected);
    }
    EXPECT_TRUE(authoritative_host.pending_commands.empty()) << "a query queues nothing";
}

// Nothing is checked on the way in: schema 7 and a slot of 9 reach the host as they were sent, and the host's
// answer comes only with its drain.
TEST_F(TimetableRequests, TheChangeQueuesTheBytesAsReceivedAndAnswersNothingYet) {
    Wire_Timetable odd = wire_timetable_of(FREE_TIME);
    odd.schema_version = 7;
    odd.slots[3] = 9;
    odd.slots[23] = 0;
    EXPECT_THAT(answers_to(client_packet::set_player_timetable(odd)), IsEmpty());
    ASSERT_EQ(authoritative_host.pending_commands.size(), 1u);
    const QueuedPlayerCommand& queued = authoritative_host.pending_commands[0];
    EXPECT_EQ(queued.actor, TIMETABLE_CALLER);
    // The kind is asserted before the payload belonging to it is read.
    ASSERT_EQ(queued.command.kind, PlayerCommandKind::SET_PLAYER_TIMETABLE);
    const PlayerTimetable& got = queued.command.set_player_timetable.timetable;
    EXPECT_EQ(got.schema_version, 7);
    std::array<std::uint8_t, 24> slots{};
    // Compares the slots as raw bytes, so 9 and 0 must both arrive unaltered.
    std::memcpy(slots.data(), got.slots, slots.size());
    EXPECT_EQ(slots, odd.slots);
    EXPECT_EQ(get_player(TIMETABLE_CALLER)->timetable_revision, 4u) << "the player is the host's to change";
}

TEST_F(TimetableRequests, AShortChangeIsRefusedAndQueuesNothing) {
    Bytes cut = client_packet::set_player_timetable(wire_timetable_of(WORK));
    // One byte short of the full change, with the last slot missing.
    cut.pop_back();
    const std::vector<Bytes> answers = answers_to(cut);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].at(0), client_wire::ERROR);
    EXPECT_TRUE(authoritative_host.pending_commands.empty());
}

}  // namespace
