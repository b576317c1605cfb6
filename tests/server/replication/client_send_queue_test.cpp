// What waits for a client beyond its share of ENet: replication coalesced by object in the place of its
// first message, creature updates packed again, every other packet kept in its place; a client that keeps
// its share full is held to it, gets everything once it reads again, and is let go after the lag limit.

#include "targets/server/adapters/replication/client_send_queue.h"

#include "engine/wire/packet.h"
#include "game/object/records/animals.h"
#include "game/object/records/fobble.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/entity_replication.h"
#include "targets/server/adapters/replication/entity_update_batching.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;
using testing::IsEmpty;

// Messages as a test writes them: what the object is, and a value that tells its records apart (a
// creature's health, a stack's count).
struct Message {
    enum Kind { ENTITY_UPSERT, ENTITY_UPDATE, ENTITY_DESTROY, ITEM_UPSERT, ITEM_UPDATE, ITEM_DESTROY, EVENT, BLOCKS };
    Kind kind;
    // The creatures of an UPDATE batch as id and value; the one object of any other message.
    std::vector<std::pair<std::uint64_t, int>> objects;
};

Message upsert_entity(std::uint64_t id, int health) { return {Message::ENTITY_UPSERT, {{id, health}}}; }
Message update_entities(std::vector<std::pair<std::uint64_t, int>> batch) { return {Message::ENTITY_UPDATE, std::move(batch)}; }
Message destroy_entity(std::uint64_t id) { return {Message::ENTITY_DESTROY, {{id, 0}}}; }
Message upsert_item(std::uint64_t id, int count) { return {Message::ITEM_UPSERT, {{id, count}}}; }
Message update_item(std::uint64_t id, int count) { return {Message::ITEM_UPDATE, {{id, count}}}; }
Message destroy_item(std::uint64_t id) { return {Message::ITEM_DESTROY, {{id, 0}}}; }
// A server event with a tag of its own (a reply or a CHUNK_READY stands for any packet that is not merged).
Message event(int tag) { return {Message::EVENT, {{0, tag}}}; }
// A snapshot's block batch: replication that is never merged.
Message blocks(int tag) { return {Message::BLOCKS, {{0, tag}}}; }

void write_cow(Packet& packet, std::uint64_t id, int health) {
    Cow cow{};
    cow.entity.id = id;
    cow.entity.health = health;
    write_entity_entry(packet, cow);
}

Bytes item_body(std::uint64_t id, int count) {
    // The stack (object code, id, owner, kind, count, state), then the slot that holds it (holder kind and
    // id, tile, index, stack id, state).
    return Wire_Writer().u8(5).u64(id).u64(1).u8(5).s64(count).u8(0).u8(1).u64(9).s64(3).s64(4).s64(0).u64(id).u8(0).bytes();
}

