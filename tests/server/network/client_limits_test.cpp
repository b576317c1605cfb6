// The limits of one client connection on the server's own client host in this process: refusals counted
// and summed up per interval, a connection closed past the limit or when it stays without a login, and the
// audience index of the chunk subscriptions; and the handshakes of connects not yet completed.

#include "engine/platform/clock.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/network/account_creation_limit.h"
#include "targets/server/adapters/network/chunk_creation_budget.h"
#include "targets/server/adapters/network/client_handshake_table.h"
#include "targets/server/adapters/network/client_handshakes.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/network/contract_proposal_limit.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/network/network_events.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "definitions/context.h"
#include "tests/support/half_open_connects.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class ClientLimitsOnTheHost : public testing::Test {
protected:
    // The clock in whole seconds: a sum of it and whole seconds is exact, so that an interval ends exactly
    // where a test says (for some readings (t + 10) - t falls an ulp short of 10).
    static f64 whole_seconds_now() { return std::floor(clock_seconds()); }

    void SetUp() override {
        peer_ = server_.connect(client_);
        ASSERT_NE(nullptr, peer_);
        from_ = std::string(client_address_text(peer_));
    }

    Loopback_Server server_;
    Test_Client client_;
    ENetPeer* peer_ = nullptr;
    std::string from_;
};

TEST_F(ClientLimitsOnTheHost, AFloodOfRequestsNeedingALoginLeavesOneLineAndASummaryAndEndsTheConnection) {
    std::vector<Bytes> flood(150, client_packet::rpc(36, Wire_Writer().s64(0).s64(0).bytes()));
    ASSERT_TRUE(server_.deliver(client_, flood));
    Log_Capture capture;
    // A frame handles a share of them; the following frames the rest, until the connection is closed.
    ASSERT_TRUE(client_.wait_for_disconnect(
        [] {
            server_receive_frame();
            process_server_commands();
        },
        std::chrono::seconds(10)));
    std::vector<std::string> lines = capture.matching("RPC");
    ASSERT_EQ(11u, lines.size());
    for (std::size_t i = 0; i < 10; ++i) EXPECT_EQ("[Info] [Warning] Dropping unauthenticated RPC.\n", lines[i]);
    EXPECT_EQ("[Info] [Warning] Dropping unauthenticated RPC. (91 more from " + from_ + ")\n", lines[10]);
    EXPECT_EQ(1u, capture.matching("[Warning] [Network] Closing the connection of " + from_ + ": more than 100 refused requests.").size());
    EXPECT_EQ(1u, capture.matching("player disconnected before logging in").size());
    EXPECT_TRUE(server_runtime_state.incoming_packets.empty());
}

TEST_F(ClientLimitsOnTheHost, RefusalsOfAnIntervalAreSummedUpWhenItEndsAndTheNextIntervalStartsWithItsOwnLine) {
    // Logged in, so that the grace period does not end the connection meanwhile.
    server_.log_in(5, peer_);
    const f64 t = whole_seconds_now();
    Log_Capture capture;
    for (int i = 0; i < CLIENT_REFUSAL_LINES_PER_INTERVAL; ++i) EXPECT_TRUE(note_client_refusal(peer_, CLIENT_REFUSAL::MALFORMED_PACKET, t));
    EXPECT_TRUE(client_refusal_line_written(peer_, CLIENT_REFUSAL::MALFORMED_PACKET));
    for (int i = 1; i <= 5; ++i) EXPECT_FALSE(note_client_refusal(peer_, CLIENT_REFUSAL::MALFORMED_PACKET, t + i));
    EXPECT_FALSE(client_refusal_line_written(peer_, CLIENT_REFUSAL::MALFORMED_PACKET));
    // Another kind counts on its own.
    for (int i = 0; i < CLIENT_REFUSAL_LINES_PER_INTERVAL; ++i) EXPECT_TRUE(note_client_refusal(peer_, CLIENT_REFUSAL::FAR_SUBSCRIPTION, t + 5));
    EXPECT_THAT(take_clients_to_close(t + 9), IsEmpty());
    EXPECT_THAT(capture.lines(), IsEmpty()) << "the interval has not ended";
    EXPECT_THAT(take_clients_to_close(t + 10), IsEmpty());
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Dropped malformed packets. (5 more from " + from_ + ")\n"));
    capture.clear();
    EXPECT_TRUE(note_client_refusal(peer_, CLIENT_REFUSAL::MALFORMED_PACKET, t + 11));
    EXPECT_FALSE(note_client_refusal(peer_, CLIENT_REFUSAL::FAR_SUBSCRIPTION, t + 12));
    EXPECT_THAT(capture.lines(), IsEmpty());
    // The connection goes: what it still owes is written then.
    client_disconnected(peer_);
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Ignoring subscriptions to chunks outside the world. (1 more from " + from_ + ")\n"));
}

