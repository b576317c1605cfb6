// The client outbox over a real client host on loopback: packets wait for the batch of their frame, go in
// frame order, die with their connection, and flow freely while the database cannot keep up.

#include "targets/server/adapters/replication/client_outbox.h"

#include "engine/wire/packet.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <vector>

namespace {

using testing::ElementsAre;

// A pipeline that runs, with the batch opened last and the oldest one still awaited; every batch answered
// committed, unless the stored mark says otherwise.
Client_Outbox_Pipeline pipeline(s64 last_batch, s64 oldest_awaited, bool unreachable = false, s64 stored = -1) {
    const s64 answered = oldest_awaited == 0 ? last_batch : oldest_awaited - 1;
    return {.active = true,
            .unreachable = unreachable,
            .last_batch = last_batch,
            .oldest_awaited_batch = oldest_awaited,
            .stored_through_batch = stored < 0 ? answered : stored};
}

// A one-byte RPC_EVENT packet of its own tag, so that the client can tell them apart.
void send_tagged(ENetPeer* peer, u8 tag) {
    Packet packet;
    const u8 bytes[2] = {10, tag};
    pw_bytes(packet, bytes, 2);
    ASSERT_TRUE(server_send_packet(peer, &packet, 0));
}

std::vector<int> tags(const Test_Client& client) {
    std::vector<int> seen;
    for (const Received_Packet& packet : client.packets()) {
        if (packet.bytes.size() == 2 && packet.bytes[0] == 10) seen.push_back(packet.bytes[1]);
    }
    return seen;
}

class Client_Outbox : public testing::Test {
protected:
    void TearDown() override { reset_client_outbox(); }

    // The receive stage with the flush the frame's output would make.
    Test_Client::Step frame() const {
        return [this] {
            flush_client_host();
            server.receive()();
        };
    }

