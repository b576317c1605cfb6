// Chunk snapshots and their CHUNK_READY acknowledgements as a subscribing client receives them over ENet
// loopback, read with the test client's own readers. Sessions are bound directly; no login is needed.

#include "targets/server/adapters/replication/chunk_snapshots.h"

#include "game/chunk/block_occupancy.h"
#include "game/object/records/animals.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/replication/entity_replication.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "tests/game/item_test_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <string>

namespace {

using testing::ElementsAre;
using testing::HasSubstr;
using testing::IsEmpty;

// What a client makes of one replication packet: its head and, for block batches, the entries' kinds.
struct Seen {
    std::uint8_t replication = 0;
    std::uint8_t object = 0;
    std::uint64_t id = 0;                // the first record's id
    std::vector<std::uint8_t> kinds;     // block batches: each entry's kind code, in order
    std::vector<std::uint64_t> ids;      // block batches: each entry's id
};

// The size of a block record by its kind code, as the wire layouts give it (workshops without orders).
std::size_t block_record_size(std::uint8_t kind) {
    switch (kind) {
    case 2: return 96;           // Bush
    case 5: case 9: return 91;   // Tree, IronOre
    case 7: return 88;           // Wheat
    case 8: return 98;           // Workshop
    default: return 83;          // Bed, Door, Exchange, Wall
    }
}

Seen see(const Bytes& packet) {
    Seen seen;
    Wire_Reader head(packet);
    EXPECT_EQ(4, head.u8());
    seen.replication = head.u8();
    seen.object = head.u8();
    if (seen.object == 1) {
        std::size_t at = 3;
        while (at < packet.size()) {
            std::uint8_t kind = packet[at];
            seen.kinds.push_back(kind);
            seen.ids.push_back(Wire_Reader(packet, at + 3).u64());
            at += 1 + block_record_size(kind);
        }
        EXPECT_EQ(packet.size(), at) << "block entries run exactly to the end";
        seen.id = seen.ids.empty() ? 0 : seen.ids[0];
    } else if (seen.object == 3) {
        seen.id = Wire_Reader(packet, 3 + 1 + 2).u64();  // kind, then the record's object and kind codes
    } else if (seen.object == 4) {
        seen.id = Wire_Reader(packet, 3 + 1).u64();  // the stack's object code, then its id
    }
    return seen;
}

// CHUNK_READY as a client reads it: RPC_EVENT, the event id 4, the key, the group and the owner.
struct Chunk_Ready {
    std::int64_t x = 0;
    std::int64_t y = 0;
    std::uint64_t group = 0;
    std::uint64_t owner = 0;
    bool operator==(const Chunk_Ready&) const = default;
};

std::optional<Chunk_Ready> read_chunk_ready(const Bytes& bytes) {
    std::optional<Rpc_Event> event = read_rpc_event(Received_Packet{bytes, 0});
    if (!event || event->id != 4 || bytes.size() != 35) return std::nullopt;
    Wire_Reader r(event->arguments);
    Chunk_Ready ready{r.s64(), r.s64(), r.u64(), r.u64()};
    if (r.failed() || !r.at_end()) return std::nullopt;
    return ready;
}

void PrintTo(const Chunk_Ready& ready, std::ostream* os) {
    *os << "(" << ready.x << ", " << ready.y << ") group " << ready.group << " owner " << ready.owner;
}

// Player 1 on one client, watching nothing in particular: snapshots do not look at subscriptions.
class ChunkSnapshots : public Item_Test_World {
protected:
    void SetUp() override {
        Item_Test_World::SetUp();
        client_ = std::make_unique<Test_Client>();
        ASSERT_TRUE(client_->connect(server_.port, server_.receive()));
        ASSERT_TRUE(client_->wait_until([&] { return (peer_ = server_.peer_of(*client_)) != nullptr; }, server_.receive()));
        server_.log_in(1, peer_);
        home_ = get_chunk(chunk_key(0, 0));
        // A chunk of its own for the block tests, away from the item world's workshop and exchange.
        blocks_ = Test_World::grass_chunk_in_a_group(chunk_key(4, 4));
    }
    void TearDown() override {
        client_.reset();
        Item_Test_World::TearDown();
    }