// Refused game requests come in ordinary play too, so a logged-in connection is closed only past many of one
// kind within one interval; the kinds no client sends unless broken keep their small limit for the run.
TEST_F(ClientLimitsOnTheHost, ALoggedInConnectionIsClosedOnlyPastManyRefusedGameRequestsOfOneKindInOneInterval) {
    server_.log_in(5, peer_);
    const struct {
        const char* what;
        bool command;                  // a refused SPAWN_WALL, else a camera outside the world
        std::vector<s64> per_interval;  // refusals sent in each of consecutive intervals
        bool closes;
    } cases[] = {
        {"commands up to the limit in one interval", true, {CLIENT_GAME_REFUSAL_LIMIT}, false},
        {"one command past it", true, {CLIENT_GAME_REFUSAL_LIMIT + 1}, true},
        {"the limit in each of three intervals", true, {CLIENT_GAME_REFUSAL_LIMIT, CLIENT_GAME_REFUSAL_LIMIT, CLIENT_GAME_REFUSAL_LIMIT}, false},
        {"cameras past it", false, {CLIENT_GAME_REFUSAL_LIMIT + 1}, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        f64 t = clock_seconds();
        client_connected(peer_, t);
        Log_Capture capture;
        for (s64 sent : c.per_interval) {
            for (s64 i = 0; i < sent; ++i) {
                if (c.command) note_client_command_refusal(peer_, PlayerCommandKind::SPAWN_WALL, t);
                else note_client_refusal(peer_, CLIENT_REFUSAL::CAMERA_OUTSIDE_WORLD, t);
            }
            // Well into the next interval: an interval that ends exactly at a float sum could round either way.
            t += CLIENT_REFUSAL_LOG_INTERVAL + 0.5;
        }
        EXPECT_EQ(client_closing(peer_), c.closes);
        EXPECT_EQ(capture.matching("more than 20000 refused requests.").size(), c.closes ? 1u : 0u);
    }
    client_connected(peer_, clock_seconds());
    // A malformed packet is no game request: a hundred of them in the run close even a logged-in connection.
    for (s64 i = 0; i <= CLIENT_REFUSAL_LIMIT; ++i)
        note_client_refusal(peer_, CLIENT_REFUSAL::MALFORMED_PACKET, clock_seconds() + static_cast<f64>(i));
    EXPECT_TRUE(client_closing(peer_));
}

TEST_F(ClientLimitsOnTheHost, AConnectionWithoutALoginIsClosedAfterTheGracePeriodAndALoggedInOneIsNot) {
    Test_Client second;
    ENetPeer* logged_in = server_.connect(second);
    ASSERT_NE(nullptr, logged_in);
    server_.log_in(5, logged_in);
    const f64 now = clock_seconds();
    Log_Capture capture;
    EXPECT_THAT(take_clients_to_close(now + CLIENT_LOGIN_GRACE_SECONDS - 1), IsEmpty());
    EXPECT_THAT(take_clients_to_close(now + CLIENT_LOGIN_GRACE_SECONDS + 1), ElementsAre(peer_));
    EXPECT_THAT(capture.lines(), ElementsAre("[Info] [Network] Closing the connection of " + from_ + ": no login within 10 s.\n"));
    close_client_connection(peer_);
    ASSERT_TRUE(client_.wait_for_disconnect(server_.receive(), std::chrono::seconds(10)));
    EXPECT_THAT(take_clients_to_close(now + 100), IsEmpty()) << "gone, and the logged-in one stays";
    EXPECT_TRUE(second.connected() && !second.disconnected());
}

// Requests admitted at a sustained rate with a burst on top; a connection refused for its rate, without a
// quiet second, for ten seconds is to be closed. Each case is a run of stretches, one after the other, each
// sending its requests evenly over its seconds (all at one instant for 0 s).
TEST(ClientRequestRate, AdmitsTheBurstAndTheRateAndClosesOnlyAStayBeyondItOfTenSeconds) {
    struct Stretch {
        f64 seconds;
        s64 requests;
    };
    const struct {
        const char* what;
        std::vector<Stretch> stretches;
        s64 admitted;       // within two, for the sums of the clock's fractions
        f64 closes_at;      // below 0: never
    } cases[] = {
        {"the burst at one instant", {{0, 400}}, 400, -1},
        {"one past the burst", {{0, 401}}, 400, -1},
        {"the rate itself for a minute", {{60, 12000}}, 12000, -1},
        {"twice the rate for 11.5 s: beyond it from 2 s on, for 9.5 s", {{11.5, 4600}}, 400 + 2300, -1},
        {"twice the rate for 12.5 s: closed once beyond it for 10 s", {{12.5, 5000}}, 400 + 2500, 12.0},
        {"beyond for 9 s, a quiet second, beyond again for 9 s", {{11, 4400}, {1, 0}, {9, 3600}}, 400 + 2200 + 200 + 1800, -1},
        {"beyond for 9 s, a quarter second quiet, beyond again: the stay goes on", {{11, 4400}, {0.25, 0}, {3, 1200}}, 400 + 2200 + 50 + 600, 12.0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        Client_Request_Rate rate;
        s64 admitted = 0;
        f64 closed_at = -1;
        f64 start = 1000.0;
        for (const Stretch& stretch : c.stretches) {
            for (s64 i = 0; i < stretch.requests; ++i) {
                const f64 now = start + stretch.seconds * static_cast<f64>(i) / static_cast<f64>(stretch.requests);
                const CLIENT_RATE_VERDICT verdict = admit_client_request(rate, now);
                admitted += verdict == CLIENT_RATE_VERDICT::ADMITTED;
                if (verdict == CLIENT_RATE_VERDICT::CLOSE && closed_at < 0) closed_at = now - 1000.0;
            }
            start += stretch.seconds;
        }
        EXPECT_NEAR(static_cast<f64>(admitted), static_cast<f64>(c.admitted), 2.0);
        if (c.closes_at < 0) EXPECT_LT(closed_at, 0) << "closed at " << closed_at;
        else EXPECT_NEAR(closed_at, c.closes_at, 0.02);
    }
}

// Each connection's first packets of the frame are handled, up to the budget; the rest wait in order.
TEST(FrameShare, TakesEachConnectionsFirstPacketsUpToTheBudgetAndKeepsTheRestInOrder) {
    ENetPeer peers[3] = {};
    u8 bytes[64] = {};
    auto queue_of = [&](const std::string& order) {
        std::vector<Queued_Server_Packet> queue;
        for (std::size_t i = 0; i < order.size(); ++i) queue.push_back({&peers[order[i] - 'a'], &bytes[i], 1});
        return queue;
    };
    auto order_of = [&](const std::vector<Queued_Server_Packet>& queue) {
        std::string order;
        for (const Queued_Server_Packet& queued : queue) order += static_cast<char>('a' + (queued.peer - peers));
        return order;
    };
    auto positions_of = [&](const std::vector<Queued_Server_Packet>& queue) {
        std::vector<long> at;
        for (const Queued_Server_Packet& queued : queue) at.push_back(queued.data - bytes);
        return at;
    };
    const struct {
        const char* queue;
        s64 budget;
        const char* handled;
        const char* waiting;
    } cases[] = {
        {"", 2, "", ""},
        {"ab", 2, "ab", ""},
        {"aaab", 2, "aab", "a"},
        {"aaaaab", 2, "aab", "aaa"},
        {"aaaabbbc", 3, "aaabbbc", "a"},
        {"abababab", 2, "abab", "abab"},
        {"caaaaaaaaac", 1, "ca", "aaaaaaaac"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.queue);
        std::vector<Queued_Server_Packet> queue = queue_of(c.queue);
        const std::vector<Queued_Server_Packet> share = take_frame_share(queue, c.budget);
        EXPECT_EQ(c.handled, order_of(share));
        EXPECT_EQ(c.waiting, order_of(queue));
        // Each keeps its own bytes, and the waiting ones stay in arrival order.
        std::vector<long> all = positions_of(share);
        const std::vector<long> rest = positions_of(queue);
        EXPECT_TRUE(std::is_sorted(rest.begin(), rest.end()));
        all.insert(all.end(), rest.begin(), rest.end());
        std::sort(all.begin(), all.end());
        std::vector<long> every(std::strlen(c.queue));
        for (std::size_t i = 0; i < every.size(); ++i) every[i] = static_cast<long>(i);
        EXPECT_EQ(every, all);
    }
}

// A flooding connection's packets beyond the frame's share wait for the next frames, with their bytes kept
// past the frame's temporary storage, behind another connection's request of the same frame; and they go
// with their connection.
TEST_F(ClientLimitsOnTheHost, PacketsBeyondTheFramesShareWaitBehindAnotherConnectionsAndGoWithTheirConnection) {
    server_.log_in(5, peer_);
    Test_Client other;
    ENetPeer* other_peer = server_.connect(other);
    ASSERT_NE(nullptr, other_peer);
    const s64 flood = 2 * CLIENT_REQUESTS_PER_FRAME + 8;
    std::vector<Bytes> sent;
    for (s64 i = 0; i < flood; ++i) {
        sent.push_back(client_packet::login_request("someone" + std::to_string(i)));
        ASSERT_TRUE(client_.send(sent.back()));
    }
    ASSERT_TRUE(client_.wait_for_sends_acknowledged(server_.receive()));
    // Player 5's name, which player 5 holds elsewhere.
    ASSERT_TRUE(other.send(client_packet::login_request("player5")));
    ASSERT_TRUE(other.wait_until([&] { return static_cast<s64>(server_runtime_state.incoming_packets.size()) == flood + 1; }, server_.receive()));

    Log_Capture capture;
    process_server_commands();
    const std::string flooded = "[Info] [Network] Sending login reply: result=ALREADY_AUTHENTICATED player_id=0 camera=(0, 0)\n";
    const std::string bystander = "[Info] [Network] Sending login reply: result=ALREADY_LOGGED_IN player_id=0 camera=(0, 0)\n";
    std::vector<std::string> expected(static_cast<std::size_t>(CLIENT_REQUESTS_PER_FRAME), flooded);
    expected.push_back(bystander);
    EXPECT_EQ(expected, capture.matching("Sending login reply"));
    ASSERT_EQ(static_cast<std::size_t>(flood - CLIENT_REQUESTS_PER_FRAME), server_runtime_state.incoming_packets.size());

    // The frame ends: its temporary storage is reset and written over by the next frame.
    context().temporary_storage.reset();
    std::memset(context().temporary_storage.allocate_array<u8>(4096), 0xEE, 4096);
    for (std::size_t i = 0; i < server_runtime_state.incoming_packets.size(); ++i) {
        const Queued_Server_Packet& queued = server_runtime_state.incoming_packets[i];
        EXPECT_EQ(peer_, queued.peer);
        EXPECT_EQ(sent[i + static_cast<std::size_t>(CLIENT_REQUESTS_PER_FRAME)], Bytes(queued.data, queued.data + queued.count)) << i;
    }
    capture.clear();
    process_server_commands();
    EXPECT_EQ(static_cast<std::size_t>(CLIENT_REQUESTS_PER_FRAME), capture.matching("Sending login reply").size());
    ASSERT_EQ(8u, server_runtime_state.incoming_packets.size());

    // The client goes with eight requests still waiting: they go with it.
    capture.clear();
    ASSERT_TRUE(client_.disconnect(server_.receive()));
    EXPECT_TRUE(server_runtime_state.incoming_packets.empty());
    process_server_commands();
    EXPECT_THAT(capture.matching("Sending login reply"), IsEmpty());
    EXPECT_EQ(0u, server_runtime_state.incoming_packets.capacity());
}

// Requests past the rate are refused unread with a few lines and a summary; a connection that stays past
// it is closed, and the next connection from its address, within the minute, starts where it left off.
TEST_F(ClientLimitsOnTheHost, ARateFloodIsRefusedClosedAndRememberedByItsAddressForAMinute) {
    server_.log_in(5, peer_);
    const f64 t = clock_seconds();
    client_connected(peer_, t);
    Log_Capture capture;
    // Twice the rate: the burst is spent after two seconds, then half of the requests are refused.
    s64 refused = 0;
    f64 now = t;
    for (s64 i = 0; i < 4400; ++i) {
        now = t + static_cast<f64>(i) / (2 * CLIENT_REQUEST_RATE);
        refused += !client_request_admitted(peer_, now);
    }
    EXPECT_NEAR(static_cast<f64>(refused), 4400.0 - 400 - 2200, 2.0);
    EXPECT_FALSE(client_closing(peer_)) << "beyond the rate for 9 s only";
    EXPECT_EQ(static_cast<std::size_t>(CLIENT_REFUSAL_LINES_PER_INTERVAL),
              capture.matching("[Warning] [Network] Dropping requests from " + from_ + ": more than 200 a second.").size());
    // The rest summed up at the end of the interval, 10 s from the first refusal (at 2 s).
    EXPECT_THAT(take_clients_to_close(t + 12.5), IsEmpty());
    const std::vector<std::string> summaries = capture.matching("Dropped requests past the rate. (");
    ASSERT_EQ(1u, summaries.size());
    EXPECT_EQ("[Warning] [Network] Dropped requests past the rate. (" + std::to_string(refused - CLIENT_REFUSAL_LINES_PER_INTERVAL) +
                  " more from " + from_ + ")\n",
              summaries[0]);
    client_disconnected(peer_);

    // Back from the same address: within the minute the time beyond the rate goes on where it was (the
    // refilled burst spent first), so one more second beyond it closes the connection; after the minute the
    // address starts afresh.
    const struct {
        const char* what;
        f64 back_after;
        bool closes;
    } cases[] = {{"within the minute", 2.0, true}, {"after the minute", CLIENT_RATE_MEMORY_SECONDS + 1, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        reset_client_limits();
        client_connected(peer_, t);
        for (s64 i = 0; i < 4400; ++i) client_request_admitted(peer_, t + static_cast<f64>(i) / (2 * CLIENT_REQUEST_RATE));
        capture.clear();
        client_disconnected(peer_);
        const f64 back = now + c.back_after;
        client_connected(peer_, back);
        for (s64 i = 0; i < 1600; ++i) client_request_admitted(peer_, back + static_cast<f64>(i) / (2 * CLIENT_REQUEST_RATE));
        EXPECT_EQ(c.closes, client_closing(peer_));
        EXPECT_EQ(c.closes ? 1u : 0u,
                  capture.matching("[Warning] [Network] Closing the connection of " + from_ + ": more than 200 requests a second for 10 s.").size());
        client_disconnected(peer_);
    }
    reset_client_limits();
}

// The "queued" line of a game command is written for the first ones of its kind in an interval and summed
// up after; however many there are, they close nothing.
TEST_F(ClientLimitsOnTheHost, QueuedCommandLinesAreSummedUpPerKindAndNeverCloseTheConnection) {
    server_.log_in(5, peer_);
    const f64 t = whole_seconds_now();
    Log_Capture capture;
    s64 written = 0;
    for (s64 i = 0; i < 3 * CLIENT_REFUSAL_LIMIT; ++i) written += note_client_command_queued(peer_, PlayerCommandKind::SPAWN_WALL, t);
    EXPECT_EQ(CLIENT_REFUSAL_LINES_PER_INTERVAL, written);
    EXPECT_TRUE(note_client_command_queued(peer_, PlayerCommandKind::GATHER, t)) << "another kind counts on its own";
    // A refused command of the same kind is counted apart from the queued ones.
    EXPECT_TRUE(note_client_command_refusal(peer_, PlayerCommandKind::SPAWN_WALL, t));
    EXPECT_FALSE(client_closing(peer_));
    EXPECT_THAT(take_clients_to_close(t + CLIENT_REFUSAL_LOG_INTERVAL), IsEmpty());
    EXPECT_THAT(capture.lines(), ElementsAre("[Info] [Network] Queued SPAWN_WALL commands. (290 more from " + from_ + ")\n"));
}

TEST(AccountCreationLimit, AnAddressMayCreateAFewAccountsPerWindowAndARefusalIsLoggedOncePerWindow) {
    reset_account_creation_limit();
    Log_Capture capture;
    for (s64 i = 0; i < ACCOUNT_CREATIONS_PER_ADDRESS; ++i) EXPECT_TRUE(account_creation_allowed(1, "10.0.0.1:5", "n", 100.0 + i));
    EXPECT_FALSE(account_creation_allowed(1, "10.0.0.1:5", "eleventh", 120.0));
    EXPECT_FALSE(account_creation_allowed(1, "10.0.0.1:6", "twelfth", 130.0));
    EXPECT_TRUE(account_creation_allowed(2, "10.0.0.2:5", "elsewhere", 130.0)) << "another address counts on its own";
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Login: not creating account 'eleventh' for 10.0.0.1:5: 10 new accounts "
                                             "from that address within 60 s.\n"));
    EXPECT_TRUE(account_creation_allowed(1, "10.0.0.1:5", "later", 100.0 + ACCOUNT_CREATION_WINDOW_SECONDS));
    reset_account_creation_limit();
}

// Addresses that created an account long ago are not kept for the run: once there are many windows, the
// ended ones go at the next creation, while an address within its window keeps its count (and its refusal).
TEST(AccountCreationLimit, TheWindowsOfIdleAddressesAreDroppedAndALiveWindowIsKept) {
    reset_account_creation_limit();
    Log_Capture capture;
    const u32 busy = 1u << 24;
    for (u32 address = 1; address < ACCOUNT_CREATION_ADDRESSES_KEPT; ++address)
        ASSERT_TRUE(account_creation_allowed(address, "10.0.0.1:5", "once", 100.0));
    for (s64 i = 0; i < ACCOUNT_CREATIONS_PER_ADDRESS; ++i) ASSERT_TRUE(account_creation_allowed(busy, "10.0.0.2:5", "busy", 130.0));
    EXPECT_FALSE(account_creation_allowed(busy, "10.0.0.2:5", "past", 131.0));
    EXPECT_EQ(ACCOUNT_CREATION_ADDRESSES_KEPT, account_creation_addresses_kept());

    const f64 later = 100.0 + ACCOUNT_CREATION_WINDOW_SECONDS;
    EXPECT_TRUE(account_creation_allowed(busy + 1, "10.0.0.3:5", "newcomer", later));
    EXPECT_EQ(2u, account_creation_addresses_kept()) << "the busy address and the newcomer";
    EXPECT_FALSE(account_creation_allowed(busy, "10.0.0.2:5", "still", later)) << "the busy address's window goes on";
    EXPECT_TRUE(account_creation_allowed(1, "10.0.0.1:5", "again", later)) << "a dropped address starts a new window";
    EXPECT_EQ(3u, account_creation_addresses_kept());
    EXPECT_EQ(1u, capture.lines().size()) << "the one refusal line of the busy window";
    reset_account_creation_limit();
}

// One address holds at most its share of the host's connections, logged in or not. A connect past it is
// refused at once with its disconnect data while another address still connects; the refusals of an
// interval write one line and a summary; and the address's count goes down as soon as one of its
// connections goes, closed by the server or left by the client.
TEST(AddressConnectionShare, AConnectPastTheShareIsRefusedAndTheShareComesBackWhenAConnectionGoes) {
    Loopback_Server server;
    address_connection_limit = 2;
    auto port_of = [](const Test_Client& client) { return std::to_string(client.local_port()); };
    Test_Client first;
    Test_Client second;
    ENetPeer* first_peer = server.connect(first);
    ENetPeer* second_peer = server.connect(second);
    ASSERT_NE(nullptr, first_peer);
    ASSERT_NE(nullptr, second_peer);
    server.log_in(7, first_peer);
    const u32 home = first_peer->address.host;
    EXPECT_EQ(2, client_connections_from(home));

    Log_Capture capture;
    Test_Client third;
    Test_Client fourth;
    for (Test_Client* refused : {&third, &fourth}) {
        // The connect may be seen made before its refusal arrives, or not at all.
        (void)refused->connect(server.port, server.receive());
        ASSERT_TRUE(refused->wait_for_disconnect(server.receive()));
        EXPECT_EQ(ADDRESS_CONNECTIONS_DISCONNECT_DATA, refused->disconnect_data());
    }
    EXPECT_EQ(2, client_connections_from(home));
    Test_Client elsewhere("127.0.0.2");
    ENetPeer* elsewhere_peer = server.connect(elsewhere);
    ASSERT_NE(nullptr, elsewhere_peer);
    server.log_in(8, elsewhere_peer);
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Refusing the connection of 127.0.0.1:" + port_of(third) +
                                                 ": its address holds 2 connections, the most one address may.\n",
                                             "[Info] [Network] A new client connected from 127.0.0.2:" + port_of(elsewhere) + "\n"));

    // The interval ends: the other refusal is summed up, and the connection without a login is closed.
    capture.clear();
    const f64 later = clock_seconds() + CONNECT_REFUSAL_LOG_INTERVAL + 1.0;
    EXPECT_THAT(take_clients_to_close(later), ElementsAre(second_peer));
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Refused connections past the address's share. (1 more from 127.0.0.1)\n",
                                             "[Info] [Network] Closing the connection of 127.0.0.1:" + port_of(second) +
                                                 ": no login within 10 s.\n"));
    close_client_connection(second_peer);
    EXPECT_EQ(1, client_connections_from(home));
    Test_Client fifth;
    ASSERT_NE(nullptr, server.connect(fifth));
    EXPECT_EQ(2, client_connections_from(home));

    // A client that leaves gives its slot back too; the next refusal starts a new interval with its line.
    ASSERT_TRUE(first.disconnect(server.receive()));
    EXPECT_EQ(1, client_connections_from(home));
    Test_Client sixth;
    ASSERT_NE(nullptr, server.connect(sixth));
    capture.clear();
    Test_Client seventh;
    (void)seventh.connect(server.port, server.receive());
    ASSERT_TRUE(seventh.wait_for_disconnect(server.receive()));
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Refusing the connection of 127.0.0.1:" + port_of(seventh) +
                                             ": its address holds 2 connections, the most one address may.\n"));
    EXPECT_EQ(1, client_connections_from(elsewhere_peer->address.host));
}

