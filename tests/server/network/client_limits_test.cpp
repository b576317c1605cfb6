// The limits of one client connection on the server's own client host in this process: refusals counted
// and summed up per interval, a connection closed past the limit or when it stays without a login, and the
// audience index of the chunk subscriptions.

#include "engine/platform/clock.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/network/account_creation_limit.h"
#include "targets/server/adapters/network/chunk_creation_budget.h"
#include "targets/server/adapters/network/client_limits.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/network/network_events.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

class ClientLimitsOnTheHost : public testing::Test {
protected:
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
    server_receive_frame();
    process_server_commands();
    ASSERT_TRUE(client_.wait_for_disconnect(server_.receive(), std::chrono::seconds(10)));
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
    const f64 t = clock_seconds();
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

TEST(ChunkCreationBudget, APlayersShareIsKeptForTheRunAndRefusalsAreLoggedOncePerInterval) {
    reset_chunk_creation_budget();
    for (s64 i = 0; i < PLAYER_CHUNK_CREATION_LIMIT; ++i) {
        ASSERT_TRUE(chunk_creation_allowed(3, chunk_key(i, 0), 0.0));
        count_chunk_created_by(3);
    }
    Log_Capture capture;
    EXPECT_FALSE(chunk_creation_allowed(3, chunk_key(-1, 0), 1.0));
    EXPECT_FALSE(chunk_creation_allowed(3, chunk_key(-2, 0), 2.0));
    EXPECT_FALSE(chunk_creation_allowed(3, chunk_key(-3, 0), 3.0));
    EXPECT_TRUE(chunk_creation_allowed(4, chunk_key(-1, 0), 3.0)) << "another player has its own share";
    EXPECT_FALSE(chunk_creation_allowed(3, chunk_key(-4, 0), 1.0 + CHUNK_CREATION_REFUSAL_LOG_INTERVAL));
    EXPECT_THAT(capture.lines(),
                ElementsAre("[Warning] [Network] Refusing subscription of player 3 to chunk (-1, 0): its subscriptions created 1024 "
                            "chunks, the most one player may. (0 more refused before)\n",
                            "[Warning] [Network] Refusing subscription of player 3 to chunk (-4, 0): its subscriptions created 1024 "
                            "chunks, the most one player may. (2 more refused before)\n"));
    reset_chunk_creation_budget();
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

}  // namespace