ENetPacket* make_packet(const Message& message) {
    Packet packet;
    auto head = [&](REPLICATION_TYPE type, OBJECT_TYPE object) { packet_begin_replication(packet, type, object); };
    auto raw = [&](const Bytes& bytes) { pw_bytes(packet, bytes.data(), static_cast<s64>(bytes.size())); };
    const auto [id, value] = message.objects.front();
    switch (message.kind) {
    case Message::ENTITY_UPSERT:
        head(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::ENTITY);
        write_cow(packet, id, value);
        break;
    case Message::ENTITY_UPDATE:
        head(REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
        for (const auto& [each, health] : message.objects) write_cow(packet, each, health);
        break;
    case Message::ENTITY_DESTROY:
        head(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ENTITY);
        raw(Wire_Writer().u8(1).u64(id).bytes());
        break;
    case Message::ITEM_UPSERT:
    case Message::ITEM_UPDATE:
        head(message.kind == Message::ITEM_UPSERT ? REPLICATION_TYPE::UPSERT : REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ITEM);
        raw(item_body(id, value));
        break;
    case Message::ITEM_DESTROY:
        head(REPLICATION_TYPE::DESTROY, OBJECT_TYPE::ITEM);
        raw(Wire_Writer().u64(id).bytes());
        break;
    case Message::EVENT:
        raw({10, static_cast<std::uint8_t>(value)});
        break;
    case Message::BLOCKS:
        head(REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
        raw(Bytes(83, static_cast<std::uint8_t>(value)));
        break;
    }
    return enet_packet_create(packet.data, static_cast<std::size_t>(packet.count), ENET_PACKET_FLAG_RELIABLE);
}

// A packet as a client reads it, in a few words: "UPSERT ENTITY 7:3", "UPDATE ENTITY 1:2 5:1",
// "DESTROY ITEM 4", "EVENT 2"; "UNREADABLE" when a client could not read it.
std::string describe(const Bytes& bytes) {
    Received_Packet packet{bytes, 0};
    if (bytes.size() == 2 && bytes[0] == 10) return "EVENT " + std::to_string(bytes[1]);
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message) return "UNREADABLE";
    static const char* const types[] = {"NONE", "UPSERT", "UPDATE", "DESTROY"};
    std::string text = message->replication_type <= 3 ? types[message->replication_type] : "?";
    if (message->object_type == replication_wire::BLOCK) return text + " BLOCK " + std::to_string(message->body.front());
    if (message->object_type == replication_wire::ENTITY) {
        text += " ENTITY";
        if (message->replication_type == replication_wire::DESTROY) {
            Wire_Reader at(message->body, 1);
            return text + " " + std::to_string(at.u64());
        }
        std::optional<std::vector<Snapshot_Entity>> entries = read_entity_entries(message->body);
        if (!entries) return "UNREADABLE";
        for (const Snapshot_Entity& entity : *entries) text += " " + std::to_string(entity.id) + ":" + std::to_string(entity.health);
        return text;
    }
    if (message->object_type == replication_wire::ITEM) {
        text += " ITEM";
        if (message->replication_type == replication_wire::DESTROY) return text + " " + std::to_string(Wire_Reader(message->body).u64());
        std::optional<Snapshot_Item> item = read_item_body(message->body);
        if (!item) return "UNREADABLE";
        return text + " " + std::to_string(item->id) + ":" + std::to_string(item->amount);
    }
    return "UNREADABLE";
}

// Everything the backlog hands over, in order, each packet freed after it is read.
std::vector<std::string> drain(Client_Backlog& backlog) {
    std::vector<std::string> out;
    u8 channel = 0;
    while (ENetPacket* packet = backlog.pop(channel)) {
        out.push_back(describe(Bytes(packet->data, packet->data + packet->dataLength)));
        EXPECT_GE(packet->referenceCount, 1u) << "the pop's own reference";
        packet->referenceCount -= 1;
        if (packet->referenceCount == 0) enet_packet_destroy(packet);
    }
    EXPECT_TRUE(backlog.empty());
    return out;
}

TEST(Client_Backlog, CoalescesEachObjectInThePlaceOfItsFirstMessageAndKeepsEveryOtherPacketInItsPlace) {
    struct Case {
        const char* what;
        std::vector<Message> sent;
        std::vector<std::string> handed_over;
    };
    const Case cases[] = {
        {"an upsert and its updates are one upsert with the latest record",
         {upsert_entity(1, 10), update_entities({{1, 11}}), update_entities({{1, 12}})},
         {"UPSERT ENTITY 1:12"}},
        {"updates are one update with the latest record", {update_entities({{1, 10}}), update_entities({{1, 11}})}, {"UPDATE ENTITY 1:11"}},
        {"an upsert after an update makes the merged message an upsert",
         {update_entities({{1, 10}}), upsert_entity(1, 11)},
         {"UPSERT ENTITY 1:11"}},
        {"an upsert and updates then a destroy leave the destroy",
         {upsert_entity(1, 10), update_entities({{1, 11}}), destroy_entity(1)},
         {"DESTROY ENTITY 1"}},
        {"an update then a destroy leave the destroy in the update's place",
         {update_entities({{1, 10}}), event(1), destroy_entity(1)},
         {"DESTROY ENTITY 1", "EVENT 1"}},
        {"a second destroy says nothing new", {destroy_entity(1), destroy_entity(1)}, {"DESTROY ENTITY 1"}},
        {"an item destroyed then upserted (moved) keeps both, in order",
         {destroy_item(5), upsert_item(5, 2)},
         {"DESTROY ITEM 5", "UPSERT ITEM 5:2"}},
        {"updates of the moved item go into its upsert, not before its destroy",
         {update_item(5, 1), destroy_item(5), upsert_item(5, 2), update_item(5, 3)},
         {"DESTROY ITEM 5", "UPSERT ITEM 5:3"}},
        {"a moved item destroyed again leaves the first destroy alone",
         {destroy_item(5), upsert_item(5, 2), event(1), destroy_item(5)},
         {"DESTROY ITEM 5", "EVENT 1"}},
        {"the same id of a creature and of a stack are two objects",
         {upsert_entity(5, 1), upsert_item(5, 1), destroy_item(5), update_entities({{5, 2}})},
         {"UPSERT ENTITY 5:2", "DESTROY ITEM 5"}},
        {"two objects keep their order, each in its first message's place",
         {upsert_entity(1, 10), upsert_entity(2, 20), event(1), update_entities({{2, 21}, {1, 11}})},
         {"UPSERT ENTITY 1:11", "UPSERT ENTITY 2:21", "EVENT 1"}},
        {"a snapshot's CHUNK_READY never comes before the snapshot",
         {upsert_entity(1, 10), upsert_item(7, 1), blocks(3), event(9), update_entities({{1, 11}}), update_item(7, 2)},
         {"UPSERT ENTITY 1:11", "UPSERT ITEM 7:2", "UPSERT BLOCK 3", "EVENT 9"}},
        {"nothing else overtakes what waits before it",
         {event(1), blocks(2), event(3), upsert_entity(1, 10), event(4)},
         {"EVENT 1", "UPSERT BLOCK 2", "EVENT 3", "UPSERT ENTITY 1:10", "EVENT 4"}},
        {"batches are taken apart, merged and packed again, never across another packet",
         {update_entities({{1, 10}, {2, 20}}), event(1), update_entities({{3, 30}, {1, 11}}), update_entities({{4, 40}, {3, 31}})},
         {"UPDATE ENTITY 1:11 2:20", "EVENT 1", "UPDATE ENTITY 3:31 4:40"}},
        {"a destroyed creature leaves its batch", {update_entities({{1, 10}, {2, 20}, {3, 30}}), destroy_entity(2)},
         {"UPDATE ENTITY 1:10", "DESTROY ENTITY 2", "UPDATE ENTITY 3:30"}},
    };
    for (const Case& c : cases) {
        Client_Backlog backlog;
        for (const Message& message : c.sent) backlog.push(0, make_packet(message), 0.0);
        EXPECT_THAT(drain(backlog), ElementsAreArray(c.handed_over)) << c.what;
    }
}

TEST(Client_Backlog, RepacksCreatureUpdatesWithinTheBatchLimitAndSendsAnOversizedEntryAlone) {
    Client_Backlog backlog;
    // Thirty cows in batches of ten: eighteen fill a packet (1173 bytes), twelve the next.
    for (int batch = 0; batch < 3; ++batch) {
        std::vector<std::pair<std::uint64_t, int>> cows;
        for (int i = 1; i <= 10; ++i) cows.push_back({static_cast<std::uint64_t>(batch * 10 + i), 1});
        backlog.push(0, make_packet(update_entities(cows)), 0.0);
    }
    // A Fobble whose entry alone passes the limit, then one more cow.
    Packet oversized;
    packet_begin_replication(oversized, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
    Fobble fobble{};
    fobble.entity.id = 99;
    fobble.name = std::string(1071, 'n');
    write_entity_entry(oversized, fobble);
    backlog.push(0, enet_packet_create(oversized.data, static_cast<std::size_t>(oversized.count), ENET_PACKET_FLAG_RELIABLE), 0.0);
    backlog.push(0, make_packet(update_entities({{31, 1}})), 0.0);
    EXPECT_EQ(32, backlog.size());

    std::vector<std::size_t> sizes;
    std::vector<std::size_t> entries;
    u8 channel = 0;
    while (ENetPacket* packet = backlog.pop(channel)) {
        const Bytes bytes(packet->data, packet->data + packet->dataLength);
        sizes.push_back(bytes.size());
        std::optional<std::vector<Snapshot_Entity>> read = read_entity_entries(read_replication({bytes, 0})->body);
        ASSERT_TRUE(read.has_value());
        entries.push_back(read->size());
        packet->referenceCount = 0;
        enet_packet_destroy(packet);
    }
    EXPECT_THAT(sizes, ElementsAre(1173, 783, 1201, 68));
    EXPECT_THAT(entries, ElementsAre(18, 12, 1, 1));
}

TEST(Client_Backlog, KeepsAReferenceOnlyToThePacketsItHandsOverAsTheyAre) {
    // A packet shared by several peers (a broadcast) stays alive while any of them waits for it; one that is
    // copied is let go at once.
    ENetPacket* shared = make_packet(event(1));
    shared->referenceCount = 1;  // the sender's own
    ENetPacket* copied = make_packet(upsert_entity(1, 1));
    copied->referenceCount = 1;
    {
        Client_Backlog first;
        Client_Backlog second;
        first.push(0, shared, 0.0);
        second.push(0, shared, 0.0);
        first.push(0, copied, 0.0);
        EXPECT_EQ(3u, shared->referenceCount);
        EXPECT_EQ(1u, copied->referenceCount);
        EXPECT_THAT(drain(second), ElementsAre("EVENT 1"));
        EXPECT_EQ(2u, shared->referenceCount);
        // `first` goes with what it holds.
    }
    EXPECT_EQ(1u, shared->referenceCount);
    shared->referenceCount = 0;
    enet_packet_destroy(shared);
    copied->referenceCount = 0;
    enet_packet_destroy(copied);
}

f64 fake_now = 0.0;
f64 fake_clock() { return fake_now; }

// A tagged event to the peer through the server's sender, as every packet goes.
void send_event(ENetPeer* peer, int tag) {
    Packet packet;
    const u8 bytes[2] = {10, static_cast<u8>(tag)};
    pw_bytes(packet, bytes, 2);
    ASSERT_TRUE(server_send_packet(peer, &packet, 0));
}

// The packets ENet holds for the peer, sent or not, acknowledged not yet.
s64 enet_load(ENetPeer* peer) {
    s64 packets = 0;
    for (ENetList* list : {&peer->sentReliableCommands, &peer->outgoingCommands}) {
        for (ENetListIterator at = enet_list_begin(list); at != enet_list_end(list); at = enet_list_next(at)) {
            if (reinterpret_cast<const ENetOutgoingCommand*>(at)->packet) packets += 1;
        }
    }
    return packets;
}

class Client_Send_Queue : public testing::Test {
protected:
    void SetUp() override {
        fake_now = 0.0;
        set_client_send_queue_clock(fake_clock);
        peer_ = server_.connect(client_);
        ASSERT_NE(nullptr, peer_);
        server_.log_in(1, peer_);
    }
    void TearDown() override {
        set_client_send_queue_clock(nullptr);
        reset_client_outbox();
    }

    // A frame of the server as far as sending goes: the pump, then the flush, then the receive stage.
    Test_Client::Step frame() const {
        return [this] {
            pump_client_send_queues();
            flush_client_host();
            server_.receive()();
        };
    }

    // Sends events 1..count while the client does not read: ENet gets its share, the rest waits.
    void send_unread(int count) {
        for (int tag = 1; tag <= count; ++tag) {
            send_event(peer_, tag % 256);
            ASSERT_LE(enet_load(peer_), CLIENT_SEND_BOUND_PACKETS) << "after event " << tag;
        }
        flush_client_host();
    }

    Loopback_Server server_;
    Test_Client client_;
    ENetPeer* peer_ = nullptr;
};

TEST_F(Client_Send_Queue, AClientThatDoesNotReadHoldsNoMoreThanItsShareOfENetAndLaterGetsEverythingInOrder) {
    constexpr int SENT = 700;
    send_unread(SENT);
    EXPECT_TRUE(client_send_queue_behind(peer_));
    EXPECT_EQ(SENT - CLIENT_SEND_BOUND_PACKETS, client_send_queue_waiting_count(peer_));
    // The pump with nothing acknowledged hands nothing more over.
    pump_client_send_queues();
    EXPECT_LE(enet_load(peer_), CLIENT_SEND_BOUND_PACKETS);

    ASSERT_TRUE(client_.wait_for_packets(SENT, frame()));
    std::vector<int> tags;
    for (const Received_Packet& packet : client_.packets()) tags.push_back(packet.bytes.at(1));
    std::vector<int> expected;
    for (int tag = 1; tag <= SENT; ++tag) expected.push_back(tag % 256);
    EXPECT_EQ(expected, tags);
    EXPECT_FALSE(client_send_queue_behind(peer_));
}

TEST_F(Client_Send_Queue, AClientBehindForTheLagLimitIsDisconnectedWithOneLineTimeInTheOutboxNotCounted) {
    // The frame's packets wait in the outbox for their writes for a long while first: that is not the
    // client's lag.
    const Client_Outbox_Pipeline awaiting{.active = true, .last_batch = 1, .oldest_awaited_batch = 1, .stored_through_batch = 0};
    client_outbox_release(awaiting, 0.0);
    for (int tag = 1; tag <= CLIENT_SEND_BOUND_PACKETS + 10; ++tag) send_event(peer_, tag % 256);
    client_outbox_close_frame(awaiting, 0.0);
    fake_now = 100.0;
    const Client_Outbox_Pipeline stored{.active = true, .last_batch = 1, .oldest_awaited_batch = 0, .stored_through_batch = 1};
    client_outbox_release(stored, 0.1);
    EXPECT_EQ(0, client_outbox_held_count());
    ASSERT_TRUE(client_send_queue_behind(peer_));

    Log_Capture capture;
    fake_now = 100.0 + CLIENT_SEND_LAG_LIMIT - 0.5;
    EXPECT_THAT(take_clients_behind_too_long(), IsEmpty());
    process_server_commands();
    fake_now = 100.0 + CLIENT_SEND_LAG_LIMIT;
    process_server_commands();
    ASSERT_TRUE(client_.wait_for_disconnect(server_.receive()));
    EXPECT_FALSE(client_send_queue_behind(peer_));
    const std::vector<std::string> lines = capture.matching("it has not taken what it was sent for 30 s");
    ASSERT_EQ(1u, lines.size());
    EXPECT_THAT(lines[0], testing::HasSubstr("Disconnecting the client of player 1 at 127.0.0.1:"));
}

TEST_F(Client_Send_Queue, AClientThatReadsAgainIsNotDisconnected) {
    send_unread(CLIENT_SEND_BOUND_PACKETS + 10);
    fake_now = CLIENT_SEND_LAG_LIMIT - 1.0;
    ASSERT_TRUE(client_.wait_for_packets(CLIENT_SEND_BOUND_PACKETS + 10, frame()));
    // Behind again much later: the lag counts from the new wait.
    send_unread(CLIENT_SEND_BOUND_PACKETS + 10);
    fake_now = 2 * CLIENT_SEND_LAG_LIMIT - 2.0;
    EXPECT_THAT(take_clients_behind_too_long(), IsEmpty());
}

TEST_F(Client_Send_Queue, ALaggingClientsSnapshotsWaitWhileOtherPlayersAreServed) {
    Test_Client other;
    ENetPeer* other_peer = server_.connect(other);
    ASSERT_NE(nullptr, other_peer);
    server_.log_in(2, other_peer);
    send_unread(CLIENT_SEND_BOUND_PACKETS + 10);
    pending_chunk_snapshots.push_back({chunk_key(0, 0), 1, 0.0});
    pending_chunk_snapshots.push_back({chunk_key(1, 0), 2, 0.0});
    last_served_snapshot_player = 0;
    EXPECT_EQ(1u, next_chunk_snapshot_position()) << "player 1's client has not taken what it was sent";
    pending_chunk_snapshots.pop_back();
    EXPECT_EQ(1u, next_chunk_snapshot_position()) << "nothing to send now";

    ASSERT_TRUE(client_.wait_for_packets(CLIENT_SEND_BOUND_PACKETS + 10, frame()));
    pump_client_send_queues();
    EXPECT_EQ(0u, next_chunk_snapshot_position());
}

}  // namespace