    // The integrate stage's two snapshot steps.
    static void integrate() {
        flush_pending_chunk_snapshots();
        flush_pending_init_acks();
    }

    // Everything the client received since the last call.
    std::vector<Bytes> received() {
        server_.send_marker(peer_);
        EXPECT_TRUE(server_.wait_for_marker(*client_));
        std::vector<Bytes> out;
        for (const Received_Packet& packet : Loopback_Server::before_marker(*client_)) out.push_back(packet.bytes);
        client_->clear_packets();
        return out;
    }

    // The replication packets of one snapshot of the chunk for player 1.
    std::vector<Seen> snapshot_of(const Chunk* chunk) {
        queue_chunk_snapshot(chunk, 1);
        integrate();
        std::vector<Bytes> got = received();
        // Every snapshot ends with its CHUNK_READY.
        EXPECT_FALSE(got.empty() || !read_chunk_ready(got.back()));
        std::vector<Seen> seen;
        for (std::size_t i = 0; i + 1 < got.size(); ++i) seen.push_back(see(got[i]));
        return seen;
    }

    template <class Kind>
    void place(Chunk* chunk, block_id id, world_tile pos, bool destroyed = false) {
        Kind block{};
        block.block.id = id;
        block.block.pos = pos;
        block.block.state = destroyed ? BLOCK_STATE::DESTROYED : BLOCK_STATE{};
        ASSERT_TRUE(insert_block_into_world_storage(chunk, block)) << id;
    }

    // A creature stored straight into a group at a tile.
    template <class Kind>
    static void creature(ChunkGroup* group, entity_id id, world_tile tile, bool destroyed = false) {
        Kind record{};
        record.entity.id = id;
        record.entity.p = tile_to_world_center(tile);
        record.entity.lifecycle_state = destroyed ? ENTITY_STATE::DESTROYED : ENTITY_STATE::NONE;
        entity_storage_add(&group->entities, record);
        register_entity_in_group(id, group);
    }

    Loopback_Server server_;
    std::unique_ptr<Test_Client> client_;
    ENetPeer* peer_ = nullptr;
    Chunk* home_ = nullptr;
    Chunk* blocks_ = nullptr;
};

TEST_F(ChunkSnapshots, BlocksGoSixtyFourToABatchInKindCodeOrder) {
    struct Case {
        s64 blocks;
        std::vector<std::size_t> batches;
    };
    const Case cases[] = {{1, {1}}, {64, {64}}, {65, {64, 1}}, {130, {64, 64, 2}}};
    block_id next = 1000;
    for (const Case& c : cases) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(-10 - c.blocks, 0));
        const world_tile origin = chunk_tile_to_world_tile(chunk->key, vec2l(0, 0));
        for (s64 i = 0; i < c.blocks; ++i) place<Wall>(chunk, next++, world_tile(origin.x + i % 32, origin.y + i / 32));
        std::vector<std::size_t> batches;
        for (const Seen& seen : snapshot_of(chunk)) {
            EXPECT_EQ(1, seen.replication);
            EXPECT_EQ(1, seen.object);
            batches.push_back(seen.kinds.size());
        }
        EXPECT_EQ(c.batches, batches) << c.blocks << " blocks";
    }
}