    Loopback_Server server;
};

TEST_F(Client_Outbox, FramesWaitForTheirBatchesAndGoInOrder) {
    Test_Client client;
    ENetPeer* peer = server.connect(client);
    ASSERT_NE(nullptr, peer);
    client_outbox_release(pipeline(0, 0), 0.0);

    send_tagged(peer, 1);  // frame 1 writes batch 1
    client_outbox_close_frame(pipeline(1, 1), 0.0);
    send_tagged(peer, 2);  // frame 2 writes nothing: it follows frame 1
    client_outbox_close_frame(pipeline(1, 1), 0.01);
    send_tagged(peer, 3);  // frame 3 writes batch 2
    client_outbox_close_frame(pipeline(2, 1), 0.02);
    EXPECT_EQ(3, client_outbox_held_count());

    // Batch 1 has its outcome; batch 2 not yet.
    client_outbox_release(pipeline(2, 2), 0.03);
    ASSERT_TRUE(client.wait_for_packets(2, frame()));
    EXPECT_EQ(1, client_outbox_held_count());

    // Nothing awaited: the rest goes, and a frame without writes goes as soon as it is closed.
    client_outbox_release(pipeline(2, 0), 0.04);
    send_tagged(peer, 4);
    client_outbox_close_frame(pipeline(2, 0), 0.05);
    ASSERT_TRUE(client.wait_for_packets(4, frame()));
    EXPECT_THAT(tags(client), ElementsAre(1, 2, 3, 4));
    EXPECT_EQ(0, client_outbox_held_count());
}

// ENet hands a freed slot to the next connection: what was held for the old one must not reach it.
TEST_F(Client_Outbox, AFrameWhoseBatchRolledBackWaitsForTheRetryToCommit) {
    Test_Client client;
    ENetPeer* peer = server.connect(client);
    ASSERT_NE(nullptr, peer);
    client_outbox_release(pipeline(0, 0), 0.0);

    send_tagged(peer, 1);  // frame 1 writes batch 1
    client_outbox_close_frame(pipeline(1, 1), 0.0);
    // Batch 1 is answered, but it rolled back: its write goes again in batch 2, which the next frame opens.
    client_outbox_release(pipeline(1, 0, false, 0), 0.01);
    send_tagged(peer, 2);  // frame 2 writes the retry in batch 2
    client_outbox_close_frame(pipeline(2, 2, false, 0), 0.02);
    EXPECT_EQ(2, client_outbox_held_count());
    client_outbox_release(pipeline(2, 0, false, 0), 0.03);
    EXPECT_EQ(2, client_outbox_held_count()) << "an outcome is not a stored write";

    // The retry commits: both frames go, in order.
    client_outbox_release(pipeline(2, 0, false, 2), 0.04);
    ASSERT_TRUE(client.wait_for_packets(2, frame()));
    EXPECT_THAT(tags(client), ElementsAre(1, 2));
    EXPECT_EQ(0, client_outbox_held_count());
}

TEST_F(Client_Outbox, PacketsHeldForAConnectionThatEndsNeverReachTheNextOneOnItsSlot) {
    struct Case {
        const char* what;
        bool server_closes;
    };
    for (const Case c : {Case{"the client leaves", false}, Case{"the server closes it", true}}) {
        SCOPED_TRACE(c.what);
        auto first = std::make_unique<Test_Client>();
        ENetPeer* peer = server.connect(*first);
        ASSERT_NE(nullptr, peer);
        client_outbox_release(pipeline(0, 0), 0.0);
        send_tagged(peer, 7);
        client_outbox_close_frame(pipeline(1, 1), 0.0);
        ASSERT_EQ(1, client_outbox_held_count());
        if (c.server_closes) {
            close_client_connection(peer);
        } else {
            ASSERT_TRUE(first->disconnect(server.receive()));
        }
        EXPECT_EQ(0, client_outbox_held_count());
        first.reset();

        Test_Client second;
        ASSERT_EQ(peer, server.connect(second)) << "the new connection takes the freed slot";
        send_tagged(peer, 8);
        client_outbox_close_frame(pipeline(1, 0), 0.01);
        ASSERT_TRUE(second.wait_for_packets(1, frame()));
        EXPECT_THAT(tags(second), ElementsAre(8));
        ASSERT_TRUE(second.disconnect(server.receive()));
    }
}

// A database that does not answer, or is gone, holds nobody's packets for longer than the bound; once it
// has caught up, packets wait for their writes again.
TEST_F(Client_Outbox, ASlowOrLostDatabaseReleasesThePacketsWithOneLine) {
    struct Case {
        const char* what;
        Client_Outbox_Pipeline stuck;
        f64 released_at;
        const char* line;
    };
    const Case cases[] = {
        {"a batch without outcome", pipeline(1, 1), CLIENT_OUTBOX_WAIT_BOUND, "batch 1 is not stored after 250 ms (2 held)"},
        {"a rolled-back batch whose retry does not commit", pipeline(1, 0, false, 0), CLIENT_OUTBOX_WAIT_BOUND,
         "batch 1 is not stored after 250 ms (2 held)"},
        {"a lost connection", pipeline(1, 1, true), 0.0, "the database connection is lost (1 held)"},
    };
    Test_Client client;
    ENetPeer* peer = server.connect(client);
    ASSERT_NE(nullptr, peer);
    u8 tag = 0;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        client.clear_packets();
        Log_Capture capture(VERBOSE);
        client_outbox_release(pipeline(0, 0), 0.0);
        send_tagged(peer, ++tag);
        client_outbox_close_frame(c.stuck, 0.0);
        send_tagged(peer, ++tag);
        if (c.released_at > 0) {
            client_outbox_release(c.stuck, c.released_at - 0.01);
            EXPECT_EQ(2, client_outbox_held_count()) << "still within the bound";
        }
        client_outbox_release(c.stuck, c.released_at);
        EXPECT_EQ(0, client_outbox_held_count());
        ASSERT_TRUE(client.wait_for_packets(2, frame()));
        EXPECT_EQ(1u, capture.matching(c.line).size()) << capture.text();

        // While the database is behind, packets go at once, without further lines.
        send_tagged(peer, ++tag);
        client_outbox_release(c.stuck, c.released_at + 1.0);
        EXPECT_EQ(0, client_outbox_held_count());
        EXPECT_EQ(1u, capture.matching("without waiting for their writes").size());

        // Caught up: the next frame's packets wait for its batch.
        client_outbox_release(pipeline(2, 0), c.released_at + 2.0);
        EXPECT_TRUE(capture.contains("Client packets wait for their writes again"));
        send_tagged(peer, ++tag);
        EXPECT_EQ(1, client_outbox_held_count());
        client_outbox_close_frame(pipeline(3, 0), c.released_at + 2.0);
        ASSERT_TRUE(client.wait_for_packets(4, frame()));
    }
}

