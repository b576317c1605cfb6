// The snapshot reader decides what end-to-end tests believe the server sent about a chunk, so its reading
// of each message is pinned on hand-laid bytes, and its cutting of one chunk's snapshot out of a stream on
// a small stream of two snapshots in one frame behind an unrelated broadcast.

#include "tests/support/chunk_snapshot_reader.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

namespace rw = replication_wire;

// The common block part (83 bytes) of a block with the given kind, id, owner and tile; nothing needed.
Wire_Writer& block_record(Wire_Writer& out, std::uint8_t kind, std::uint64_t id, std::uint64_t owner, Wire_Tile tile) {
    out.u8(rw::BLOCK).u8(kind).u64(id).u64(owner).s64(tile.x).s64(tile.y).s32(100).u8(0);
    for (int row = 0; row < 8; ++row) out.u8(0).s32(0);
    return out.f32(1.0f);
}

Bytes wall_entry(std::uint64_t id, Wire_Tile tile) {
    Wire_Writer out;
    out.u8(rw::WALL);
    return block_record(out, rw::WALL, id, 0, tile);
}

Bytes workshop_entry(std::uint64_t id, Wire_Tile tile, int orders) {
    Wire_Writer out;
    out.u8(rw::WORKSHOP);
    block_record(out, rw::WORKSHOP, id, 2, tile).u8(1).u8(0).s64(orders);
    for (int i = 0; i < orders; ++i) out.u8(2).u64(900 + i).u8(0).u8(1).u8(rw::AXE).s32(3);
    return out.u8(0).f32(0.5f);
}

Bytes bush_entry(std::uint64_t id, Wire_Tile tile, std::uint8_t state, float growth) {
    Wire_Writer out;
    out.u8(rw::BUSH);
    return block_record(out, rw::BUSH, id, 0, tile).u8(state).f32(growth).s64(64);
}

Bytes snapshot_block_batch(const std::vector<Bytes>& entries) {
    Wire_Writer out;
    out.u8(4).u8(rw::UPSERT).u8(rw::BLOCK);
    for (const Bytes& entry : entries) out.raw(entry);
    return out;
}

Bytes fobble_upsert(std::uint64_t id, std::uint64_t owner, float x, float y, std::string_view name) {
    Wire_Writer out;
    out.u8(4).u8(rw::UPSERT).u8(rw::ENTITY).u8(rw::FOBBLE);
    out.u8(rw::ENTITY).u8(rw::FOBBLE).u64(id).u64(owner).f32(x).f32(y).f32(0).f32(0).f32(0).f32(0).s32(100).u8(0);
    out.f32(x).f32(y).string(name).f32(64.0f);
    for (int i = 0; i < 7; ++i) out.s32(i);
    return out.f32(0.25f).u64(0).u8(0).u64(0).u8(0).u64(0).u8(0);
}

Bytes cow_upsert(std::uint64_t id, float x, float y) {
    Wire_Writer out;
    out.u8(4).u8(rw::UPSERT).u8(rw::ENTITY).u8(rw::COW);
    out.u8(rw::ENTITY).u8(rw::COW).u64(id).u64(0).f32(x).f32(y).f32(0).f32(0).f32(0).f32(0).s32(50).u8(0);
    return out.f32(x).f32(y).u8(0).f32(1.0f).f32(0.0f);
}

Bytes item_upsert(std::uint64_t id, std::uint8_t kind, std::int64_t count, std::uint8_t holder_kind, std::uint64_t holder,
                  Wire_Tile tile) {
    Wire_Writer out;
    out.u8(4).u8(rw::UPSERT).u8(rw::ITEM);
    out.u8(rw::ITEMSTACK).u64(id).u64(2).u8(kind).s64(count).u8(0);
    return out.u8(holder_kind).u64(holder).s64(tile.x).s64(tile.y).s64(0).u64(id).u8(0);
}

Bytes chunk_ready(Wire_Chunk_Key key, std::uint64_t group, std::uint64_t owner) {
    return Wire_Writer().u8(10).u16(rw::CHUNK_READY_EVENT).s64(key.x).s64(key.y).u64(group).u64(owner);
}