TEST_F(ChunkSnapshots, KindsFollowTheirCodesWhateverThePlacementOrderAndDestroyedBlocksStayOut) {
    const world_tile at = chunk_tile_to_world_tile(blocks_->key, vec2l(0, 0));
    auto tile = [&](s64 i) { return world_tile(at.x + i, at.y); };
    place<IronOre>(blocks_, 1, tile(0));
    place<Wall>(blocks_, 2, tile(1));
    place<Workshop>(blocks_, 3, tile(2));
    place<Bed>(blocks_, 4, tile(3));
    place<Wall>(blocks_, 5, tile(4), true);
    place<Tree>(blocks_, 6, tile(5));
    std::vector<Seen> seen = snapshot_of(blocks_);
    ASSERT_EQ(1u, seen.size());
    EXPECT_THAT(seen[0].kinds, ElementsAre(1, 5, 6, 8, 9));  // Bed, Tree, Wall, Workshop, IronOre
    EXPECT_THAT(seen[0].ids, ElementsAre(4, 6, 2, 3, 1));

    // A chunk whose blocks are all destroyed has blocks, but sends no block packet.
    Chunk* ruins = Test_World::grass_chunk_in_a_group(chunk_key(-4, -4));
    const world_tile ruin = chunk_tile_to_world_tile(ruins->key, vec2l(1, 1));
    place<Wall>(ruins, 20, ruin, true);
    place<Bed>(ruins, 21, world_tile(ruin.x + 1, ruin.y), true);
    EXPECT_THAT(snapshot_of(ruins), IsEmpty());
}

TEST_F(ChunkSnapshots, CreaturesComeKindByKindEachWithItsLiveCarriedStacksThenTheGroundThenTheBlocks) {
    // The item world's fobble 7 carries two stacks in chunk (0, 0), one of them destroyed.
    const item_id carried = put(carrier(), CARRIER_TILE);
    const item_id dropped = put(carrier(), CARRIER_TILE);
    item_state_set(&get_item_raw(dropped)->state, ITEM_STATE::DESTROYED);
    creature<Pig>(group_a, 30, world_tile(9, 9));
    creature<Cow>(group_a, 31, world_tile(10, 9));
    creature<Cow>(group_a, 32, world_tile(11, 9), true);  // destroyed
    // Chunk (0, 1) joins group A: a cow there belongs to the group but not to this chunk.
    Test_World::grass_chunk_in_a_group(chunk_key(0, 1));
    creature<Cow>(group_a, 33, world_tile(3, 40));
    // Two ground stacks here, a reserved one among them, and one on group B's ground.
    const item_id ground = put(ground_a(), GROUND_A);
    const item_id reserved = put(ground_a(), world_tile(6, 7));
    item_state_set(&get_item_raw(reserved)->state, ITEM_STATE::RESERVED);
    put(ground_b(), GROUND_B);
    place<Door>(home_, 40, world_tile(12, 12));  // before the item world's workshop 100, in one batch

    std::vector<std::pair<int, std::uint64_t>> order;  // object code, id
    for (const Seen& seen : snapshot_of(home_)) {
        EXPECT_EQ(1, seen.replication);
        order.emplace_back(seen.object, seen.id);
    }
    EXPECT_THAT(order, ElementsAre(std::pair{3, 31}, std::pair{3, CARRIER}, std::pair{4, carried}, std::pair{3, 30},
                                   std::pair{4, ground}, std::pair{4, reserved}, std::pair{1, 40}));
}

TEST_F(ChunkSnapshots, StoredStacksAreShownAsTheLiveMessagesWouldHaveShownThem) {
    // Group A's chunk (0, 0) holds the ground stack, the stockpile's tile (31, 1) and the workshop's store,
    // in which a consumed input waits for its removal. The stockpile's tile (32, 0) and the exchange lie in
    // chunk (1, 0) of group B.
    const item_id ground = put(ground_a(), GROUND_A);
    const item_id piled = put(stockpile(), STOCKPILE_IN_A, 4, type_of<Log>());
    const item_id piled_next_door = put(stockpile(), STOCKPILE_IN_B, 2, type_of<Log>());
    const item_id input = put(workshop(), WORKSHOP_TILE, 3, type_of<Flour>());
    const item_id consumed = put(workshop(), WORKSHOP_TILE, 2, type_of<Flour>());
    item_state_set(&get_item_raw(consumed)->state, ITEM_STATE::DESTROYED);
    const item_id custody = put(exchange(), EXCHANGE_TILE, 5, type_of<Log>());

    // Each stack's item message keyed by its id: the last one wins, as on a client.
    auto items = [](const std::vector<Bytes>& packets) {
        std::map<std::uint64_t, Bytes> view;
        for (const Bytes& packet : packets) {
            if (packet.empty() || packet[0] != 4) continue;  // the snapshot's CHUNK_READY
            const Seen seen = see(packet);
            if (seen.object == 4) view[seen.id] = packet;
        }
        return view;
    };
    // The live view: the chunk's subscriber is told of every live stack as its creation is published.
    add_chunk_subscription(1, home_->key);
    for (item_id id : {ground, piled, piled_next_door, input})
        ASSERT_TRUE(send_replication_init_item(get_item_raw(id), nullptr)) << id;
    const std::map<std::uint64_t, Bytes> live = items(received());
    remove_chunk_subscription(1, home_->key);
    ASSERT_EQ(3u, live.size()) << "the stack next door goes to that chunk's subscribers";

    queue_chunk_snapshot(home_, 1);
    integrate();
    const std::map<std::uint64_t, Bytes> snapshot = items(received());
    EXPECT_EQ(live, snapshot);
    EXPECT_TRUE(snapshot.contains(piled));
    EXPECT_TRUE(snapshot.contains(input));
    EXPECT_FALSE(snapshot.contains(consumed));

    // Next door: the stockpile's other tile, never the exchange's custody, which only its owner is sent.
    queue_chunk_snapshot(get_chunk(chunk_key(1, 0)), 1);
    integrate();
    const std::map<std::uint64_t, Bytes> next_door = items(received());
    EXPECT_TRUE(next_door.contains(piled_next_door));
    EXPECT_FALSE(next_door.contains(custody));
}

