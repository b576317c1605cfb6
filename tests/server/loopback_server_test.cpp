// The loopback server's connection as the in-process tests lean on it: both of its ends run in the test's
// thread, so whatever the test does between its waits stops both, and a marker wait must tell a lost
// connection from a late marker.

#include "targets/server/adapters/replication/client_host.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <enet/enet.h>
#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

namespace {

// A minute of work between two waits (thousands of items under a sanitizer on a busy machine), shown by
// moving ENet's clock, which both ends read, while each holds a keep-alive ping the other has not answered.
TEST(Loopback_Server_Connection, BothEndsOutlastALongStretchBetweenWaitsWithPingsUnanswered) {
    Loopback_Server server;
    Test_Client client;
    ENetPeer* peer = server.connect(client);
    ASSERT_NE(nullptr, peer);
    enet_peer_ping(peer);
    enet_host_flush(client_host);
    enet_peer_ping(client.peer());
    enet_host_flush(client.host());

    enet_time_set(enet_time_get() + 60 * 1000);

    server.send_marker(peer);
    EXPECT_TRUE(server.wait_for_marker(client));
    EXPECT_TRUE(client.connected());
    EXPECT_EQ(peer, server.peer_of(client));
}

TEST(Loopback_Server_Connection, AMarkerWaitEndsWithTheConnectionAndSaysSo) {
    Loopback_Server server;
    Test_Client client;
    ENetPeer* peer = server.connect(client);
    ASSERT_NE(nullptr, peer);
    enet_peer_disconnect_now(peer, 7);

    bool arrived = true;
    EXPECT_NONFATAL_FAILURE(arrived = server.wait_for_marker(client), "the connection ended before the marker arrived");
    EXPECT_FALSE(arrived);
    EXPECT_TRUE(client.disconnected());
    EXPECT_EQ(7u, client.disconnect_data());
}

}  // namespace