TEST(ChunkCreationBudget, APlayersShareIsKeptForTheRunAndRefusalsAreLoggedOncePerInterval) {
    reset_chunk_creation_budget();
    const Chunk_Creator player{3, 1, "10.0.0.1:5"};
    const Chunk_Creator elsewhere{4, 2, "10.0.0.2:5"};
    for (s64 i = 0; i < PLAYER_CHUNK_CREATION_LIMIT; ++i) {
        ASSERT_TRUE(chunk_creation_allowed(player, chunk_key(i, 0), 0.0));
        count_chunk_created_by(player);
    }
    Log_Capture capture;
    EXPECT_FALSE(chunk_creation_allowed(player, chunk_key(-1, 0), 1.0));
    EXPECT_FALSE(chunk_creation_allowed(player, chunk_key(-2, 0), 2.0));
    EXPECT_FALSE(chunk_creation_allowed(player, chunk_key(-3, 0), 3.0));
    EXPECT_TRUE(chunk_creation_allowed(elsewhere, chunk_key(-1, 0), 3.0)) << "another player has its own share";
    EXPECT_FALSE(chunk_creation_allowed(player, chunk_key(-4, 0), 1.0 + CHUNK_CREATION_REFUSAL_LOG_INTERVAL));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Warning] [Network] Refusing subscription of player 3 to chunk (-1, 0): its subscriptions created 1024 "
                            "chunks, the most one player may. (0 more refused before)\n",
                            "[Warning] [Network] Refusing subscription of player 3 to chunk (-4, 0): its subscriptions created 1024 "
                            "chunks, the most one player may. (2 more refused before)\n"));
    reset_chunk_creation_budget();
}

