// Block messages as the subscribers of a chunk receive them over ENet loopback, read with the test
// client's own readers.

#include "targets/server/adapters/replication/block_replication.h"

#include "game/chunk/block_occupancy.h"
#include "game/object/records/workshop.h"
#include "game/chunk/tilemap.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"
#include "tests/support/test_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Sends blocks through the replication functions and checks the packets, down to their bytes, on
// clients connected to a loopback server. The fixture loads chunk (0, 0), logs player 1 in and
// subscribes it there; insert puts a block into the world, and received collects what the client
// got up to a marker. A packet starts with 4, the replication code (1 upsert, 2 update, 3
// destroy), the object code 1 and the block's kind, followed by the record. Log capture shows
// which sends also report an error.
constexpr u8 DESTROYED = static_cast<u8>(BLOCK_STATE::DESTROYED);

class BlockMessages : public testing::Test {
protected:
    void SetUp() override {
        world_.start();
        home_ = init_chunk(chunk_key(0, 0));
        ASSERT_NE(nullptr, home_);
        // Sending a block on water logs an error, so the ground is grass for tests that expect an
        // empty log.
        home_->tiles.fill(TILE_TYPE::GRASS);
        clients_.push_back(std::make_unique<Test_Client>());
        ASSERT_TRUE(clients_[0]->connect(server_.port, server_.receive()));
        // The wait ends once the server knows the client's peer; the condition itself stores
        // peer_, which the login below needs.
        ASSERT_TRUE(clients_[0]->wait_until([&] { return (peer_ = server_.peer_of(*clients_[0])) != nullptr; }, server_.receive()));
        server_.log_in(1, peer_);
        add_chunk_subscription(1, chunk_key(0, 0));
    }
    void TearDown() override {
        clients_.clear();
        world_.stop();
    }

    // Returns the stored block, not the local copy, so a test can change it before sending. The
    // position must lie in a loaded chunk, whose storage is searched for the result.
    template <class Kind>
    Kind* insert(block_id id, world_tile pos, u8 state = 0) {
        Kind block{};
        block.block.id = id;
        block.block.owner_id = 1;
        block.block.pos = pos;
        block.block.health = 100;
        block.block.state = static_cast<BLOCK_STATE>(state);
        Chunk* chunk = get_chunk(pos);
        EXPECT_TRUE(insert_block_into_world_storage(chunk, block));
        return find_in_storage_by_id<Kind>(&chunk->blocks, id);
    }

    // What the subscribed client got before the marker.
    std::vector<Received_Packet> received() {
        // The marker is sent after the messages under test, so its arrival shows they have arrived
        // too; clearing the packets lets the next call start empty.
        server_.send_marker(peer_);
        EXPECT_TRUE(server_.wait_for_marker(client()));
        std::vector<Received_Packet> before = Loopback_Server::before_marker(client());
        client().clear_packets();
        return before;
    }

    Test_Client& client() { return *clients_[0]; }

    Test_World world_;
    Loopback_Server server_;
    std::vector<std::unique_ptr<Test_Client>> clients_;
    ENetPeer* peer_ = nullptr;
    Chunk* home_ = nullptr;
};

