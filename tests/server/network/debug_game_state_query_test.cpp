// The debug game-state query: what the picture holds for a rectangle and an owner (order, caps, what is
// skipped, the name cut), and the reply as a client reads it over loopback, golden to the byte.

#include "game/object/records/block_kinds.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/exchange.h"
#include "game/entity/entity_spawn.h"
#include "game/object/records/fobble.h"
#include "game/item/item_spawn.h"
#include "game/chunk/block_lookups.h"
#include "game/object/type_info.h"
#include "targets/server/adapters/network/debug_game_state_query.h"
#include "tests/support/debug_game_state_messages.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "targets/server/runtime_state.h"
#include "tests/support/test_world.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Two READY grass chunks side by side, (0, 0) and (1, 0), in one group.
class Game_State_Query : public testing::Test {
protected:
    void SetUp() override {
        world.start();
        // A chunk is 32 tiles wide here, so x 0 to 31 falls in chunk (0, 0) and x 32 to 63 in
        // chunk (1, 0).
        Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
        Test_World::grass_chunk_in_a_group(chunk_key(1, 0));
    }
    void TearDown() override { world.stop(); }

    // Stores a block under an id the test picks instead of one drawn from the world's counter, and
    // returns the stored block, not the local one. Callers rely on that: they change the state
    // through the pointer afterwards. Insertion is checked with EXPECT because gtest's ASSERT
    // macros need a function that returns void.
    template <class Kind>
    Kind* place(world_tile tile, block_id id) {
        world.block_ids.raise_past(id);
        Kind block{};
        block.block.id = id;
        block.block.pos = tile;
        EXPECT_TRUE(insert_block_into_world_storage(get_chunk(tile), block)) << id;
        return get_kind_from_chunk_raw<Kind>(tile, id);
    }
    // The state is written into the block already in chunk storage, which is where the snapshot
    // has to find it.
    Wheat* wheat(world_tile tile, block_id id, WHEAT_STATE state) {
        Wheat* w = place<Wheat>(tile, id);
        w->wheatstate = state;
        return w;
    }
    // The entity stands at the centre of its tile. With destroyed set it is attached already in
    // the DESTROYED state, so it sits in the group's storage without having gone through a
    // removal.
    static void fobble(world_tile tile, entity_id id, FOBBLE_STATE state, bool destroyed = false) {
        Fobble f{};
        f.entity.id = id;
        f.entity.p = tile_to_world_center(tile);
        f.state = state;
        if (destroyed) f.entity.lifecycle_state = ENTITY_STATE::DESTROYED;
        ASSERT_TRUE(attach_entity_to_group(get_chunk_group(tile), f).ok) << id;
    }
    // Spawns through the normal item path, then finds the stack by the id the spawn reported,
    // since the result is not used as a pointer. The pointer returned leads into the group's own
    // pool, so writing through it changes what the next snapshot sees. The tests that keep it
    // spawn no further stack while they use it.
    static ItemStack* stack(const TypeInfo* kind, world_tile tile, s64 count, player_id owner) {
        const ItemSpawnResult spawned = spawn_item_in_world(kind, tile, count, owner);
        EXPECT_TRUE(spawned.ok);
        for (ItemStack& s : get_chunk_group(tile)->item_pool.stacks)
            if (s.id == spawned.id) return &s;
        return nullptr;
    }

    Test_World world;
};

// Takes only the first wheat_count entries of the fixed array, so that a whole list compares with
// ==, order included.
std::vector<Debug_Wheat> wheats_of(const DebugGameStateSnapshot& s) {
    std::vector<Debug_Wheat> out;
    for (s64 i = 0; i < s.wheat_count; ++i) out.push_back({s.wheats[i].tile_x, s.wheats[i].tile_y, s.wheats[i].wheatstate});
    return out;
}