// With a write journal, a lost connection holds every frame until its record is durable, however long that
// takes; the frames go in order as their records become durable, and a passing started by a slow database
// ends when the connection is lost, since the journal keeps the writes from then on.
TEST_F(Client_Outbox, WhileTheConnectionIsLostFramesGoOnceTheJournalKeepsTheirWrites) {
    auto lost = [](s64 last_batch, s64 journaled) {
        Client_Outbox_Pipeline p = pipeline(last_batch, 0, true, 0);
        p.journal = true;
        p.journaled_through_batch = journaled;
        return p;
    };
    Test_Client client;
    ENetPeer* peer = server.connect(client);
    ASSERT_NE(nullptr, peer);
    Log_Capture capture(VERBOSE);
    client_outbox_release(pipeline(0, 0), 0.0);

    send_tagged(peer, 1);  // the frame's batch 1 was cut off by the loss: its writes go into record 2
    client_outbox_close_frame(lost(1, 0), 0.0);
    send_tagged(peer, 2);  // record 2
    client_outbox_close_frame(lost(2, 0), 0.01);
    send_tagged(peer, 3);  // record 3
    client_outbox_close_frame(lost(3, 0), 0.02);
    client_outbox_release(lost(3, 0), 10.0);
    EXPECT_EQ(3, client_outbox_held_count()) << "nothing is durable yet, and no bound lets them go";

    client_outbox_release(lost(3, 2), 10.1);
    ASSERT_TRUE(client.wait_for_packets(2, frame()));
    EXPECT_THAT(tags(client), ElementsAre(1, 2));
    EXPECT_EQ(1, client_outbox_held_count());
    client_outbox_release(lost(3, 3), 10.2);
    ASSERT_TRUE(client.wait_for_packets(3, frame()));
    EXPECT_THAT(tags(client), ElementsAre(1, 2, 3));
    EXPECT_TRUE(capture.matching("without waiting for their writes").empty()) << capture.text();

    // A slow database lets packets pass; the loss that follows ends it.
    send_tagged(peer, 4);
    client_outbox_close_frame(pipeline(4, 4), 11.0);
    client_outbox_release(pipeline(4, 4), 11.0 + CLIENT_OUTBOX_WAIT_BOUND);
    ASSERT_TRUE(client.wait_for_packets(4, frame()));
    client_outbox_release(lost(4, 3), 12.0);
    EXPECT_EQ(1u, capture.matching("Client packets wait for their writes again: the write journal keeps them.").size());
    send_tagged(peer, 5);
    client_outbox_close_frame(lost(5, 3), 12.0);
    EXPECT_EQ(1, client_outbox_held_count());
    client_outbox_release(lost(5, 5), 12.1);
    ASSERT_TRUE(client.wait_for_packets(5, frame()));
    EXPECT_THAT(tags(client), ElementsAre(1, 2, 3, 4, 5));
}

}  // namespace
