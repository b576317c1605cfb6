// The debug requests from logged-in clients over real ENet loopback, through the dispatcher: the world-clock
// request with its bounds, its refusals and its broadcast; and the switch that keeps every debug request
// out, unread, with one line per connection.

#include "game/world_clock/world_clock.h"
#include "targets/server/adapters/network/debug_requests.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/world/world_clock_hooks.h"
#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

constexpr player_id CALLER = 7;
constexpr player_id OTHER = 8;
// The ids are spelled as numbers, as they travel on the wire, so renumbering a request or an event
// on the server makes these tests fail instead of quietly following along.
constexpr std::uint16_t DEBUG_SET_WORLD_CLOCK = 8;
constexpr std::uint16_t WORLD_CLOCK_SNAPSHOT_EVENT = 15;
constexpr f64 DAY = 86400.0;
// Day 4, a little after midnight: a phase must keep the day.
constexpr f64 START = 3 * DAY + 500.0;
// Every ordered comparison with this value is false, so a check that only asks whether a phase is
// below 0 or above the day would let it through. The bounds have to be written so that it fails
// them.
const f64 NOT_A_NUMBER = std::numeric_limits<f64>::quiet_NaN();

// The arguments are two f64 values, phase before rate. The handler reads them in that order, so
// swapping them here would turn a rate of 10.5 into a valid phase.
Bytes set_world_clock(f64 phase, f64 rate) { return client_packet::rpc(DEBUG_SET_WORLD_CLOCK, Wire_Writer().f64(phase).f64(rate)); }

struct Clock_Snapshot {
    f64 elapsed = 0;
    f64 rate = 0;
};

// The WORLD_CLOCK_SNAPSHOT events among the packets.
std::vector<Clock_Snapshot> clock_snapshots(const std::vector<Bytes>& packets) {
    std::vector<Clock_Snapshot> snapshots;
    for (const Bytes& bytes : packets) {
        std::optional<Rpc_Event> event = read_rpc_event(Received_Packet{bytes});
        // Packets that are not RPC events, or carry another event id, are skipped without a
        // failure. A test that wants nothing else sent has to check the packet count itself, as
        // the table test does.
        if (!event || event->id != WORLD_CLOCK_SNAPSHOT_EVENT) continue;
        Wire_Reader reader(event->arguments);
        // Braces evaluate the two reads from left to right, which the wire order needs. As
        // arguments of an ordinary function call their order would be unspecified and elapsed and
        // rate could change places.
        Clock_Snapshot snapshot{reader.f64(), reader.f64()};
        EXPECT_FALSE(reader.failed());
        // Together with the check above this pins the event to exactly two f64 values: a missing
        // byte fails the reader, an extra one leaves it short of the end.
        EXPECT_TRUE(reader.at_end());
        snapshots.push_back(snapshot);
    }
    return snapshots;
}

// Two logged-in players share one loopback server: the caller sends the requests, the other shows
// whether a change is broadcast. The clock and the switch live in the global runtime state, so the
// fixture saves and restores both around each test.
class DebugRequests : public testing::Test {
protected:
    void SetUp() override {
        // Saved before anything that can fail. GoogleTest runs TearDown even after a fatal failure
        // in SetUp, and it must then find the real values to put back.
        saved_clock_ = server_runtime_state.clock;
        saved_switch_ = server_runtime_state.debug_requests;
        peer_ = server_->connect(caller_);
        ASSERT_NE(nullptr, peer_);
        server_->log_in(CALLER, peer_);
        other_peer_ = server_->connect(other_);
        ASSERT_NE(nullptr, other_peer_);
        server_->log_in(OTHER, other_peer_);
        reset_clock();
    }
    void TearDown() override {
        server_runtime_state.clock = saved_clock_;
        server_runtime_state.debug_requests = saved_switch_;
    }

    static void reset_clock() {
        server_runtime_state.clock.elapsed_game_seconds = START;
        server_runtime_state.clock.rate = 1.0;
    }

    // What the caller got for the request, then what the other player got meanwhile.
    std::vector<Bytes> answers_to(const Bytes& request) {
        EXPECT_TRUE(server_->deliver(caller_, {request}));
        return server_->command_stage_answers(caller_, peer_);
    }
    std::vector<Bytes> other_got() {
        // The marker goes out after whatever the command stage sent to this player, so the packets
        // ahead of it are the complete answer and an empty list proves silence without a timeout.
        // Call this after answers_to, which runs that stage.
        server_->send_marker(other_peer_);
        EXPECT_TRUE(server_->wait_for_marker(other_));
        std::vector<Bytes> got;
        for (const Received_Packet& packet : Loopback_Server::before_marker(other_)) got.push_back(packet.bytes);
        // Without this the next call would find the old packets and the old marker still in the
        // list.
        other_.clear_packets();
        return got;
    }