TEST_F(ChunkSnapshots, ABlockOnWaterOrOnATileOfNoLoadedChunkIsSentAfterItsErrorLines) {
    const world_tile wet = chunk_tile_to_world_tile(blocks_->key, vec2l(3, 3));
    blocks_->tiles[chunk_tile_index(wet)] = TILE_TYPE::WATER;
    place<Wall>(blocks_, 50, wet);
    Log_Capture capture;
    std::vector<Seen> seen = snapshot_of(blocks_);
    EXPECT_THAT(capture.matching("[Error]"), ElementsAre("[Error] [Network] Sending a block on a water tile.\n"));
    ASSERT_EQ(1u, seen.size());
    EXPECT_THAT(seen[0].ids, ElementsAre(50));

    // A block the chunk holds whose tile lies in a chunk that is not loaded.
    Bed stray{};
    stray.block.id = 51;
    stray.block.pos = world_tile(-300, 7);
    ASSERT_TRUE(block_storage_add(&blocks_->blocks, stray));
    capture.clear();
    seen = snapshot_of(blocks_);
    std::vector<std::string> errors = capture.matching("[Error]");
    ASSERT_EQ(3u, errors.size());
    EXPECT_THAT(errors[0], testing::StartsWith("[Error] [Content] get_tile: chunk "));
    EXPECT_EQ("[Error] [Network] append_init_block: missing chunk for block id=51 type=Bed pos=(-300, 7)\n", errors[1]);
    EXPECT_EQ("[Error] [Network] Sending a block on a water tile.\n", errors[2]);
    ASSERT_EQ(1u, seen.size());
    EXPECT_THAT(seen[0].ids, ElementsAre(51, 50));
}