// The players of one address share one budget, whichever of them spends it and whichever connection they
// come on: a handful of fresh accounts brings no more chunks than one. Another address has its own, and
// the refusals of one address write one line per interval, whichever of its players is refused.
TEST(ChunkCreationBudget, ThePlayersOfOneAddressShareOneBudget) {
    reset_chunk_creation_budget();
    const s64 configured = address_chunk_creation_limit;
    address_chunk_creation_limit = 10;
    const Chunk_Creator accounts[] = {{11, 1, "10.0.0.1:5"}, {12, 1, "10.0.0.1:6"}, {13, 1, "10.0.0.1:7"}, {14, 1, "10.0.0.1:8"}};
    Log_Capture capture;
    s64 created = 0;
    for (s64 i = 0; i < 40; ++i) {
        const Chunk_Creator& creator = accounts[i % 4];
        if (!chunk_creation_allowed(creator, chunk_key(i, 7), 0.0)) continue;
        count_chunk_created_by(creator);
        created += 1;
    }
    EXPECT_EQ(10, created);
    EXPECT_EQ(10, chunks_created_from(1));
    EXPECT_EQ(3, chunks_created_by(11));
    EXPECT_EQ(2, chunks_created_by(14));

    const Chunk_Creator newcomer{15, 1, "10.0.0.1:9"};
    const Chunk_Creator elsewhere{16, 2, "10.0.0.2:5"};
    EXPECT_FALSE(chunk_creation_allowed(newcomer, chunk_key(100, 7), 1.0)) << "a new account of the address finds the budget spent";
    EXPECT_TRUE(chunk_creation_allowed(elsewhere, chunk_key(100, 7), 2.0)) << "another address has its own budget";
    EXPECT_FALSE(chunk_creation_allowed(accounts[1], chunk_key(102, 7), CHUNK_CREATION_REFUSAL_LOG_INTERVAL));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Warning] [Network] Refusing subscription of player 13 from 10.0.0.1:7 to chunk (10, 7): the subscriptions "
                            "of its address's players created 10 chunks, the most one address may. (0 more refused before)\n",
                            "[Warning] [Network] Refusing subscription of player 12 from 10.0.0.1:6 to chunk (102, 7): the subscriptions "
                            "of its address's players created 10 chunks, the most one address may. (30 more refused before)\n"));
    address_chunk_creation_limit = configured;
    reset_chunk_creation_budget();
}