TEST(ChunkSnapshotReader, ReadsEachMessageAsLaidOutByteForByte) {
    // A Wall at (-1, 40) with id 0x0102 and owner 2: 87 bytes, written out by hand.
    const Bytes wall = {
        4, 1, 1,                                         // REPLICATION, UPSERT, BLOCK
        6, 1, 6,                                         // entry kind, record family, record kind
        0x02, 0x01, 0, 0, 0, 0, 0, 0,                    // id
        2, 0, 0, 0, 0, 0, 0, 0,                          // owner
        0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,  // x = -1
        40, 0, 0, 0, 0, 0, 0, 0,                         // y
        100, 0, 0, 0,                                    // health
        0,                                               // state
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // needed materials, rows 1-4
        0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0,  // rows 5-8
        0, 0, 0x80, 0x3F,                                // build progress 1.0
    };
    ASSERT_EQ(87u, wall.size());
    Replicated_Objects got;
    ASSERT_EQ(Upsert_Read::READ, read_upsert(Received_Packet{wall}, got));
    ASSERT_EQ(1u, got.blocks.size());
    EXPECT_EQ(rw::WALL, got.blocks[0].kind);
    EXPECT_EQ(0x0102u, got.blocks[0].id);
    EXPECT_EQ(2u, got.blocks[0].owner);
    EXPECT_EQ((Wire_Tile{-1, 40}), got.blocks[0].tile);
    EXPECT_EQ(100, got.blocks[0].health);

    // 1000 Gold of player 2 on the ground of group 3 at (657, 17): 72 bytes, written out by hand.
    const Bytes gold = {
        4, 1, 4,                          // REPLICATION, UPSERT, ITEM
        5,                                // ITEMSTACK
        9, 0, 0, 0, 0, 0, 0, 0,           // id
        2, 0, 0, 0, 0, 0, 0, 0,           // owner
        2,                                // Gold
        0xE8, 0x03, 0, 0, 0, 0, 0, 0,     // count 1000
        0,                                // state
        1, 3, 0, 0, 0, 0, 0, 0, 0,        // holder: ground of group 3
        0x91, 0x02, 0, 0, 0, 0, 0, 0,     // x = 657
        17, 0, 0, 0, 0, 0, 0, 0,          // y
        4, 0, 0, 0, 0, 0, 0, 0,           // slot index
        9, 0, 0, 0, 0, 0, 0, 0,           // the slot's stack
        0,                                // slot state
    };
    ASSERT_EQ(72u, gold.size());
    ASSERT_EQ(Upsert_Read::READ, read_upsert(Received_Packet{gold}, got));
    ASSERT_EQ(1u, got.items.size());
    const Snapshot_Item& item = got.items[0];
    EXPECT_EQ(9u, item.id);
    EXPECT_EQ(2u, item.owner);
    EXPECT_EQ(rw::GOLD, item.kind);
    EXPECT_EQ(1000, item.amount);
    EXPECT_EQ(rw::HOLDER_GROUND, item.holder_kind);
    EXPECT_EQ(3u, item.holder);
    EXPECT_EQ((Wire_Tile{657, 17}), item.tile);
    EXPECT_EQ(4, item.slot_index);

    // A Fobble named with ten bytes is 140 bytes, a Cow 68; the tile is taken under the position.
    const Bytes fobble = fobble_upsert(77, 2, 21040.0f, -16.0f, "ten bytes!");
    ASSERT_EQ(140u, fobble.size());
    ASSERT_EQ(68u, cow_upsert(5, 0, 0).size());
    ASSERT_EQ(Upsert_Read::READ, read_upsert(Received_Packet{fobble}, got));
    ASSERT_EQ(Upsert_Read::READ, read_upsert(Received_Packet{cow_upsert(5, -0.5f, 31.9f)}, got));
    ASSERT_EQ(2u, got.entities.size());
    EXPECT_EQ(77u, got.entities[0].id);
    EXPECT_EQ(rw::FOBBLE, got.entities[0].kind);
    EXPECT_EQ(2u, got.entities[0].owner);
    EXPECT_EQ("ten bytes!", got.entities[0].name);
    EXPECT_EQ((Wire_Tile{657, -1}), got.entities[0].tile);
    EXPECT_EQ((Wire_Tile{-1, 0}), got.entities[1].tile);
    EXPECT_EQ(50, got.entities[1].health);

    // A batch reads every entry: a Workshop's craft orders are stepped over (98 + 16 per order), a Bush's
    // growth is kept (96 bytes).
    const Bytes batch = snapshot_block_batch({workshop_entry(1, {0, 0}, 2), wall_entry(2, {1, 0}), workshop_entry(3, {2, 0}, 0),
                                     bush_entry(4, {3, 0}, 2, 0.5f)});
    ASSERT_EQ(3u + 1 + 130 + 1 + 83 + 1 + 98 + 1 + 96, batch.size());
    Replicated_Objects blocks;
    ASSERT_EQ(Upsert_Read::READ, read_upsert(Received_Packet{batch}, blocks));
    ASSERT_EQ(4u, blocks.blocks.size());
    EXPECT_EQ(3u, blocks.blocks[2].id);
    EXPECT_EQ((Wire_Tile{2, 0}), blocks.blocks[2].tile);
    EXPECT_EQ(rw::BUSH, blocks.blocks[3].kind);
    EXPECT_EQ(2, blocks.blocks[3].growth_state);
    EXPECT_EQ(0.5f, blocks.blocks[3].growth);
    EXPECT_EQ(0, blocks.blocks[1].growth_state);

    std::optional<Chunk_Ready> ready = read_chunk_ready(Received_Packet{chunk_ready({20, -3}, 4, 2)});
    ASSERT_TRUE(ready);
    EXPECT_EQ(35u, chunk_ready({20, -3}, 4, 2).size());
    EXPECT_EQ((Wire_Chunk_Key{20, -3}), ready->key);
    EXPECT_EQ(4u, ready->group);
    EXPECT_EQ(2u, ready->owner);
}