// A player asking again for a chunk whose snapshot is still pending changes nothing; once it has left, a
// new request queues a fresh one.
TEST_F(ChunkSnapshots, SnapshotsLeaveTwoAFrameOldestFirstEachWithItsChunkReadyAndOnePendingPerChunk) {
    Chunk* east = get_chunk(chunk_key(1, 0));
    east->owner_id = 2;
    server_.add_player(2, false)->colour = {0.5f, 0.25f, 1.0f};
    const chunk_key keys[] = {chunk_key(0, 0), chunk_key(1, 0), chunk_key(4, 4), chunk_key(0, 0), chunk_key(1, 0)};
    for (chunk_key key : keys) queue_chunk_snapshot(get_chunk(key), 1);
    EXPECT_EQ(3u, pending_chunk_snapshots.size());
    const Chunk_Ready home{0, 0, group_a->id, 0};
    const Chunk_Ready owned{1, 0, group_b->id, 2};
    const Chunk_Ready far{4, 4, blocks_->chunk_group, 0};

    Log_Capture capture;
    std::vector<std::vector<std::string>> remaining;
    std::vector<std::vector<Chunk_Ready>> readies;
    for (int frame = 0; frame < 3; ++frame) {
        capture.clear();
        integrate();
        EXPECT_TRUE(pending_init_acks.empty()) << "every acknowledgement leaves in the frame that queued it";
        std::vector<std::string> left;
        for (const std::string& line : capture.matching("server_snapshot_sent")) left.push_back(line.substr(line.find("remaining=")));
        remaining.push_back(left);
        EXPECT_EQ(left.size(), capture.matching("server_ready_sent").size());
        // The events come last in the frame, after every snapshot packet of it.
        std::vector<Bytes> got = received();
        std::vector<Chunk_Ready> ready;
        for (std::size_t i = 0; i < got.size(); ++i) {
            std::optional<Chunk_Ready> read = read_chunk_ready(got[i]);
            if (read) {
                ready.push_back(*read);
                continue;
            }
            EXPECT_EQ(4, got[i][0]) << "only replication and CHUNK_READY";
            EXPECT_TRUE(ready.empty()) << "a snapshot packet after a CHUNK_READY of its frame";
        }
        readies.push_back(ready);
        if (frame == 0) {
            // The home chunk's snapshot has left: asked again, it comes again. The far one is still pending.
            queue_chunk_snapshot(get_chunk(chunk_key(0, 0)), 1);
            queue_chunk_snapshot(get_chunk(chunk_key(4, 4)), 1);
            EXPECT_EQ(2u, pending_chunk_snapshots.size());
        }
    }
    EXPECT_THAT(remaining, ElementsAre(ElementsAre("remaining=2\n", "remaining=1\n"), ElementsAre("remaining=1\n", "remaining=0\n"),
                                       IsEmpty()));
    EXPECT_THAT(readies, ElementsAre(ElementsAre(home, owned), ElementsAre(far, home), IsEmpty()));
    EXPECT_TRUE(pending_chunk_snapshots.empty());
    EXPECT_EQ(0u, capture.matching("Sending chunk ready owner").size()) << "the last frame sent no chunk of an owner";
    capture.clear();
    integrate();
    EXPECT_THAT(capture.lines(), IsEmpty()) << "nothing left to send";
}

// One player's backlog cannot hold back another's chunk: the players take turns, each oldest first.
TEST_F(ChunkSnapshots, PlayersAreServedInTurn) {
    Test_Client other;
    ASSERT_TRUE(other.connect(server_.port, server_.receive()));
    ENetPeer* other_peer = nullptr;
    ASSERT_TRUE(other.wait_until([&] { return (other_peer = server_.peer_of(other)) != nullptr; }, server_.receive()));
    server_.log_in(2, other_peer);
    Chunk* loose[3] = {init_chunk(chunk_key(7, -7)), init_chunk(chunk_key(8, -7)), init_chunk(chunk_key(9, -7))};
    for (Chunk* chunk : loose) queue_chunk_snapshot(chunk, 1);
    queue_chunk_snapshot(home_, 1);
    queue_chunk_snapshot(home_, 2);
    Log_Capture capture;
    std::vector<std::string> order;
    for (int frame = 0; frame < 3; ++frame) {
        integrate();
        for (const std::string& line : capture.matching("server_ready_sent")) {
            const std::size_t key = line.find("key=");
            order.push_back(line.substr(key, line.find(" frame=") - key));
        }
        capture.clear();
    }
    EXPECT_THAT(order, ElementsAre("key=(7, -7) player=1", "key=(0, 0) player=2", "key=(8, -7) player=1", "key=(9, -7) player=1",
                                   "key=(0, 0) player=1"));
    for (chunk_key key : {chunk_key(7, -7), chunk_key(8, -7), chunk_key(9, -7)}) remove_chunk(key);
}