// Proposals are counted per address over a window, whoever proposes and whatever became of the earlier
// ones; the first refusal of a window writes the one line, and the next window starts afresh.
TEST(ContractProposalLimit, AnAddressMayProposeAFewContractsPerWindowAndARefusalIsLoggedOncePerWindow) {
    reset_contract_proposal_limit();
    const s64 configured = contract_proposals_per_window;
    contract_proposals_per_window = 3;
    auto proposal = [](u32 address, std::string_view text, player_id actor) {
        return Contract_Proposal_Request{address, text, actor, actor, 99, 0};
    };
    Log_Capture capture;
    EXPECT_TRUE(contract_proposal_allowed(proposal(1, "10.0.0.1:5", 21), 100.0));
    EXPECT_TRUE(contract_proposal_allowed(proposal(1, "10.0.0.1:5", 21), 101.0));
    EXPECT_TRUE(contract_proposal_allowed(proposal(1, "10.0.0.1:6", 22), 102.0)) << "another account of the address counts too";
    EXPECT_FALSE(contract_proposal_allowed(proposal(1, "10.0.0.1:5", 21), 103.0));
    EXPECT_FALSE(contract_proposal_allowed(proposal(1, "10.0.0.1:6", 22), 150.0));
    EXPECT_TRUE(contract_proposal_allowed(proposal(2, "10.0.0.2:5", 23), 150.0)) << "another address counts on its own";
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Rejected player contract proposal actor=21 liege=21 vassal=99 "
                                             "supersedes=0: 3 proposals from 10.0.0.1:5 within 60 s.\n"));
    capture.clear();
    EXPECT_TRUE(contract_proposal_allowed(proposal(1, "10.0.0.1:5", 21), 100.0 + CONTRACT_PROPOSAL_WINDOW_SECONDS));
    EXPECT_TRUE(contract_proposal_allowed(proposal(1, "10.0.0.1:5", 21), 101.0 + CONTRACT_PROPOSAL_WINDOW_SECONDS));
    EXPECT_TRUE(contract_proposal_allowed(proposal(1, "10.0.0.1:5", 21), 102.0 + CONTRACT_PROPOSAL_WINDOW_SECONDS));
    EXPECT_FALSE(contract_proposal_allowed(proposal(1, "10.0.0.1:5", 21), 103.0 + CONTRACT_PROPOSAL_WINDOW_SECONDS));
    EXPECT_EQ(1u, capture.lines().size()) << "the new window's first refusal writes its line";
    contract_proposals_per_window = configured;
    reset_contract_proposal_limit();
}

// A send to a chunk's subscribers reads that chunk's audience only; the audience follows every add and
// removal, in the order the players subscribed.
TEST(ChunkSubscriptionAudience, FollowsAddsAndRemovalsOfEveryKind) {
    Chunk_Subscription_List list;
    EXPECT_THAT(list.audience(chunk_key(1, 1)), IsEmpty());
    list.add(1, chunk_key(1, 1));
    list.add(2, chunk_key(1, 1));
    list.add(3, chunk_key(1, 1));
    list.add(2, chunk_key(5, 5));
    EXPECT_FALSE(list.add(2, chunk_key(1, 1)));
    EXPECT_THAT(list.audience(chunk_key(1, 1)), ElementsAre(1, 2, 3));
    EXPECT_TRUE(list.remove(2, chunk_key(1, 1)));
    EXPECT_FALSE(list.remove(2, chunk_key(1, 1)));
    EXPECT_THAT(list.audience(chunk_key(1, 1)), ElementsAre(1, 3));
    EXPECT_TRUE(list.contains(2, chunk_key(5, 5)));
    list.add(2, chunk_key(1, 1));
    EXPECT_THAT(list.audience(chunk_key(1, 1)), ElementsAre(1, 3, 2));
    list.remove_player(2);
    EXPECT_THAT(list.audience(chunk_key(1, 1)), ElementsAre(1, 3));
    EXPECT_THAT(list.audience(chunk_key(5, 5)), IsEmpty());
    EXPECT_FALSE(list.contains(2, chunk_key(5, 5)));
    EXPECT_EQ(2u, list.size());
    // Every entry left can still be found and removed after the moves.
    EXPECT_TRUE(list.remove(3, chunk_key(1, 1)));
    EXPECT_TRUE(list.remove(1, chunk_key(1, 1)));
    EXPECT_TRUE(list.empty());
    EXPECT_THAT(list.audience(chunk_key(1, 1)), IsEmpty());
}