TEST_F(BlockMessages, AWallUpsertIsEightySevenBytesToEachLoggedInSubscriber) {
    clients_.push_back(std::make_unique<Test_Client>());
    clients_.push_back(std::make_unique<Test_Client>());
    Test_Client& second = *clients_[1];
    Test_Client& away = *clients_[2];
    ENetPeer* second_peer = nullptr;
    ENetPeer* away_peer = nullptr;
    ASSERT_TRUE(second.connect(server_.port, server_.receive()));
    ASSERT_TRUE(away.connect(server_.port, server_.receive()));
    ASSERT_TRUE(second.wait_until([&] { return (second_peer = server_.peer_of(second)) && (away_peer = server_.peer_of(away)); },
                                  server_.receive()));
    server_.log_in(2, second_peer);
    // Player 3 has a peer and a subscription but counts as not logged in, so it must receive
    // nothing before its marker.
    server_.log_in(3, away_peer)->logged_in = false;
    add_chunk_subscription(2, chunk_key(0, 0));
    add_chunk_subscription(3, chunk_key(0, 0));

    // Eight different bytes in the id, so a swapped or lost byte would show in the read below.
    Wall* wall = insert<Wall>(0x0102030405060708, world_tile(5, 6));
    ASSERT_NE(nullptr, wall);
    Log_Capture capture;
    EXPECT_TRUE(send_replication_init_block(*wall));
    EXPECT_EQ("", capture.text());
    server_.send_marker(second_peer);
    server_.send_marker(away_peer);
    ASSERT_TRUE(server_.wait_for_marker(second));
    ASSERT_TRUE(server_.wait_for_marker(away));
    EXPECT_THAT(Loopback_Server::before_marker(away), IsEmpty());
    std::vector<Received_Packet> seconds = Loopback_Server::before_marker(second);
    std::vector<Received_Packet> firsts = received();
    ASSERT_EQ(1u, firsts.size());
    ASSERT_EQ(1u, seconds.size());
    EXPECT_EQ(firsts[0].bytes, seconds[0].bytes);

    const Bytes& bytes = firsts[0].bytes;
    // 3 bytes of packet code, replication code and object code, the kind, then an 83-byte record:
    // 3 + 1 + 83 = 87.
    ASSERT_EQ(87u, bytes.size());
    std::optional<Replication_Message> message = read_replication(firsts[0]);
    ASSERT_TRUE(message);
    EXPECT_EQ(1, message->replication_type);
    EXPECT_EQ(1, message->object_type);
    Wire_Reader body(message->body);
    EXPECT_EQ(6, body.u8());  // the kind in front of the record
    EXPECT_EQ(1, body.u8());  // the record's object code
    EXPECT_EQ(6, body.u8());  // and its kind code
    EXPECT_EQ(0x0102030405060708u, body.u64());
    EXPECT_EQ(1u, body.u64());
    EXPECT_EQ(5, body.s64());
    EXPECT_EQ(6, body.s64());
    EXPECT_EQ(100, body.s32());
    EXPECT_EQ(0, body.u8());
    // The reads above took 3 + 4 * 8 + 4 + 1 = 40 bytes of the 84-byte body, which leaves 44.
    EXPECT_EQ(8u * 5 + 4, body.remaining());
}

TEST_F(BlockMessages, WorkshopUpsertsCarryTheirCraftOrders) {
    Workshop* workshop = insert<Workshop>(9, world_tile(3, 3));
    ASSERT_NE(nullptr, workshop);
    EXPECT_TRUE(send_replication_init_block(*workshop));
    workshop->orders.resize(2);
    workshop->orders[1].id = 77;
    EXPECT_TRUE(send_replication_init_block(*workshop));
    std::vector<Received_Packet> messages = received();
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(4u + 98, messages[0].bytes.size());
    // Two orders add 130 - 98 = 32 bytes, 16 for each.
    EXPECT_EQ(4u + 130, messages[1].bytes.size());
    // The order count follows the kind's own two bytes after the common 83.
    Wire_Reader count(messages[1].bytes, 4 + 83 + 2);
    EXPECT_EQ(2, count.s64());
}

TEST_F(BlockMessages, UpdatesAndDestroysGoToTheSubscribersWithTheWholeRecord) {
    Bed* bed = insert<Bed>(4, world_tile(1, 1));
    send_replication_update_block(*bed);
    EXPECT_TRUE(send_replication_destroy_block(*bed));
    std::vector<Received_Packet> messages = received();
    ASSERT_EQ(2u, messages.size());
    // The last two bytes are the record's own object and kind codes; a bed's kind is 1.
    EXPECT_EQ((Bytes{4, 2, 1, 1, 1, 1}), Bytes(messages[0].bytes.begin(), messages[0].bytes.begin() + 6));
    EXPECT_EQ((Bytes{4, 3, 1, 1, 1, 1}), Bytes(messages[1].bytes.begin(), messages[1].bytes.begin() + 6));
    EXPECT_EQ(87u, messages[1].bytes.size());
}

