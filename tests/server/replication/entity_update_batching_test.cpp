// Creature updates of one publish, batched per subscriber, as the subscribers receive them over ENet
// loopback.

#include "targets/server/adapters/replication/entity_update_batching.h"

#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>
#include <string>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Creature positions in chunk (0, 0) and chunk (1, 0).
constexpr world_pos IN_ORIGIN{100.0f, 100.0f};
constexpr world_pos IN_EAST{1100.0f, 100.0f};

// Three clients, players 1 to 3, logged in; who watches what is up to each test. No world is needed: the
// batches read only the subscriptions, the players and the sessions.
class EntityUpdateBatching : public testing::Test {
protected:
    static constexpr std::size_t CLIENTS = 3;

    void SetUp() override {
        for (std::size_t i = 0; i < CLIENTS; ++i) {
            clients_[i] = std::make_unique<Test_Client>();
            ASSERT_TRUE(clients_[i]->connect(server_.port, server_.receive()));
            ASSERT_TRUE(clients_[i]->wait_until([&] { return (peers_[i] = server_.peer_of(*clients_[i])) != nullptr; }, server_.receive()));
            server_.log_in(i + 1, peers_[i]);
        }
    }

    // What client i received since the last call.
    std::vector<Bytes> received(std::size_t i) {
        server_.send_marker(peers_[i]);
        EXPECT_TRUE(server_.wait_for_marker(*clients_[i]));
        std::vector<Bytes> out;
        for (const Received_Packet& packet : Loopback_Server::before_marker(*clients_[i])) out.push_back(packet.bytes);
        clients_[i]->clear_packets();
        return out;
    }

    static Cow cow(entity_id id, world_pos p = IN_ORIGIN) {
        Cow creature{};
        creature.entity.id = id;
        creature.entity.lifecycle_state = ENTITY_STATE::NONE;
        creature.entity.p = p;
        return creature;
    }

    // The ids of the entries of one UPDATE ENTITY packet, read as a client reads them: the kind code, then
    // the record, whose id follows its object and kind codes; a Cow or Pig entry is 65 bytes.
    static std::vector<std::uint64_t> cow_ids(const Bytes& packet) {
        std::vector<std::uint64_t> ids;
        EXPECT_EQ((Bytes{4, 2, 3}), Bytes(packet.begin(), packet.begin() + 3));
        for (std::size_t at = 3; at + 65 <= packet.size(); at += 65) ids.push_back(Wire_Reader(packet, at + 3).u64());
        EXPECT_EQ(0u, (packet.size() - 3) % 65);
        return ids;
    }

    static std::array<s64, 8> counters(const EntityReplicationStats& s) {
        return {s.entities, s.records, s.packets, s.bytes, s.max_packet_bytes, s.fanout, s.size_flushes, s.oversized};
    }

    Loopback_Server server_;
    std::array<std::unique_ptr<Test_Client>, CLIENTS> clients_;
    std::array<ENetPeer*, CLIENTS> peers_{};
};

TEST_F(EntityUpdateBatching, NineteenCowsFillOnePacketAndStartAnother) {
    add_chunk_subscription(1, chunk_key(0, 0));
    Entity_Update_Publish publish;
    for (entity_id id = 1; id <= 19; ++id) queue_entity_update(publish, cow(id));
    std::vector<std::string> lines;
    {
        Log_Capture capture;
        finish_entity_update_publish(publish);
        lines = capture.lines();
    }

    // entities, records, packets, bytes, max_packet_bytes, fanout, size_flushes, oversized
    EXPECT_EQ((std::array<s64, 8>{19, 19, 2, 1241, 1173, 19, 1, 0}), counters(publish.stats));
    EXPECT_TRUE(publish.batches.empty());
    EXPECT_THAT(lines, ElementsAre("[Info] [Perf] entity.replication batches entities=19 records=19 packets=2 bytes=1241 "
                                   "max_packet_bytes=1173 fanout=19 size_flushes=1 oversized=0\n"));
    std::vector<Bytes> got = received(0);
    ASSERT_EQ(2u, got.size());
    EXPECT_EQ(1173u, got[0].size());
    EXPECT_EQ(68u, got[1].size());
    std::vector<std::uint64_t> ids = cow_ids(got[0]);
    EXPECT_EQ(18u, ids.size());
    EXPECT_EQ(1u, ids.front());
    EXPECT_THAT(cow_ids(got[1]), ElementsAre(19));

    // Written ten times a second while creatures move: a debug line, which a verbose log leaves out.
    {
        for (entity_id id = 1; id <= 19; ++id) queue_entity_update(publish, cow(id));
        Log_Capture verbose(VERBOSE);
        finish_entity_update_publish(publish);
        EXPECT_EQ("", verbose.text());
    }
}