// Handshakes: connects that never answer the verify, sent as a forged source would, count toward their
// address's share from their first datagram, one past the share is refused at once, and the others give
// their peers back at the deadline; the refusals of many addresses are written as a few lines.

u32 loopback_address_of(const std::string& host) {
    in_addr address{};
    inet_pton(AF_INET, host.c_str(), &address);
    return address.s_addr;
}

std::size_t handshake_lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t count = 0;
    for (const std::string& line : lines)
        if (line.find(text) != std::string::npos) count += 1;
    return count;
}

// Services the host until `done` holds (bounded: false when it never did).
template <typename Done>
bool receive_until_handshakes(const Loopback_Server& server, Done done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!done()) {
        if (std::chrono::steady_clock::now() >= until) return false;
        server.receive()();
    }
    return true;
}

TEST(ClientHandshakes, AHandshakeCountsTowardItsAddressFromItsConnectAndGoesAtTheDeadline) {
    Loopback_Server server;
    address_connection_limit = 2;
    Log_Capture capture;
    const std::string host = "127.0.9.1";
    const u32 address = loopback_address_of(host);
    Half_Open_Connects forged({host}, server.port);
    ASSERT_TRUE(forged.ok());
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(forged.send_one(0));
    // Two are held; the third is refused as soon as it arrives, with one line.
    ASSERT_TRUE(receive_until_handshakes(server, [&] { return client_handshakes_from(address) == 2 && !capture.lines().empty(); }));
    const f64 first_refusal = std::floor(clock_seconds());
    EXPECT_EQ(1u, handshake_lines_containing(capture.lines(), "[Warning] [Network] Refusing the connection of 127.0.9.1:"));
    EXPECT_EQ(1u, handshake_lines_containing(capture.lines(), ": its address holds 2 connections, the most one address may."));
    EXPECT_EQ(0, client_connections_from(address));

    // Another address connects meanwhile.
    Test_Client elsewhere("127.0.9.2");
    ASSERT_NE(nullptr, server.connect(elsewhere));

    // At the deadline the two give their peers back (summed into the address's line), and the address
    // connects again.
    check_client_handshakes(clock_seconds() + CLIENT_HANDSHAKE_LIFETIME_SECONDS, clock_seconds() + CLIENT_HANDSHAKE_LIFETIME_SECONDS);
    EXPECT_EQ(0, client_handshakes_from(address));
    // The refused one was told why, and so were the two dropped, each with the data of its own cause.
    std::vector<std::uint32_t> told;
    ASSERT_TRUE(receive_until_handshakes(server, [&] {
        for (std::uint32_t data : forged.read_disconnects(0)) told.push_back(data);
        return told.size() >= 3;
    }));
    EXPECT_THAT(told, ElementsAre(ADDRESS_CONNECTIONS_DISCONNECT_DATA, HANDSHAKE_DROPPED_DISCONNECT_DATA, HANDSHAKE_DROPPED_DISCONNECT_DATA));
    Test_Client back(host.c_str());
    ASSERT_NE(nullptr, server.connect(back));
    EXPECT_EQ(1, client_connections_from(address));
    EXPECT_EQ(1u, handshake_lines_containing(capture.lines(), "127.0.9.1") - handshake_lines_containing(capture.lines(), "A new client connected from 127.0.9.1"))
        << "one line of the address in the interval";

    capture.clear();
    flush_connect_refusal_lines(first_refusal + CONNECT_REFUSAL_LOG_INTERVAL + 1.0);
    EXPECT_THAT(capture.lines(), ElementsAre("[Warning] [Network] Dropped handshakes not completed in time. (2 more from 127.0.9.1)\n"));
}

// A handshake is judged by its lifetime only once everything that came for the host has been read (an
// answer waiting in the socket then completes it first), and one dropped is told at once.
TEST(ClientHandshakes, AHandshakeIsJudgedByItsLifetimeOnlyOnceEverythingThatCameWasRead) {
    Loopback_Server server;
    Test_Client client("127.0.9.3");
    // The server's peer waits for the verify's answer; the client has it and answers at once.
    ASSERT_NE(nullptr, server.connect(client));
    ENetPeer* peer = server.peer_of(client);
    ASSERT_NE(nullptr, peer);
    EXPECT_EQ(ENET_PEER_STATE_CONNECTED, peer->state);
    EXPECT_EQ(0, client_handshakes_from(loopback_address_of("127.0.9.3")));

    // A handshake whose answer is still in the socket, while the process was held up past its lifetime:
    // no judgement before the read, and the read completes it.
    Half_Open_Connects half({"127.0.9.4"}, server.port);
    ASSERT_TRUE(half.send_one(0));
    const u32 address = loopback_address_of("127.0.9.4");
    ASSERT_TRUE(receive_until_handshakes(server, [&] { return client_handshakes_from(address) == 1; }));
    // Not judged: the lifetime has passed, but nothing says every datagram was read.
    check_client_handshakes(clock_seconds() + 2 * CLIENT_HANDSHAKE_LIFETIME_SECONDS);
    EXPECT_EQ(1, client_handshakes_from(address));
    // Judged as of a time by which everything was read: gone, and told.
    check_client_handshakes(clock_seconds() + 2 * CLIENT_HANDSHAKE_LIFETIME_SECONDS, clock_seconds() + CLIENT_HANDSHAKE_LIFETIME_SECONDS);
    EXPECT_EQ(0, client_handshakes_from(address));
    std::vector<std::uint32_t> told;
    ASSERT_TRUE(receive_until_handshakes(server, [&] {
        for (std::uint32_t data : half.read_disconnects(0)) told.push_back(data);
        return !told.empty();
    }));
    EXPECT_THAT(told, ElementsAre(HANDSHAKE_DROPPED_DISCONNECT_DATA));
}