TEST_F(Game_State_Query, TheRectangleIsTheSameWhateverTheCornersOrderAndItsBoundsAreIncluded) {
    // The three wheats stand on three corners of the rectangle (2, 3) to (9, 8): 11 proves both
    // lower bounds inclusive, 12 the upper x and 13 the upper y.
    wheat({2, 3}, 11, WHEAT_STATE::GROWN);
    wheat({9, 3}, 12, WHEAT_STATE::IDLE);
    wheat({2, 8}, 13, WHEAT_STATE::GROWING);
    // The third number is the state as the snapshot carries it: GROWN is 3, IDLE is 1, GROWING is
    // 2.
    const Debug_Wheat w11{2, 3, 3}, w12{9, 3, 1}, w13{2, 8, 2};
    struct Case {
        const char* name;
        world_tile a, b;
        std::vector<Debug_Wheat> expected;
    };
    // The near misses are one tile off: from (3, 3) the wheats at x 2 drop out and only 12 is
    // left, and (3, 4) to (8, 7) lies just inside all three.
    const Case cases[] = {
        {"low to high", {2, 3}, {9, 8}, {w11, w12, w13}},
        {"high to low", {9, 8}, {2, 3}, {w11, w12, w13}},
        {"crossed corners", {2, 8}, {9, 3}, {w11, w12, w13}},
        {"one tile", {9, 3}, {9, 3}, {w12}},
        {"one short of a corner", {3, 3}, {9, 8}, {w12}},
        {"a row", {0, 3}, {31, 3}, {w11, w12}},
        {"nothing inside", {3, 4}, {8, 7}, {}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.expected, wheats_of(build_debug_game_state_snapshot(c.a, c.b, 0))) << c.name;
}

TEST_F(Game_State_Query, FullListsKeepTheirFirstEntriesInStoreOrderAndSayNothingOfTheRest) {
    // 70 wheats: the first 64 of chunk (0, 0) in storage order, then none of chunk (1, 0).
    for (s64 i = 0; i < 60; ++i) wheat({i % 30, 1 + i / 30}, 100 + static_cast<u64>(i), WHEAT_STATE::GROWING);
    // Chunk (0, 0) holds 60 wheats, which take entries 0 to 59, so four of these ten still fit.
    // Entry 63 is the one with i = 3, at x 35.
    for (s64 i = 0; i < 10; ++i) wheat({32 + i, 1}, 200 + static_cast<u64>(i), WHEAT_STATE::GROWN);
    // One more than the list holds, as with the Fobbles and stacks below. The ids rise with i, so
    // the last kept entry shows which one was dropped: 303 is kept, 304 is not.
    for (s64 i = 0; i < 5; ++i) place<Exchange>({40 + i, 20}, 300 + static_cast<u64>(i));
    for (s64 i = 0; i < 17; ++i) fobble({i, 25}, 400 + static_cast<u64>(i), FOBBLE_STATE::IDLE);
    // The count 1 + i marks each stack's place in the spawn order: entry 63 must be the one with
    // count 64, and the 65th is left out.
    for (s64 i = 0; i < 65; ++i) stack(type_of<Log>(), {i % 60, 10 + i / 60}, 1 + i, 7);

    // The rectangle spans both chunks completely, so only the list limits can leave anything out.
    const DebugGameStateSnapshot s = build_debug_game_state_snapshot({0, 0}, {63, 31}, 7);
    ASSERT_EQ(64, s.wheat_count);
    EXPECT_EQ((Debug_Wheat{29, 2, 2}), (Debug_Wheat{s.wheats[59].tile_x, s.wheats[59].tile_y, s.wheats[59].wheatstate}));
    EXPECT_EQ((Debug_Wheat{35, 1, 3}), (Debug_Wheat{s.wheats[63].tile_x, s.wheats[63].tile_y, s.wheats[63].wheatstate}));
    ASSERT_EQ(4, s.exchange_count);
    EXPECT_EQ(303u, s.exchanges[3].id);
    ASSERT_EQ(16, s.fobble_count);
    EXPECT_EQ(415u, s.fobbles[15].id);
    ASSERT_EQ(64, s.item_count);
    EXPECT_EQ(64, s.items[63].count);
}

TEST_F(Game_State_Query, StacksAreMatchedByOwnerAloneAndDestroyedOnesAndBlocksAreLeftOut) {
    stack(type_of<Log>(), {1, 1}, 3, 7);
    stack(type_of<Gold>(), {2, 1}, 50, 8);        // another owner, inside the rectangle
    stack(type_of<Berry>(), {60, 30}, 2, 7);      // the owner's, far outside it
    stack(type_of<ItemBed>(), {3, 1}, 1, 0);      // no owner
    ItemStack* burnt = stack(type_of<Berry>(), {4, 1}, 9, 7);
    burnt->state = ITEM_STATE::DESTROYED;
    // The state is set on the stored block directly, so the block is still in chunk storage and
    // the snapshot itself has to skip it.
    place<Wheat>({5, 5}, 21)->block.state = BLOCK_STATE::DESTROYED;
    place<Exchange>({6, 6}, 22)->block.state = BLOCK_STATE::DESTROYED;
    place<Exchange>({7, 6}, 23);
    fobble({8, 8}, 31, FOBBLE_STATE::SLEEPING, /*destroyed=*/true);

    struct Case {
        player_id owner;
        std::vector<std::pair<std::string, s64>> items;
    };
    // Owner 7 gets the Berry at (60, 30) although the query ends at (10, 10), and not the
    // destroyed one at (4, 1). Owner 0 is matched like any other id and finds the stack without an
    // owner.
    const Case cases[] = {
        {7, {{"Log", 3}, {"Berry", 2}}},
        {8, {{"Gold", 50}}},
        {0, {{"ItemBed", 1}}},
        {9, {}},
    };
    // The owner filters the stacks alone: the wheat, Exchange and Fobble checks expect the same
    // result for all four owners.
    for (const Case& c : cases) {
        const DebugGameStateSnapshot s = build_debug_game_state_snapshot({0, 0}, {10, 10}, c.owner);
        std::vector<std::pair<std::string, s64>> items;
        for (s64 i = 0; i < s.item_count; ++i) {
            EXPECT_EQ(c.owner, s.items[i].owner_id);
            items.emplace_back(s.items[i].item_name, s.items[i].count);
        }
        EXPECT_EQ(c.items, items) << "owner " << c.owner;
        EXPECT_EQ(0, s.wheat_count);
        ASSERT_EQ(1, s.exchange_count);
        EXPECT_EQ(23u, s.exchanges[0].id);
        // A destroyed Fobble is still listed.
        ASSERT_EQ(1, s.fobble_count);
        EXPECT_EQ(31u, s.fobbles[0].id);
        EXPECT_EQ(static_cast<s64>(FOBBLE_STATE::SLEEPING), s.fobbles[0].state);
    }
}

TEST_F(Game_State_Query, AnItemKindNameIsCutToThirtyOneBytesAndZeroFilled) {
    ItemStack* s = stack(type_of<Log>(), {1, 1}, 1, 7);
    const TypeInfo* real_kind = s->item_type;
    const std::string thirty_one(31, 'a');
    struct Case {
        std::string name;
        std::string expected;
    };
    // The field has 32 bytes and the last stays zero. A name of 31 fits whole; the one of 32,
    // thirty-one a's and a b, loses the b.
    const Case cases[] = {
        {"Log", "Log"},
        {thirty_one, thirty_one},
        {thirty_one + "b", thirty_one},
        {std::string(40, 'c'), std::string(31, 'c')},
    };
    for (const Case& c : cases) {
        const TypeInfo kind{c.name, true};
        // The stack borrows a TypeInfo that lives only for this pass of the loop, so the snapshot
        // has to be built inside it.
        s->item_type = &kind;
        const DebugGameStateSnapshot snapshot = build_debug_game_state_snapshot({0, 0}, {0, 0}, 7);
        ASSERT_EQ(1, snapshot.item_count);
        const char* name = snapshot.items[0].item_name;
        EXPECT_EQ(c.expected, std::string(name, c.expected.size())) << c.name;
        // Goes on to the end of the field, because a string comparison would stop at the first
        // zero and miss bytes left behind it.
        for (std::size_t i = c.expected.size(); i < sizeof(snapshot.items[0].item_name); ++i)
            EXPECT_EQ(0, name[i]) << c.name << " byte " << i;
    }
    // The last borrowed kind is gone by now; the stack needs its real one back before TearDown
    // stops the world.
    s->item_type = real_kind;
}

// Over loopback from a peer that never logged in: the whole reply against bytes laid out by hand.
class Game_State_Query_Requests : public Game_State_Query {
protected:
    // The world must be up before a client connects. The debug switch is global state, so TearDown
    // turns it off again for the tests that follow.
    void SetUp() override {
        Game_State_Query::SetUp();
        server_runtime_state.debug_requests = true;
        client = std::make_unique<Test_Client>();
        peer = server->connect(*client);
        ASSERT_NE(nullptr, peer);
    }
    // Undoes SetUp in reverse: client, then server, and the world last.
    void TearDown() override {
        client.reset();
        server.reset();
        server_runtime_state.debug_requests = false;
        Game_State_Query::TearDown();
    }
    // Delivers the packets, runs one command stage and returns what the client received from it.
    // An empty result means the server sent no reply.
    std::vector<Bytes> answers(const std::vector<Bytes>& packets) {
        EXPECT_TRUE(server->deliver(*client, packets));
        return server->command_stage_answers(*client, peer);
    }

    std::unique_ptr<Loopback_Server> server = std::make_unique<Loopback_Server>();
    std::unique_ptr<Test_Client> client;
    ENetPeer* peer = nullptr;
};

// `used` entries written by `write`, then zeros up to `capacity` entries of `entry_bytes`.
template <class Write>
void list(Wire_Writer& w, std::int64_t used, std::int64_t capacity, std::size_t entry_bytes, Write write) {
    // The count comes first as eight bytes. The padding is worked out from it, so write must
    // produce exactly that many entries: 2 wheats of 24 bytes are followed by 62 * 24 zeros.
    w.s64(used);
    write(w);
    w.raw(Bytes(static_cast<std::size_t>(capacity - used) * entry_bytes, 0));
}
Bytes name32(std::string_view name) {
    Bytes bytes(name.begin(), name.end());
    bytes.resize(32, 0);
    return bytes;
}

TEST_F(Game_State_Query_Requests, TheReplyIsTheGoldenBlockOfFourThousandNineHundredNinetyThreeBytes) {
    wheat({2, 3}, 11, WHEAT_STATE::GROWN);
    wheat({40, 1}, 12, WHEAT_STATE::GROWING);
    wheat({61, 3}, 13, WHEAT_STATE::IDLE);  // outside
    // The bytes of this id all differ, as do those of the Fobble and owner ids below, so a wrong
    // byte order or a shifted field shows up in the comparison.
    place<Exchange>({5, 5}, 0x0102030405060708);
    fobble({3, 3}, 0x1122334455667788, FOBBLE_STATE::WALKING);
    fobble({62, 3}, 99, FOBBLE_STATE::IDLE);  // outside
    stack(type_of<Log>(), {1, 1}, 3, 0xA1A2A3A4A5A6A7A8);
    stack(type_of<Gold>(), {50, 2}, 12, 0xA1A2A3A4A5A6A7A8);

    Wire_Writer expected;
    // The type byte, then wheats, stacks, Fobbles and Exchanges, each list at full capacity
    // however few entries are used: 1 + (8 + 64 * 24) + (8 + 64 * 48) + (8 + 16 * 16) + (8 + 4 *
    // 24) = 4993.
    expected.u8(client_wire::DEBUG_GAME_STATE_SNAPSHOT);
    list(expected, 2, 64, 24, [](Wire_Writer& w) { w.s64(2).s64(3).s64(3).s64(40).s64(1).s64(2); });
    list(expected, 2, 64, 48, [](Wire_Writer& w) {
        w.u64(0xA1A2A3A4A5A6A7A8).s64(3).raw(name32("Log"));
        w.u64(0xA1A2A3A4A5A6A7A8).s64(12).raw(name32("Gold"));
    });
    list(expected, 1, 16, 16, [](Wire_Writer& w) { w.u64(0x1122334455667788).s64(2); });
    list(expected, 1, 4, 24, [](Wire_Writer& w) { w.u64(0x0102030405060708).s64(5).s64(5); });
    ASSERT_EQ(DEBUG_GAME_STATE_REPLY_BYTES, expected.bytes().size());

    // Corners high to low, and bytes after the owner id, which are not read.
    Bytes query = client_packet::debug_query_game_state(60, 10, 0, 0, 0xA1A2A3A4A5A6A7A8);
    query.push_back(0xEE);
    const std::vector<Bytes> replies = answers({query});
    ASSERT_EQ(1u, replies.size());
    EXPECT_EQ(expected.bytes(), replies[0]);
    // Runs the test reader over bytes already proven equal to the golden ones, which checks the
    // reader as well.
    std::optional<Debug_Game_State> read = read_debug_game_state(replies[0]);
    ASSERT_TRUE(read.has_value());
    EXPECT_TRUE(read->padding_zero);
}

TEST_F(Game_State_Query_Requests, AQueryCutShortIsDroppedWithItsLineAndNoReply) {
    const Bytes full = client_packet::debug_query_game_state(0, 0, 5, 5, 7);
    struct Case {
        const char* name;
        std::size_t length;
    };
    // A whole query is 41 bytes: the type, four coordinates of eight bytes and the owner id of
    // eight. Corner B therefore ends at 33.
    const Case cases[] = {{"type byte only", 1}, {"ends after corner B", 33}, {"one byte short", 40}};
    for (const Case& c : cases) {
        // A new capture for each case, so that the line of an earlier one cannot satisfy this
        // check.
        Log_Capture capture;
        const std::vector<Bytes> replies = answers({Bytes(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(c.length))});
        EXPECT_THAT(replies, IsEmpty()) << c.name;
        EXPECT_TRUE(capture.contains("Dropped malformed packet of type DEBUG_QUERY_GAME_STATE.")) << c.name << capture.text();
    }
    // The connection still answers a whole one.
    const std::vector<Bytes> replies = answers({full});
    ASSERT_EQ(1u, replies.size());
    EXPECT_TRUE(read_debug_game_state(replies[0]).has_value());
}

TEST_F(Game_State_Query_Requests, SwitchedOffTheQueryIsDroppedUnreadWithOneLinePerConnection) {
    server_runtime_state.debug_requests = false;
    wheat({2, 3}, 11, WHEAT_STATE::GROWN);
    const Bytes query = client_packet::debug_query_game_state(0, 0, 5, 5, 7);
    // Twenty bytes of 41: with debug requests on, this would be logged as malformed.
    const Bytes cut(query.begin(), query.begin() + 20);
    struct Step {
        const char* name;
        Bytes request;
        bool line;
    };
    // The order matters: all three go over one connection, and the first uses up its single
    // refusal line.
    const Step steps[] = {{"the first of the connection is logged", query, true},
                          {"a second one is not", query, false},
                          {"unread: a short one writes no drop line either", cut, false}};
    for (const Step& step : steps) {
        Log_Capture capture;
        EXPECT_THAT(answers({step.request}), IsEmpty()) << step.name;
        if (step.line) {
            ASSERT_EQ(1u, capture.lines().size()) << step.name << capture.text();
            // The client's port differs from run to run, so the line is checked by its beginning
            // and its end.
            EXPECT_TRUE(capture.lines()[0].starts_with(
                "[Warning] [Network] Refused debug request DEBUG_QUERY_GAME_STATE from 127.0.0.1:"))
                << capture.text();
            EXPECT_TRUE(capture.lines()[0].ends_with(": debug requests are off.\n")) << capture.text();
        } else {
            EXPECT_THAT(capture.lines(), IsEmpty()) << step.name;
        }
    }
}

}  // namespace