TEST_F(EntityUpdateBatching, AFobbleEntryTakesThePacketToTheLimitOrPastIt) {
    add_chunk_subscription(1, chunk_key(0, 0));
    struct Case {
        std::size_t name_bytes;
        std::size_t packet_bytes;
        s64 oversized;
        std::size_t warnings;
    };
    // A fobble entry is 127 bytes and its name's; with the three head bytes 1070 make exactly 1200.
    const Case cases[] = {{1070, 1200, 0, 0}, {1071, 1201, 1, 1}};
    for (const Case& c : cases) {
        Fobble fobble{};
        fobble.entity.id = 5;
        fobble.entity.p = IN_ORIGIN;
        fobble.name = std::string(c.name_bytes, 'n');
        Entity_Update_Publish publish;
        Log_Capture capture;
        queue_entity_update(publish, fobble);
        // Sent at once when oversized: nothing is left for the end of the publish, and the next entry
        // starts a packet of its own.
        EXPECT_EQ(c.oversized, publish.stats.packets) << c.name_bytes;
        queue_entity_update(publish, cow(6));
        finish_entity_update_publish(publish);
        EXPECT_EQ(c.oversized, publish.stats.oversized) << c.name_bytes;
        EXPECT_EQ(c.warnings, capture.matching("[Warning] [Network] entity.replication oversized record id=5 type=Fobble bytes=1201 target=1200").size())
            << c.name_bytes;
        std::vector<Bytes> got = received(0);
        ASSERT_EQ(2u, got.size()) << c.name_bytes;
        EXPECT_EQ(c.packet_bytes, got[0].size()) << c.name_bytes;
        EXPECT_EQ(68u, got[1].size()) << c.name_bytes;
        EXPECT_EQ(1 - c.oversized, publish.stats.size_flushes) << c.name_bytes << ": only the full packet was a size flush";
    }
}

TEST_F(EntityUpdateBatching, EachSubscriberGetsItsOwnBatchOfWhatItWatches) {
    // Player 1 watches both chunks, player 2 the origin, player 3 the east; player 4 watches the origin but
    // is logged out, player 5 is logged in without a session.
    add_chunk_subscription(1, chunk_key(0, 0));
    add_chunk_subscription(2, chunk_key(0, 0));
    add_chunk_subscription(4, chunk_key(0, 0));
    add_chunk_subscription(5, chunk_key(0, 0));
    add_chunk_subscription(3, chunk_key(1, 0));
    add_chunk_subscription(1, chunk_key(1, 0));
    server_.add_player(4, false);
    server_.add_player(5, true);

    Entity_Update_Publish publish;
    queue_entity_update(publish, cow(10, IN_ORIGIN));
    EXPECT_EQ((std::array<s64, 8>{1, 2, 0, 0, 0, 2, 0, 0}), counters(publish.stats)) << "one creature, two receivers";
    queue_entity_update(publish, cow(11, IN_EAST));
    queue_entity_update(publish, cow(12, IN_ORIGIN));
    queue_entity_update(publish, cow(13, world_pos{-5000.0f, 0.0f}));  // nobody watches its chunk
    queue_entity_update(publish, cow(12, IN_ORIGIN));                  // the same creature twice in a row
    ASSERT_EQ(3u, publish.batches.size());
    EXPECT_EQ(1u, publish.batches[0].player_id);
    EXPECT_EQ(2u, publish.batches[1].player_id);
    EXPECT_EQ(3u, publish.batches[2].player_id);
    finish_entity_update_publish(publish);
    EXPECT_EQ(3, publish.stats.entities);
    EXPECT_EQ(6, publish.stats.records);
    EXPECT_EQ(6, publish.stats.fanout);
    EXPECT_EQ(3, publish.stats.packets);

    std::vector<Bytes> first = received(0);
    std::vector<Bytes> second = received(1);
    std::vector<Bytes> third = received(2);
    ASSERT_EQ(1u, first.size());
    ASSERT_EQ(1u, second.size());
    ASSERT_EQ(1u, third.size());
    EXPECT_THAT(cow_ids(first[0]), ElementsAre(10, 11, 12)) << "both chunks in one batch, in queue order";
    EXPECT_THAT(cow_ids(second[0]), ElementsAre(10, 12));
    EXPECT_THAT(cow_ids(third[0]), ElementsAre(11));
}