    WorldClock saved_clock_;
    bool saved_switch_ = false;
    std::unique_ptr<Loopback_Server> server_ = std::make_unique<Loopback_Server>();
    Test_Client caller_;
    Test_Client other_;
    ENetPeer* peer_ = nullptr;
    ENetPeer* other_peer_ = nullptr;
};

TEST_F(DebugRequests, TheClockRequestTakesItsBoundsAndRefusesTheRestWithTheLineOfTheFirstBadValue) {
    server_runtime_state.debug_requests = true;
    enum Verdict { ACCEPTED, PHASE_REFUSED, RATE_REFUSED };
    struct Case {
        const char* name;
        f64 phase;
        f64 rate;
        Verdict verdict;
        // Refused rows leave this at 0 and it is not looked at: their clock is compared with START
        // instead.
        f64 elapsed = 0;  // when accepted
    } cases[] = {
        {"phase 0, the day's start", 0.0, 1.0, ACCEPTED, 3 * DAY},
        {"noon at rate 10", 43200.0, 10.0, ACCEPTED, 3 * DAY + 43200.0},
        {"a whole day wraps to the start of the same day", DAY, 0.0, ACCEPTED, 3 * DAY},
        {"a phase before the current time of day goes back within the day", 100.25, 2.5, ACCEPTED, 3 * DAY + 100.25},
        {"a phase just below zero", -0.001, 1.0, PHASE_REFUSED},
        {"a phase past the day", 86400.5, 1.0, PHASE_REFUSED},
        {"a phase that is not a number", NOT_A_NUMBER, 1.0, PHASE_REFUSED},
        {"an infinite phase", std::numeric_limits<f64>::infinity(), 1.0, PHASE_REFUSED},
        {"the phase is judged first when both are bad", -1.0, 10.5, PHASE_REFUSED},
        {"a rate past 10", 0.0, 10.5, RATE_REFUSED},
        {"a negative rate", 0.0, -0.001, RATE_REFUSED},
        {"a rate that is not a number", 3600.0, NOT_A_NUMBER, RATE_REFUSED},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // An accepted row moves the clock, so each row starts again from day index 3. START is
        // 259700, and 259700 / 86400 rounds down to 3, so phase 43200 must give 259200 + 43200 =
        // 302400, and phase 86400 must give 259200, not 345600.
        reset_clock();
        Log_Capture capture;
        const std::vector<Bytes> caller_got = answers_to(set_world_clock(c.phase, c.rate));
        const std::vector<Bytes> other = other_got();
        const WorldClock& clock = server_runtime_state.clock;
        if (c.verdict == ACCEPTED) {
            EXPECT_EQ(c.elapsed, clock.elapsed_game_seconds);
            EXPECT_EQ(c.rate, clock.rate);
            // Both players learn it, the caller as one of them; nothing else is sent.
            for (const std::vector<Bytes>* got : {&caller_got, &other}) {
                // Counting all packets first, then the snapshots among them, rules out both a
                // second broadcast and an extra direct reply to the caller.
                ASSERT_EQ(1u, got->size());
                const std::vector<Clock_Snapshot> snapshots = clock_snapshots(*got);
                ASSERT_EQ(1u, snapshots.size());
                EXPECT_EQ(c.elapsed, snapshots[0].elapsed);
                EXPECT_EQ(c.rate, snapshots[0].rate);
            }
            EXPECT_THAT(capture.matching("Rejected"), IsEmpty());
            continue;
        }
        // A refusal is all or nothing: a good phase sent with a bad rate, such as 3600 with a rate
        // that is not a number, must not move the clock either.
        EXPECT_EQ(START, clock.elapsed_game_seconds);
        EXPECT_EQ(1.0, clock.rate);
        EXPECT_THAT(caller_got, IsEmpty());
        EXPECT_THAT(other, IsEmpty());
        // The expected text goes through sprint as well, so the spelling of an infinite or
        // not-a-number value does not have to be fixed here.
        const std::string line = c.verdict == PHASE_REFUSED
                                     ? sprint("[Warning] [Network] Rejected debug world-clock phase % from player %.\n", c.phase, CALLER)
                                     : sprint("[Warning] [Network] Rejected debug world-clock rate % from player %.\n", c.rate, CALLER);
        // Exactly one line may match. With phase -1 and rate 10.5 a second line for the rate would
        // fail this.
        EXPECT_THAT(capture.matching("Rejected"), ElementsAre(line));
    }
}