TEST(ChunkSnapshotReader, RefusesMessagesThatDoNotFitTheirLayout) {
    const Bytes wall = snapshot_block_batch({wall_entry(1, {0, 0})});
    const Bytes fobble = fobble_upsert(7, 2, 0, 0, "abc");
    const Bytes gold = item_upsert(9, rw::GOLD, 1000, rw::HOLDER_GROUND, 1, {0, 0});
    auto cut = [](Bytes bytes, std::size_t count) {
        bytes.resize(bytes.size() - count);
        return bytes;
    };
    auto set = [](Bytes bytes, std::size_t at, std::uint8_t value) {
        bytes[at] = value;
        return bytes;
    };
    auto plus = [](Bytes bytes, const Bytes& more) {
        bytes.insert(bytes.end(), more.begin(), more.end());
        return bytes;
    };
    // A workshop claiming more craft orders than the packet holds.
    Bytes huge_orders = workshop_entry(1, {0, 0}, 0);
    Wire_Writer count;
    count.s64(INT64_MAX / 2);
    std::copy(count.bytes().begin(), count.bytes().end(), huge_orders.begin() + 1 + 83 + 2);
    // A Fobble whose name claims more bytes than follow.
    Bytes long_name = fobble;
    long_name[3 + 1 + 47 + 8] = 200;

    struct Case {
        const char* what;
        Bytes bytes;
    };
    const std::vector<Case> cases = {
        {"a block cut short", cut(wall, 1)},
        {"a block batch with a stray byte", plus(wall, {6})},
        {"a block whose record names another kind", set(wall, 5, rw::BED)},
        {"a block whose record is of another family", set(wall, 4, rw::ENTITY)},
        {"an unknown block kind", set(set(wall, 3, 10), 5, 10)},
        {"a workshop with more orders than bytes", snapshot_block_batch({huge_orders})},
        {"an empty block message", Bytes{4, 1, 1}},
        {"a creature cut short", cut(fobble, 1)},
        {"two creatures in one upsert", plus(fobble, Bytes(fobble.begin() + 3, fobble.end()))},
        {"a creature whose record names another kind", set(fobble, 5, rw::COW)},
        {"a name longer than the packet", long_name},
        {"a stack cut short", cut(gold, 1)},
        {"a stack with a stray byte", plus(gold, {0})},
        {"a stack that is not a stack record", set(gold, 3, rw::ITEM)},
        {"a slot holding another stack", set(gold, 3 + 27 + 9 + 16 + 8, 10)},
    };
    for (const Case& c : cases) {
        Replicated_Objects got;
        EXPECT_EQ(Upsert_Read::MALFORMED, read_upsert(Received_Packet{c.bytes}, got)) << c.what;
        EXPECT_TRUE(got.blocks.empty() && got.entities.empty() && got.items.empty()) << c.what;
    }

    // Other messages are not upserts of these families and are left alone.
    Replicated_Objects got;
    EXPECT_EQ(Upsert_Read::NOT_AN_UPSERT, read_upsert(Received_Packet{set(wall, 1, rw::DESTROY)}, got));
    EXPECT_EQ(Upsert_Read::NOT_AN_UPSERT, read_upsert(Received_Packet{Bytes{4, 1, 7, 7}}, got));
    EXPECT_EQ(Upsert_Read::NOT_AN_UPSERT, read_upsert(Received_Packet{chunk_ready({0, 0}, 1, 0)}, got));
    EXPECT_FALSE(read_chunk_ready(Received_Packet{cut(chunk_ready({0, 0}, 1, 0), 1)}));
    EXPECT_FALSE(read_chunk_ready(Received_Packet{Wire_Writer().u8(10).u16(3).s64(0).s64(0).u64(0).u64(0)}));
}