TEST_F(EntityUpdateBatching, ThreeSubscribersCountThreeRecordsForOneCreature) {
    for (player_id id = 1; id <= 3; ++id) add_chunk_subscription(id, chunk_key(0, 0));
    Entity_Update_Publish publish;
    queue_entity_update(publish, cow(1));
    finish_entity_update_publish(publish);
    EXPECT_EQ((std::array<s64, 8>{1, 3, 3, 3 * 68, 68, 3, 0, 0}), counters(publish.stats));
    for (std::size_t i = 0; i < CLIENTS; ++i) EXPECT_EQ(1u, received(i).size());
}

TEST_F(EntityUpdateBatching, APublishWithoutAnyAppendWritesNoStatisticsLine) {
    add_chunk_subscription(4, chunk_key(0, 0));
    server_.add_player(4, false);
    Entity_Update_Publish publish;
    queue_entity_update(publish, cow(1));
    Log_Capture capture;
    finish_entity_update_publish(publish);
    EXPECT_EQ((std::array<s64, 8>{}), counters(publish.stats));
    EXPECT_THAT(capture.lines(), IsEmpty());
    EXPECT_THAT(received(0), IsEmpty());
}

TEST_F(EntityUpdateBatching, TheLastIdSurvivesAFlushAndAppendsFollowTheExactRule) {
    Packet packet;
    s64 count = 0;
    Packet big;
    std::vector<u8> bytes(1190, 7);
    pw_bytes(big, bytes.data(), static_cast<s64>(bytes.size()));
    Packet small;
    pw_bytes(small, bytes.data(), 7);
    pw_bytes(packet, bytes.data(), 3);  // the head
    EXPECT_TRUE(try_append_entity_update_record(packet, count, big));
    EXPECT_TRUE(try_append_entity_update_record(packet, count, small)) << "1193 + 7 is exactly the limit";
    EXPECT_FALSE(try_append_entity_update_record(packet, count, small));
    EXPECT_EQ(2, count);
    EXPECT_EQ(1200, packet.count);

    add_chunk_subscription(1, chunk_key(0, 0));
    Entity_Update_Publish publish;
    queue_entity_update(publish, cow(1));
    EntityUpdateBatch* batch = find_entity_update_batch(publish.batches, 1);
    ASSERT_NE(nullptr, batch);
    flush_entity_update_batch(batch, publish.stats);
    flush_entity_update_batch(batch, publish.stats);
    flush_entity_update_batch(nullptr, publish.stats);
    EXPECT_EQ(1, publish.stats.packets) << "an empty batch sends nothing";
    EXPECT_EQ(1u, batch->last_entity_id);
    EXPECT_EQ(3, batch->packet.count) << "the next packet begins with the head";
    queue_entity_update(publish, cow(1));
    EXPECT_EQ(0, batch->record_count) << "the same creature right after a flush is still not appended again";
    finish_entity_update_publish(publish);
    EXPECT_EQ(1u, received(0).size());
}

}  // namespace
