// The test client is what every end-to-end test trusts to tell what the server put on the wire, so its
// own writers and readers are pinned here against hand-written bytes, and its connection handling against
// a bare ENet host on loopback.

#include "tests/support/test_client.h"
#include "tests/support/udp_port.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Two of the three tests work on bytes alone: one compares what the writers build with
// hand-written arrays, the other feeds arrays to the readers and checks both the parsed fields and
// the refusals. The third runs two clients against an echoing ENet host in the same thread, so
// what a client sent can be compared with what it got back. That host moves on only while its step
// function is called, which is why the step is handed to the client's waits.
TEST(TestClientWire, WritersLayValuesOutLittleEndianAtTheirWidth) {
    EXPECT_EQ((Bytes{2, 3, 0, 0, 0, 0, 0, 0, 0, 'a', 'd', 'a'}), client_packet::login_request("ada"));
    EXPECT_EQ((Bytes{2, 0, 0, 0, 0, 0, 0, 0, 0}), client_packet::login_request(""));
    EXPECT_EQ((Bytes{9, 0x34, 0x12, 7}), client_packet::rpc(0x1234, {7}));
    // 1.0f has the bit pattern 0x3F800000, so its bytes go out as 00 00 80 3F; -2 is two's
    // complement, FE followed by three FF.
    Bytes values = Wire_Writer().s32(-2).f32(1.0f).u64(0x0102030405060708ULL);
    EXPECT_EQ((Bytes{0xFE, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x80, 0x3F, 8, 7, 6, 5, 4, 3, 2, 1}), values);
}

TEST(TestClientWire, ReadersTakeTheLayoutsAndRefuseWhatDoesNotFit) {
    Received_Packet error{{1, 1, 9}};
    ASSERT_TRUE(read_error(error));
    EXPECT_EQ(1, read_error(error)->code);
    EXPECT_EQ(9, read_error(error)->offending_type);
    // The error layout is exactly three bytes: one short and one over are both refused.
    EXPECT_FALSE(read_error(Received_Packet{{1, 1}}));
    EXPECT_FALSE(read_error(Received_Packet{{1, 1, 9, 0}}));

    Received_Packet ok{Wire_Writer().u8(3).u8(1).u64(42).f32(512.0f).f32(-1536.0f)};
    // 1 type + 1 result + 8 player id + 4 + 4 camera = 18 bytes.
    ASSERT_EQ(18u, ok.bytes.size());
    std::optional<Login_Reply> reply = read_login_reply(ok);
    ASSERT_TRUE(reply);
    EXPECT_EQ(42u, reply->player_id);
    EXPECT_EQ(512.0f, reply->camera_x);
    EXPECT_EQ(-1536.0f, reply->camera_y);
    EXPECT_EQ(3, read_login_reply(Received_Packet{{3, 3}})->result);
    // An OK without its player, or a refusal with one, is not a reply a client could read.
    EXPECT_FALSE(read_login_reply(Received_Packet{{3, 1}}));
    EXPECT_FALSE(read_login_reply(Received_Packet{Wire_Writer().u8(3).u8(2).u64(1)}));

    std::optional<Rpc_Event> event = read_rpc_event(Received_Packet{{10, 5, 0, 1, 2}});
    ASSERT_TRUE(event);
    EXPECT_EQ(5, event->id);
    EXPECT_EQ((Bytes{1, 2}), event->arguments);
    // The event id takes two bytes after the type, so a single 5 is half an id.
    EXPECT_FALSE(read_rpc_event(Received_Packet{{10, 5}}));

    std::optional<Replication_Message> message = read_replication(Received_Packet{{4, 3, 1, 6}});
    ASSERT_TRUE(message);
    EXPECT_EQ(3, message->replication_type);
    EXPECT_EQ(1, message->object_type);
    EXPECT_EQ((Bytes{6}), message->body);
    EXPECT_FALSE(read_replication(Received_Packet{{4, 3}}));

    Bytes text = Wire_Writer().string("hi").s64(-1);
    Wire_Reader reader(text);
    EXPECT_EQ("hi", reader.string());
    EXPECT_EQ(-1, reader.s64());
    EXPECT_TRUE(reader.at_end());
    // A read past the end yields 0 and sets the failed flag, so a caller has to check failed() to
    // tell it from a real zero.
    EXPECT_EQ(0u, reader.u8());
    EXPECT_TRUE(reader.failed());
    // The length prefix promises 5 bytes but 3 follow; the reader returns an empty string and
    // fails instead of giving back "abc".
    Bytes too_long = Wire_Writer().s64(5).raw("abc");
    Wire_Reader short_reader(too_long);
    EXPECT_EQ("", short_reader.string());
    EXPECT_TRUE(short_reader.failed());
}