TEST_F(ChunkSnapshots, AChunkGoneBeforeItsTurnStillGetsItsChunkReadyWithGroupAndOwnerZero) {
    Chunk* loose = init_chunk(chunk_key(7, -7));
    loose->owner_id = 1;
    queue_chunk_snapshot(loose, 1);
    ASSERT_TRUE(remove_chunk(chunk_key(7, -7)));
    Log_Capture capture;
    integrate();
    EXPECT_THAT(capture.matching("server_snapshot_sent"), IsEmpty());
    EXPECT_THAT(capture.matching("Sending chunk ready owner"), IsEmpty()) << "a chunk not loaded has no owner";
    EXPECT_EQ(1u, capture.matching("chunk.timeline server_ready_sent key=(7, -7) player=1 ").size());
    std::vector<Bytes> got = received();
    ASSERT_EQ(1u, got.size());
    EXPECT_EQ(Chunk_Ready({7, -7, 0, 0}), read_chunk_ready(got[0]));
}

TEST_F(ChunkSnapshots, TheSentLineCountsExactlyWhatTheClientReceived) {
    put(carrier(), CARRIER_TILE);
    put(ground_a(), GROUND_A);
    creature<Cow>(group_a, 31, world_tile(10, 9));
    place<Door>(home_, 40, world_tile(12, 12));
    Log_Capture capture;
    queue_chunk_snapshot(home_, 1);
    integrate();
    // The CHUNK_READY that follows is not part of the snapshot.
    std::vector<Bytes> got = received();
    ASSERT_FALSE(got.empty());
    EXPECT_TRUE(read_chunk_ready(got.back()));
    got.pop_back();
    std::size_t bytes = 0;
    for (const Bytes& packet : got) bytes += packet.size();
    std::vector<std::string> sent = capture.matching("server_snapshot_sent");
    ASSERT_EQ(1u, sent.size());
    EXPECT_THAT(sent[0], HasSubstr(" packets=" + std::to_string(got.size()) + " bytes=" + std::to_string(bytes) + " remaining=0"));
    EXPECT_EQ(5u, got.size());
    EXPECT_EQ(nullptr, context().chunk_snapshot_packet_count) << "the caller's counters are restored";
    EXPECT_EQ(nullptr, context().chunk_snapshot_byte_count);
}

TEST_F(ChunkSnapshots, APlayerWithoutABoundPeerAtItsTurnGetsNothing) {
    place<Door>(home_, 40, world_tile(12, 12));
    queue_chunk_snapshot(home_, 1);
    queue_chunk_snapshot(home_, 77);  // no such player
    ASSERT_TRUE(unbind_server_player_session(1, peer_));
    Log_Capture capture;
    integrate();
    EXPECT_THAT(capture.matching("server_snapshot_sent"), IsEmpty());
    EXPECT_THAT(capture.matching("server_ready_sent"), IsEmpty());
    EXPECT_TRUE(pending_chunk_snapshots.empty());
    EXPECT_TRUE(pending_init_acks.empty());
    EXPECT_THAT(received(), IsEmpty());
}

TEST_F(ChunkSnapshots, QueueingLogsTheDepthAndTheResetsEmptyBothQueues) {
    Log_Capture capture;
    queue_chunk_snapshot(home_, 1);
    queue_chunk_snapshot(home_, 1);  // still pending: nothing queued, nothing logged
    queue_chunk_snapshot(home_, 2);
    EXPECT_THAT(capture.lines(), ElementsAre(HasSubstr("[Info] [Perf] chunk.timeline server_snapshot_queued key="),
                                             HasSubstr(" player=2 frame=")));
    EXPECT_THAT(capture.lines()[1], testing::EndsWith(" queue_depth=2\n"));
    queue_rpc_init_chunk_ack(home_->key, 1, 0.0);
    reset_pending_chunk_snapshots();
    EXPECT_TRUE(pending_chunk_snapshots.empty());
    EXPECT_TRUE(pending_init_acks.empty());

    // Blocks of a chunk that is not loaded are refused with their line.
    capture.clear();
    send_init_blocks(chunk_key(99, 99), peer_);
    EXPECT_THAT(capture.lines(), ElementsAre("[Error] [Network] Tried to replicate blocks of a non-existing chunk.\n"));
    EXPECT_THAT(received(), IsEmpty());
}

}  // namespace