TEST(ChunkSnapshotReader, TilesAndChunksRoundTowardNegativeInfinity) {
    struct Case {
        float x;
        std::int64_t tile;
    };
    for (const Case& c : std::vector<Case>{{31.9f, 0}, {32.0f, 1}, {-0.5f, -1}, {-32.0f, -1}, {-32.01f, -2}}) {
        EXPECT_EQ((Wire_Tile{c.tile, c.tile}), tile_of_position(c.x, c.x)) << c.x;
    }
    struct Key_Case {
        std::int64_t tile;
        std::int64_t chunk;
    };
    for (const Key_Case& c : std::vector<Key_Case>{{31, 0}, {32, 1}, {0, 0}, {-1, -1}, {-32, -1}, {-33, -2}}) {
        EXPECT_EQ((Wire_Chunk_Key{c.chunk, -c.chunk - 1}), chunk_of_tile({c.tile, -c.tile - 1})) << c.tile;
    }
}

// Chunk (20, 0) holds tiles 640..671 x 0..31; chunk (21, 0) the next 32 columns.
constexpr Wire_Chunk_Key HOME{20, 0};
constexpr Wire_Chunk_Key NEXT{21, 0};
constexpr Wire_Tile SPOT{650, 5};

// One frame: a broadcast of a stack carried elsewhere, the snapshots of HOME and NEXT, then their events.
std::vector<Received_Packet> two_snapshots_in_one_frame() {
    const float spot_x = 650 * 32 + 16;
    const float spot_y = 5 * 32 + 16;
    std::vector<Bytes> stream = {
        item_upsert(50, rw::LOG, 1, rw::HOLDER_CREATURE, 999, {655, 6}),  // an earlier publish
        // HOME: a Cow standing in NEXT (same group) is not part of it; the Fobble carries a Pickaxe.
        cow_upsert(40, 672 * 32, spot_y),
        fobble_upsert(77, 2, spot_x, spot_y, "Pip"),
        item_upsert(60, rw::PICKAXE, 1, rw::HOLDER_CREATURE, 77, SPOT),
        item_upsert(61, rw::GOLD, 1000, rw::HOLDER_GROUND, 3, SPOT),
        item_upsert(62, rw::AXE, 1, rw::HOLDER_GROUND, 3, SPOT),
        item_upsert(63, rw::BERRY, 4, rw::HOLDER_GROUND, 3, {700, 5}),
        snapshot_block_batch({wall_entry(10, {640, 0}), workshop_entry(11, {671, 31}, 1)}),
        // NEXT: a Fobble and a Wall; the snapshot starts again with creatures.
        fobble_upsert(78, 3, 680 * 32, 0, "Quo"),
        snapshot_block_batch({wall_entry(12, {690, 3})}),
    };
    std::vector<Received_Packet> packets;
    packets.push_back(Received_Packet{chunk_ready({0, 0}, 1, 0)});  // an earlier frame's snapshot closed
    for (const Bytes& bytes : stream) packets.push_back(Received_Packet{bytes});
    packets.push_back(Received_Packet{chunk_ready(HOME, 3, 2)});
    packets.push_back(Received_Packet{chunk_ready(NEXT, 3, 0)});
    return packets;
}