// A bare ENet host standing in for the server: it echoes what it receives and records the order.
class Echo_Host {
public:
    Echo_Host() {
        enet_initialize();
        Bound_Udp_Port free_port;
        port = free_port.port();
        // The port has to be given up before enet_host_create binds the same number.
        free_port.release();
        ENetAddress address = {};
        address.host = ENET_HOST_ANY;
        address.port = port;
        host = enet_host_create(&address, 4, 2, 0, 0);
    }
    ~Echo_Host() {
        // enet_host_create returns null on failure, and enet_host_destroy must not run then.
        if (host) enet_host_destroy(host);
    }

    // One pass of the server end, as a test client's step.
    void step() {
        ENetEvent event;
        // Drains events until 1 ms passes without one, so an idle step returns quickly.
        while (enet_host_service(host, &event, 1) > 0) {
            if (event.type == ENET_EVENT_TYPE_CONNECT) peers.push_back(event.peer);
            if (event.type == ENET_EVENT_TYPE_RECEIVE) {
                received.emplace_back(event.packet->data, event.packet->data + event.packet->dataLength);
                // Without the no-allocate flag ENet copies the data, so the received packet can be
                // destroyed below while the echo is still queued. Reliable packets on one channel
                // arrive in order, which the order check relies on.
                ENetPacket* echo = enet_packet_create(event.packet->data, event.packet->dataLength, ENET_PACKET_FLAG_RELIABLE);
                enet_peer_send(event.peer, 0, echo);
                enet_packet_destroy(event.packet);
            }
        }
    }

    u16 port = 0;
    ENetHost* host = nullptr;
    std::vector<ENetPeer*> peers;
    std::vector<Bytes> received;
};

TEST(TestClientConnection, SendsAnyBytesKeepsArrivalOrderAndSeesTheServersDisconnect) {
    Echo_Host server;
    ASSERT_NE(nullptr, server.host);
    auto step = [&] { server.step(); };
    Test_Client first;
    Test_Client second;
    ASSERT_TRUE(first.connect(server.port, step));
    ASSERT_TRUE(second.connect(server.port, step));
    EXPECT_NE(first.local_port(), second.local_port());

    // Covers an empty packet, which has no type byte, and two packets starting with 5, the ones
    // counted as INPUT below; {5, 9} is the second.
    const std::vector<Bytes> sent = {{}, {5}, {2, 0xFF}, {10, 1, 0}, {5, 9}};
    for (const Bytes& bytes : sent) ASSERT_TRUE(first.send(bytes));
    ASSERT_TRUE(second.send({200}));
    ASSERT_TRUE(first.wait_for_packets(sent.size(), step));
    ASSERT_TRUE(second.wait_for_packets(1, step));
    ASSERT_TRUE(first.wait_for_sends_acknowledged(step));

    ASSERT_EQ(sent.size(), first.packets().size());
    for (std::size_t i = 0; i < sent.size(); ++i) EXPECT_EQ(sent[i], first.packets()[i].bytes) << i;
    EXPECT_EQ(2u, first.count_of_type(client_wire::INPUT));
    EXPECT_EQ((Bytes{5, 9}), first.of_type(client_wire::INPUT)[1].bytes);
    EXPECT_EQ((Bytes{200}), second.packets().at(0).bytes);

    ASSERT_EQ(2u, server.peers.size());
    // Peers are matched by port, so the test does not depend on which connect event came first.
    ENetPeer* first_peer = server.peers[0]->address.port == first.local_port() ? server.peers[0] : server.peers[1];
    ASSERT_EQ(first.local_port(), first_peer->address.port);
    // This queues the disconnect with its data value; the steps run during the wait below send it
    // out.
    enet_peer_disconnect(first_peer, 0x45565253);
    ASSERT_TRUE(first.wait_for_disconnect(step));
    EXPECT_EQ(0x45565253u, first.disconnect_data());
    EXPECT_FALSE(first.connected());
    EXPECT_FALSE(first.send({1}));
    EXPECT_TRUE(second.connected());
    EXPECT_TRUE(second.disconnect(step));
}

}  // namespace