// Forged connects past what the table holds with its reserve free: the oldest handshakes go first, each
// told with the disconnect data of a dropped handshake, the reserve of free peers stays free, and a
// newcomer of another address connects at once.
TEST(ClientHandshakes, UnderPressureTheOldestGoFirstAndTheReserveStaysFree) {
    Loopback_Server server;
    address_connection_limit = 32;
    // 126 addresses at 32 each: 4032 handshakes wanted, 4095 - 256 = 3839 held at most.
    const std::vector<std::string> hosts = Half_Open_Connects::loopback_hosts(126, 20);
    Half_Open_Connects forged(hosts, server.port);
    ASSERT_TRUE(forged.ok());
    auto free_peers = [] {
        s64 free = 0;
        for (std::size_t i = 0; i < client_host->peerCount; ++i)
            if (client_host->peers[i].state == ENET_PEER_STATE_DISCONNECTED) free += 1;
        return free;
    };
    auto held = [&] {
        s64 all = 0;
        for (const std::string& host : hosts) all += client_handshakes_from(loopback_address_of(host));
        return all;
    };
    // The first address's first connect is the oldest of all.
    ASSERT_TRUE(forged.send_one(0));
    ASSERT_TRUE(receive_until_handshakes(server, [&] { return held() == 1; }));
    s64 sent = 1;
    s64 fewest_free = free_peers();
    for (int round = 0; round < 32; ++round) {
        for (std::size_t i = round == 0 ? 1 : 0; i < hosts.size(); ++i) {
            ASSERT_TRUE(forged.send_one(i));
            sent += 1;
        }
        const enet_uint32 expected = client_host->totalReceivedPackets + static_cast<enet_uint32>(hosts.size() - (round == 0 ? 1 : 0));
        ASSERT_TRUE(receive_until_handshakes(server, [&] { return client_host->totalReceivedPackets >= expected; })) << "round " << round;
        server.receive()();
        fewest_free = std::min(fewest_free, free_peers());
    }
    EXPECT_EQ(4032, sent);
    EXPECT_GE(fewest_free, CLIENT_HANDSHAKE_RESERVE_PEERS) << "the reserve stayed free after every read";
    EXPECT_EQ(static_cast<s64>(CLIENT_HOST_PEERS) - CLIENT_HANDSHAKE_RESERVE_PEERS, held());

    // Each dropped handshake was told; the first connect of all went first, and the drops were of the
    // oldest: every address lost its first round's connect, none more than its first two rounds'.
    const s64 dropped = sent - held();
    std::vector<s64> told(hosts.size(), 0);
    s64 told_all = 0;
    ASSERT_TRUE(receive_until_handshakes(server, [&] {
        for (std::size_t i = 0; i < hosts.size(); ++i)
            for (std::uint32_t data : forged.read_disconnects(i)) {
                EXPECT_EQ(HANDSHAKE_DROPPED_DISCONNECT_DATA, data);
                told[i] += 1;
                told_all += 1;
            }
        return told_all >= dropped;
    })) << told_all << " of " << dropped;
    for (std::size_t i = 0; i < hosts.size(); ++i) {
        EXPECT_GE(told[i], 1) << hosts[i];
        EXPECT_LE(told[i], 2) << hosts[i];
        EXPECT_EQ(32 - told[i], client_handshakes_from(loopback_address_of(hosts[i]))) << hosts[i];
    }

    Test_Client newcomer("127.0.30.1");
    EXPECT_NE(nullptr, server.connect(newcomer)) << "a free peer for a newcomer";
}

// Forged sources spread over many addresses: the first ten addresses of an interval write their own lines,
// the others are summed into one line at its end.
TEST(ClientHandshakes, TheRefusalsOfManyAddressesAreSummedIntoOneLine) {
    Loopback_Server server;
    address_connection_limit = 1;
    const std::vector<std::string> hosts = Half_Open_Connects::loopback_hosts(13, 10);
    Half_Open_Connects forged(hosts, server.port);
    ASSERT_TRUE(forged.ok());
    Log_Capture capture;
    for (std::size_t i = 0; i < hosts.size(); ++i) ASSERT_TRUE(forged.send_one(i) && forged.send_one(i));
    auto held = [&] {
        s64 all = 0;
        for (const std::string& host : hosts) all += client_handshakes_from(loopback_address_of(host));
        return all;
    };
    ASSERT_TRUE(receive_until_handshakes(server, [&] { return held() == 13 && capture.lines().size() == 10; })) << held();
    const f64 first_refusal = std::floor(clock_seconds());
    EXPECT_EQ(10u, handshake_lines_containing(capture.lines(), "its address holds 1 connections, the most one address may."));

    check_client_handshakes(clock_seconds() + CLIENT_HANDSHAKE_LIFETIME_SECONDS, clock_seconds() + CLIENT_HANDSHAKE_LIFETIME_SECONDS);
    EXPECT_EQ(0, held());
    EXPECT_EQ(10u, capture.lines().size()) << "the deadline's drops are summed";
    capture.clear();
    flush_connect_refusal_lines(first_refusal + CONNECT_REFUSAL_LOG_INTERVAL + 1.0);
    EXPECT_EQ(10u, handshake_lines_containing(capture.lines(), "[Warning] [Network] Dropped handshakes not completed in time. (1 more from 127.0.10."));
    EXPECT_EQ(1u, handshake_lines_containing(capture.lines(), "[Warning] [Network] Refused the connects of 3 other addresses: 3 past their share, 3 "
                                                    "handshakes not completed within 8 s, 0 past the server's sessions.\n"));
    EXPECT_EQ(11u, capture.lines().size());
    flush_connect_refusal_lines(first_refusal + 3 * CONNECT_REFUSAL_LOG_INTERVAL);
    EXPECT_EQ(11u, capture.lines().size()) << "nothing more to sum";
}

// The table of handshakes: how long one is held, which go first when the free peers run short, and how
// they count toward their address's share.


constexpr f64 TABLE_LIFETIME = 8.0;
constexpr s64 TABLE_RESERVE = 3;
constexpr std::size_t TABLE_PLACES = 8;
constexpr u32 TABLE_HOST_A = 0x0100007F;
constexpr u32 TABLE_HOST_B = 0x0200007F;

struct Handshake_Arrival {
    std::size_t place;
    f64 at;
    u32 host = TABLE_HOST_A;
};

struct Expected_Handshake_Drop {
    std::size_t place;
    CLIENT_HANDSHAKE_DROP why;
    f64 age;
};

struct Handshake_Drop_Case {
    const char* what;
    std::vector<Handshake_Arrival> arrivals;        // taken up in this order
    std::vector<std::size_t> completed;   // answered after they all came
    std::set<std::size_t> gone;           // peers that no longer wait for their connect (ENet let them go)
    f64 now;
    bool judge_lifetime;
    s64 free_places;
    std::vector<Expected_Handshake_Drop> expected;  // in this order
};