TEST(ChunkSnapshotReader, CutsOneChunksSnapshotOutOfWhatArrived) {
    const std::vector<Received_Packet> packets = two_snapshots_in_one_frame();

    std::optional<Chunk_Snapshot> home = find_chunk_snapshot(packets, HOME);
    ASSERT_TRUE(home);
    EXPECT_FALSE(home->malformed);
    EXPECT_EQ(11u, home->ready_index);
    EXPECT_EQ(2u, home->ready.owner);
    ASSERT_EQ(1u, home->entities.size());
    EXPECT_EQ(77u, home->entities[0].id);
    EXPECT_EQ(1u, home->entities_of(rw::FOBBLE, 2).size());
    EXPECT_TRUE(home->entities_of(rw::FOBBLE, 3).empty());
    // The carried Pickaxe and the two ground stacks on the spot; not the Berries of NEXT nor the Log.
    std::vector<std::uint64_t> item_ids;
    for (const Snapshot_Item& item : home->items) item_ids.push_back(item.id);
    EXPECT_EQ((std::vector<std::uint64_t>{60, 61, 62}), item_ids);
    EXPECT_EQ(3u, home->items_on(SPOT).size());
    EXPECT_EQ(1u, home->items_held_by(rw::HOLDER_CREATURE, 77).size());
    ASSERT_NE(nullptr, home->find_item(61));
    EXPECT_EQ(1000, home->find_item(61)->amount);
    EXPECT_EQ(2u, home->blocks.size());
    EXPECT_NE(nullptr, home->find_block(11));
    EXPECT_EQ(nullptr, home->find_block(12));

    std::optional<Chunk_Snapshot> next = find_chunk_snapshot(packets, NEXT);
    ASSERT_TRUE(next);
    EXPECT_EQ(12u, next->ready_index);
    std::vector<std::uint64_t> next_ids;
    for (const Snapshot_Entity& entity : next->entities) next_ids.push_back(entity.id);
    EXPECT_EQ((std::vector<std::uint64_t>{78}), next_ids) << "the Cow in NEXT was sent in HOME's snapshot";
    // The Berries lie in NEXT but came in HOME's stretch of the stream, where the server would not have
    // put them: they are not taken for part of NEXT's snapshot.
    EXPECT_TRUE(next->items.empty());
    ASSERT_EQ(1u, next->blocks.size());
    EXPECT_EQ(12u, next->blocks[0].id);

    // Searching from after an event finds only later ones; a chunk without its event has no snapshot.
    EXPECT_FALSE(find_chunk_snapshot(packets, HOME, 12));
    EXPECT_FALSE(find_chunk_snapshot(packets, {5, 5}));
    std::optional<Chunk_Snapshot> empty = find_chunk_snapshot(packets, {0, 0});
    ASSERT_TRUE(empty);
    EXPECT_TRUE(empty->entities.empty() && empty->items.empty() && empty->blocks.empty());
}

TEST(ChunkSnapshotReader, MarksASnapshotHoldingAnUnreadableMessage) {
    std::vector<Received_Packet> packets = two_snapshots_in_one_frame();
    packets[5].bytes.pop_back();  // the ground Gold loses its last byte
    std::optional<Chunk_Snapshot> home = find_chunk_snapshot(packets, HOME);
    ASSERT_TRUE(home);
    EXPECT_TRUE(home->malformed);
    EXPECT_EQ(nullptr, home->find_item(61));
    EXPECT_NE(nullptr, home->find_item(62));
}

}  // namespace