TEST_F(BlockMessages, ABlockOnWaterOrInAChunkNotLoadedIsSentAfterItsErrorLines) {
    home_->tiles[chunk_tile_index(world_tile(7, 7))] = TILE_TYPE::WATER;
    Wall* wall = insert<Wall>(11, world_tile(7, 7));
    Log_Capture capture;
    EXPECT_TRUE(send_replication_init_block(*wall));
    EXPECT_THAT(capture.lines(), ElementsAre("[Error] [Network] Sending a block on a water tile.\n"));

    // A block that no loaded chunk holds: its chunk's subscribers still get the message.
    add_chunk_subscription(1, chunk_key(3, 0));
    // Never inserted, so no storage or index knows it; tile x 100 falls in chunk 3, which has a
    // subscriber but was not loaded.
    Wall lost{};
    lost.block.id = 12;
    lost.block.pos = world_tile(100, 5);
    capture.clear();
    EXPECT_TRUE(send_replication_init_block(lost));
    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(2u, lines.size());
    EXPECT_THAT(lines[0], testing::StartsWith("[Error] [Content] get_tile: chunk "));
    EXPECT_EQ("[Error] [Network] send_replication_init_block: missing chunk for block id=12 type=Wall pos=(100, 5)\n", lines[1]);
    std::vector<Received_Packet> messages = received();
    // received has not been called since the first send, so the wall on water is message 0 and the
    // lost one message 1.
    ASSERT_EQ(2u, messages.size());
    EXPECT_EQ(87u, messages[1].bytes.size());
}

TEST_F(BlockMessages, LookupsByIdFindLiveBlocksForUpsertsAndAnyBlockForDestroys) {
    insert<Tree>(20, world_tile(2, 9));
    // Keeps its storage and index entry although its state is DESTROYED, which lets a destroy
    // message still be built from it.
    insert<Wall>(21, world_tile(3, 9), DESTROYED);
    Log_Capture capture;
    struct Case {
        const char* what;
        bool (*send)(block_id);
        block_id id;
        bool sent;
    };
    const Case cases[] = {
        {"upsert of id 0", send_replication_init_block_by_id, 0, false},
        {"upsert of an id without index entry", send_replication_init_block_by_id, 99, false},
        {"upsert of a destroyed block", send_replication_init_block_by_id, 21, false},
        {"destroy of an id without index entry", send_replication_destroy_block_by_id, 99, false},
        {"upsert of a live block", send_replication_init_block_by_id, 20, true},
        {"destroy of a destroyed block", send_replication_destroy_block_by_id, 21, true},
    };
    std::vector<Bytes> heads;
    for (const Case& c : cases) {
        EXPECT_EQ(c.sent, c.send(c.id)) << c.what;
        std::vector<Received_Packet> messages = received();
        ASSERT_EQ(c.sent ? 1u : 0u, messages.size()) << c.what;
        if (c.sent) heads.emplace_back(messages[0].bytes.begin(), messages[0].bytes.begin() + 4);
    }
    // The two sent cases in order: upsert (1) of a tree, kind 5, and destroy (3) of a wall, kind
    // 6.
    EXPECT_THAT(heads, ElementsAre(Bytes{4, 1, 1, 5}, Bytes{4, 3, 1, 6}));
    EXPECT_EQ("", capture.text());

    // A chunk that is no longer loaded is as good as no block.
    world_tilemap.block_chunk_index[20] = chunk_key(9, 9);
    EXPECT_FALSE(send_replication_destroy_block_by_id(20));
    // Restored so index and storage agree again when the world stops.
    world_tilemap.block_chunk_index[20] = chunk_key(0, 0);
}

}  // namespace