TEST(ClientHandshakeTable, DropsThoseAtTheirLifetimeAndUnderPressureTheOldestFirst) {
    constexpr auto LIFETIME = CLIENT_HANDSHAKE_DROP::LIFETIME;
    constexpr auto PUSHED_OUT = CLIENT_HANDSHAKE_DROP::PUSHED_OUT;
    const Handshake_Drop_Case cases[] = {
        {"held until its lifetime while the table has room", {{0, 0.0}, {1, 1.0}}, {}, {}, 7.99, true, 5, {}},
        {"dropped at its lifetime, the younger kept", {{0, 0.0}, {1, 1.0}}, {}, {}, 8.0, true, 5, {{0, LIFETIME, 8.0}}},
        {"every one past its lifetime", {{3, 0.0}, {1, 0.5}, {2, 7.0}}, {}, {}, 9.0, true, 5, {{3, LIFETIME, 9.0}, {1, LIFETIME, 8.5}}},
        {"not judged by its lifetime before everything that came was read", {{0, 0.0}}, {}, {}, 30.0, false, 5, {}},
        {"an answered one is never dropped", {{0, 0.0}, {1, 1.0}}, {0}, {}, 9.5, true, 5, {{1, LIFETIME, 8.5}}},
        {"the oldest go first, whatever their places, down to the reserve",
         {{4, 0.0}, {1, 1.0}, {3, 2.0}, {0, 3.0}},
         {},
         {},
         3.5,
         false,
         1,
         {{4, PUSHED_OUT, 3.5}, {1, PUSHED_OUT, 2.5}}},
        {"none go while the reserve is free", {{4, 0.0}, {1, 1.0}}, {}, {}, 3.5, true, TABLE_RESERVE, {}},
        {"the answered are passed over under pressure", {{2, 0.0}, {5, 1.0}, {6, 2.0}}, {2}, {}, 3.0, false, 1,
         {{5, PUSHED_OUT, 2.0}, {6, PUSHED_OUT, 1.0}}},
        {"pressure cannot drop more than there are", {{2, 0.0}}, {}, {}, 1.0, false, 0, {{2, PUSHED_OUT, 1.0}}},
        {"one whose peer went is let go without a drop, and frees no peer", {{2, 0.0}, {5, 1.0}, {6, 2.0}}, {}, {2}, 3.0, false, 1,
         {{5, PUSHED_OUT, 2.0}, {6, PUSHED_OUT, 1.0}}},
        {"the lifetime's drops count toward the reserve",
         {{0, 0.0}, {1, 5.0}, {2, 6.0}},
         {},
         {},
         8.0,
         true,
         1,
         {{0, LIFETIME, 8.0}, {1, PUSHED_OUT, 3.0}}},
        {"a place taken up again is aged from its new connect", {{0, 0.0}, {1, 1.0}, {0, 7.0}}, {}, {}, 9.0, true, 5,
         {{1, LIFETIME, 8.0}}},
    };
    for (const Handshake_Drop_Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client_Handshake_Table table(TABLE_LIFETIME, TABLE_RESERVE);
        table.reset(TABLE_PLACES);
        for (const Handshake_Arrival& arrival : c.arrivals)
            ASSERT_TRUE(table.take_up(arrival.place, arrival.host, 1000, static_cast<u32>(arrival.place), arrival.at, 0, 100));
        for (std::size_t place : c.completed) table.release(place);
        const s64 held_before = table.count();
        std::vector<std::size_t> asked;
        const std::vector<Client_Handshake_Drop> drops =
            table.drops(c.now, c.judge_lifetime, c.free_places, [&](std::size_t place, const Client_Handshake& handshake) {
                asked.push_back(place);
                EXPECT_EQ(static_cast<u32>(place), handshake.connect_id) << "the handshake asked about is the place's";
                return c.gone.count(place) == 0;
            });
        ASSERT_EQ(c.expected.size(), drops.size());
        for (std::size_t i = 0; i < drops.size(); ++i) {
            EXPECT_EQ(c.expected[i].place, drops[i].place) << "drop " << i;
            EXPECT_EQ(c.expected[i].why, drops[i].why) << "drop " << i;
            EXPECT_DOUBLE_EQ(c.expected[i].age, drops[i].age) << "drop " << i;
            EXPECT_FALSE(table.at(drops[i].place).held()) << "a dropped handshake is released";
        }
        EXPECT_EQ(held_before - static_cast<s64>(drops.size()) - static_cast<s64>(c.gone.size()), table.count());
        EXPECT_EQ(table.count(), table.from(TABLE_HOST_A));
        // Nothing is dropped twice.
        EXPECT_TRUE(table.drops(c.now, c.judge_lifetime, c.free_places + static_cast<s64>(drops.size()),
                                [](std::size_t, const Client_Handshake&) { return true; })
                        .empty());
    }
}

TEST(ClientHandshakeTable, NextDueIsTheOldestHeldHandshakesLifetime) {
    Client_Handshake_Table table(TABLE_LIFETIME, TABLE_RESERVE);
    table.reset(TABLE_PLACES);
    EXPECT_LT(table.next_due(), 0.0);
    ASSERT_TRUE(table.take_up(5, TABLE_HOST_A, 1, 1, 2.0, 0, 100));
    ASSERT_TRUE(table.take_up(1, TABLE_HOST_A, 2, 2, 3.0, 0, 100));
    EXPECT_DOUBLE_EQ(10.0, table.next_due());
    table.release(5);
    EXPECT_DOUBLE_EQ(11.0, table.next_due());
    table.release(1);
    EXPECT_LT(table.next_due(), 0.0);
}

// An address holds at most its share, connections and handshakes together; a refused connect holds
// nothing; a handshake released gives its place in the share back; other addresses are not touched.
TEST(ClientHandshakeTable, AHandshakeCountsTowardItsAddressesShare) {
    struct Handshake_Share_Case {
        const char* what;
        s64 connections;  // the address's connections besides its handshakes
        s64 share;
        int connects;  // from the address, each at a place of its own
        int taken;     // of them taken up
    };
    const Handshake_Share_Case cases[] = {
        {"handshakes alone up to the share", 0, 3, 5, 3},
        {"connections and handshakes together", 2, 3, 4, 1},
        {"an address at its share with connections alone", 3, 3, 2, 0},
        {"a share of one", 0, 1, 3, 1},
    };
    for (const Handshake_Share_Case& c : cases) {
        SCOPED_TRACE(c.what);
        Client_Handshake_Table table(TABLE_LIFETIME, TABLE_RESERVE);
        table.reset(TABLE_PLACES);
        ASSERT_TRUE(table.take_up(7, TABLE_HOST_B, 9, 9, 0.0, 0, 1)) << "another address";
        int taken = 0;
        for (int i = 0; i < c.connects; ++i)
            if (table.take_up(static_cast<std::size_t>(i), TABLE_HOST_A, static_cast<u16>(i), static_cast<u32>(i), 1.0, c.connections, c.share)) {
                taken += 1;
            } else {
                EXPECT_FALSE(table.at(static_cast<std::size_t>(i)).held()) << "a refused connect holds nothing";
            }
        EXPECT_EQ(c.taken, taken);
        EXPECT_EQ(c.taken, table.from(TABLE_HOST_A));
        EXPECT_EQ(1, table.from(TABLE_HOST_B));
        if (c.taken == 0) continue;
        // One completed gives its place in the share back, and the next connect of the address is taken.
        table.release(0);
        EXPECT_EQ(c.taken - 1, table.from(TABLE_HOST_A));
        EXPECT_TRUE(table.take_up(TABLE_PLACES - 2, TABLE_HOST_A, 77, 77, 2.0, c.connections, c.share));
        EXPECT_FALSE(table.take_up(TABLE_PLACES - 3, TABLE_HOST_A, 78, 78, 2.0, c.connections, c.share));
        EXPECT_EQ(1, table.from(TABLE_HOST_B));
    }
}

}  // namespace