TEST_F(DebugRequests, ARateOfZeroFreezesTheClockAtThePhaseUntilAnotherRequest) {
    server_runtime_state.debug_requests = true;
    answers_to(set_world_clock(3600.0, 0.0));
    // Takes the broadcast off the other client, so that no packets pile up between the requests.
    other_got();
    // Three real seconds at rate 0 add 3 * 60 * 0 = 0 game seconds, so the clock must stay exactly
    // on the phase.
    for (int frame = 0; frame < 3; ++frame) update_world_clock(1.0);
    EXPECT_EQ(3 * DAY + 3600.0, server_runtime_state.clock.elapsed_game_seconds);

    answers_to(set_world_clock(3600.0, 2.0));
    update_world_clock(1.0);
    // 60 game seconds per real second at rate 1.
    EXPECT_EQ(3 * DAY + 3600.0 + 120.0, server_runtime_state.clock.elapsed_game_seconds);
}

TEST_F(DebugRequests, SwitchedOffTheyAreDroppedUnreadWithOneLinePerConnection) {
    server_runtime_state.debug_requests = false;
    const std::string refused = "[Warning] [Network] Refused debug request DEBUG_SET_WORLD_CLOCK from player 7: debug requests are off.\n";
    Bytes short_request = set_world_clock(0.0, 1.0);
    // Cuts into the rate, the last value. With the switch on, a reader would run out of bytes
    // here; with it off, the size must not matter.
    short_request.resize(short_request.size() - 3);
    struct Step {
        const char* name;
        Bytes request;
        std::vector<std::string> lines;
    } steps[] = {
        {"the first of the connection is logged", set_world_clock(43200.0, 5.0), {refused}},
        {"a second one is not", set_world_clock(0.0, 0.0), {}},
        // Unread: a short one is not even answered with an error.
        {"nor a short one", short_request, {}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        Log_Capture capture;
        EXPECT_THAT(answers_to(step.request), IsEmpty());
        EXPECT_THAT(other_got(), IsEmpty());
        // Compares the whole log rather than the matching lines, so a malformed-request line for
        // the short packet would fail as well.
        EXPECT_EQ(step.lines, capture.lines());
        EXPECT_EQ(START, server_runtime_state.clock.elapsed_game_seconds);
        EXPECT_EQ(1.0, server_runtime_state.clock.rate);
    }

    // Another connection logs its own first refusal, even on the peer slot the last one left.
    ASSERT_TRUE(caller_.disconnect(server_->receive()));
    Test_Client again;
    ENetPeer* again_peer = server_->connect(again);
    ASSERT_NE(nullptr, again_peer);
    // The same player logs in again, so the line expected below shows that the mark for an already
    // logged refusal goes with the connection and not with the player id.
    server_->log_in(CALLER, again_peer);
    Log_Capture capture;
    EXPECT_TRUE(server_->deliver(again, {set_world_clock(0.0, 1.0), set_world_clock(0.0, 1.0)}));
    EXPECT_THAT(server_->command_stage_answers(again, again_peer), IsEmpty());
    EXPECT_EQ(std::vector<std::string>{refused}, capture.lines());
    EXPECT_EQ(START, server_runtime_state.clock.elapsed_game_seconds);
}

TEST_F(DebugRequests, TheGuardNamesALoggedInSenderByPlayerAndAnyOtherByAddress) {
    server_runtime_state.debug_requests = false;
    Test_Client stranger;
    ENetPeer* stranger_peer = server_->connect(stranger);
    ASSERT_NE(nullptr, stranger_peer);
    const std::string address(client_address_text(stranger_peer));
    Log_Capture capture;
    // The guard is called directly, without a packet. This sender has connected but never logged
    // in, so its line can name only the address.
    EXPECT_FALSE(debug_requests_allowed(stranger_peer, "SOME_QUERY"));
    EXPECT_FALSE(debug_requests_allowed(stranger_peer, "SOME_QUERY"));
    // The stranger's refusal has already been logged, yet this peer still gets its own line: one
    // connection does not silence another.
    EXPECT_FALSE(debug_requests_allowed(other_peer_, "OTHER_REQUEST"));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Warning] [Network] Refused debug request SOME_QUERY from " + address + ": debug requests are off.\n",
                            "[Warning] [Network] Refused debug request OTHER_REQUEST from player 8: debug requests are off.\n"));

    // On, every sender passes and nothing is logged.
    server_runtime_state.debug_requests = true;
    capture.clear();
    // This peer was refused a moment ago; the switch is read on each call, so an earlier refusal
    // does not stick.
    EXPECT_TRUE(debug_requests_allowed(stranger_peer, "SOME_QUERY"));
    EXPECT_TRUE(debug_requests_allowed(peer_, "OTHER_REQUEST"));
    EXPECT_THAT(capture.lines(), IsEmpty());
}

}  // namespace
