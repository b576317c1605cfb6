// The chunk store: creating and removing chunks, their generation serials, the lookups by key, tile and id,
// the walk rule, block registration and the id counters' memory.

#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/animals.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <functional>
#include <optional>
#include <limits>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace {

// Googletest builds a new fixture object for each test, so start() and stop() frame one test at a
// time. Tests here that expect the first chunk to carry serial 1 rely on the store and its counter
// starting afresh in SetUp.
struct Chunk_Store : testing::Test {
    Test_World world;

    void SetUp() override { world.start(); }
    void TearDown() override { world.stop(); }

    // A READY chunk of grass.
    static Chunk* ready_chunk(chunk_key key) {
        // A key that is already loaded gives back the existing chunk, so calling this helper twice
        // for one key repaints that chunk's tiles rather than making a second one.
        Chunk* chunk = init_chunk(key);
        chunk->tiles.fill(TILE_TYPE::GRASS);
        // Grass alone does not make a chunk walkable: is_traversable also asks for READY, as the
        // pending chunk in TheWalkRule shows.
        chunk->generation_state = ChunkGenerationState::READY;
        return chunk;
    }

    // Builds a block by value and stores nothing; the caller still has to insert it into a chunk.
    // Fields other than id, position and state stay value-initialised. An id of 0 stands for a
    // block that has no id yet, whose cell is then only reserved.
    template <class Kind>
    static Kind make(block_id id, world_tile pos, BLOCK_STATE state = BLOCK_STATE::NONE) {
        Kind block{};
        block.block.id = id;
        block.block.pos = pos;
        block.block.state = state;
        return block;
    }
};

TEST_F(Chunk_Store, ANewChunkIsEmptyWithTheNextSerialAndALoadedOneComesBackUnchanged) {
    Chunk* first = init_chunk(chunk_key(2, -3));
    ASSERT_NE(first, nullptr);
    EXPECT_EQ(first->key, chunk_key(2, -3));
    EXPECT_EQ(first->generation_serial, 1u);
    EXPECT_EQ(first->terrain_revision, 1u);
    EXPECT_EQ(first->generation_state, ChunkGenerationState::EMPTY);
    EXPECT_EQ(first->owner_id, 0u);
    EXPECT_EQ(first->group, nullptr);
    EXPECT_EQ(first->tiles[0], TILE_TYPE::NONE);
    // Index 1023 is the last of the 32 * 32 cells, so together with tiles[0] both ends of a
    // chunk's arrays are looked at.
    EXPECT_EQ(first->block_occupants[1023], 0u);

    EXPECT_EQ(init_chunk(chunk_key(2, -3)), first);
    EXPECT_EQ(init_chunk(chunk_key(0, 0))->generation_serial, 2u) << "the loaded key did not advance the serial";
    // A match needs a chunk, its key and its serial all at once. Each refusal below changes just
    // one of the three, so no single check can be dropped unnoticed.
    EXPECT_TRUE(chunk_generation_matches(first, chunk_key(2, -3), 1));
    EXPECT_FALSE(chunk_generation_matches(first, chunk_key(2, -3), 2));
    EXPECT_FALSE(chunk_generation_matches(first, chunk_key(2, 3), 1));
    EXPECT_FALSE(chunk_generation_matches(nullptr, chunk_key(2, -3), 1));
}

TEST_F(Chunk_Store, TheStoreHoldsAtMost4096ChunksAndKeepsTheirAddresses) {
    std::vector<Chunk*> chunks;
    // Lays the chunks out in rows of 64, so key (x, y) sits at index y * 64 + x: key (5, 5) is
    // entry 325, which the check on a loaded key below uses.
    for (s64 i = 0; i < TILEMAP_CHUNK_LIMIT; ++i) chunks.push_back(init_chunk(chunk_key(i % 64, i / 64)));
    EXPECT_EQ(init_chunk(chunk_key(1000, 1000)), nullptr);
    EXPECT_EQ(world_tilemap.chunk_table.size(), std::size_t(TILEMAP_CHUNK_LIMIT));
    // The limit stops new keys only; a loaded key is still answered when the store is full.
    EXPECT_EQ(init_chunk(chunk_key(5, 5)), chunks[5 * 64 + 5]);
    // The stride of 97 is odd, so the samples move through different columns instead of staying in
    // one.
    for (s64 i = 0; i < TILEMAP_CHUNK_LIMIT; i += 97) EXPECT_EQ(get_chunk(chunk_key(i % 64, i / 64)), chunks[i]);
    EXPECT_EQ(world_tilemap.chunk_storage.buckets.size(), std::size_t(TILEMAP_CHUNK_LIMIT / CHUNK_BUCKET_SLOTS));
}

TEST_F(Chunk_Store, TheGenerationSerialWrapsToOneNeverZero) {
    // The largest u64 is handed out as it stands; adding one would give 0, so the counter has to
    // step over it to 1. The thread test below depends on this, as it reads serial 0 as "no answer
    // yet".
    world_tilemap.next_generation_serial = ~u64(0);
    EXPECT_EQ(init_chunk(chunk_key(0, 0))->generation_serial, ~u64(0));
    EXPECT_EQ(init_chunk(chunk_key(0, 1))->generation_serial, 1u);
}

TEST_F(Chunk_Store, RemovingRefusesUnknownGeneratingAndGroupedChunks) {
    Chunk* generating = init_chunk(chunk_key(1, 0));
    // A chunk whose generation is still under way must stay loaded, so this state alone makes
    // remove_chunk refuse.
    generating->generation_state = ChunkGenerationState::FINALIZING;
    Chunk* grouped = ready_chunk(chunk_key(5, 5));
    add_chunk_to_a_group_or_make_a_new_one(grouped);
    Chunk* plain = init_chunk(chunk_key(-7, 0));
    // Tile x is -7 * 32 = -224, the first column of chunk -7, so the wall lies on the chunk's
    // border at negative coordinates.
    ASSERT_TRUE(insert_block_into_world_storage(plain, make<Wall>(40, world_tile(-7 * 32, 3))));

    EXPECT_FALSE(remove_chunk(chunk_key(9, 9)));
    EXPECT_FALSE(remove_chunk(chunk_key(1, 0)));
    EXPECT_FALSE(remove_chunk(chunk_key(5, 5))) << "its key would stay in the group's list";
    EXPECT_EQ(get_chunk(chunk_key(5, 5)), grouped);

    EXPECT_TRUE(remove_chunk(chunk_key(-7, 0)));
    EXPECT_EQ(get_chunk(chunk_key(-7, 0)), nullptr);
    // Removing a chunk also takes its blocks out of the id index; a leftover entry would send a
    // lookup of block 40 to a chunk that is gone.
    EXPECT_EQ(world_tilemap.block_chunk_index.count(40), 0u);
    // The freed slot is reused by the next chunk.
    EXPECT_EQ(init_chunk(chunk_key(8, 8)), plain);
    // The new chunk has the address of the removed one, so whatever was not cleared would show up
    // here: the wall stored above must not reappear in chunk (8, 8).
    EXPECT_EQ(plain->blocks.count, 0);
}

// Lookups by key are answered from each thread's memory of earlier answers, which must never outlive a
// chunk made or taken out: a key asked before its chunk existed, a chunk removed and its slot reused for
// another key, and a thread that asked before the main thread changed the store.
TEST_F(Chunk_Store, LookupsFollowChunksMadeRemovedAndMadeAgainOnEveryThread) {
    EXPECT_EQ(get_chunk(chunk_key(4, 4)), nullptr);
    Chunk* made = init_chunk(chunk_key(4, 4));
    EXPECT_EQ(get_chunk(chunk_key(4, 4)), made) << "a missing key asked before the chunk was made";

    // Another thread asks first, then waits while the main thread removes the chunk and makes a new one
    // for the same key in the same slot, then asks again.
    std::mutex mutex;
    // Paired with the mutex and store_changed. Waiting on the flag, not on the signal alone, also
    // covers a notification sent before the asker begins to wait.
    std::condition_variable changed;
    bool store_changed = false;
    // Atomic because the main thread polls it without the lock. Zero can mean "not asked yet"
    // since no chunk gets serial 0.
    std::atomic<u64> first_serial{0};
    u64 second_serial = 0;
    Chunk* other_key_seen = made;
    std::thread asker([&] {
        // Gives this thread an answer of its own to remember. The chunk is surely loaded here,
        // because the main thread removes it only after seeing a serial other than zero.
        first_serial.store(get_chunk(chunk_key(4, 4))->generation_serial);
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return store_changed; });
        // Asked before (4, 4) so that the thread meets the reused slot under its new key first,
        // and then has to find the remade chunk at another address.
        other_key_seen = get_chunk(chunk_key(-9, 2));
        Chunk* again = get_chunk(chunk_key(4, 4));
        // A missing chunk is recorded as 0, which differs from the remade chunk's serial and so
        // fails the comparison after the join instead of crashing the thread.
        second_serial = again ? again->generation_serial : 0;
    });
    while (first_serial.load() == 0) std::this_thread::yield();
    ASSERT_TRUE(remove_chunk(chunk_key(4, 4)));
    EXPECT_EQ(get_chunk(chunk_key(4, 4)), nullptr);
    // This key takes the freed slot, so a remembered pointer for (4, 4) would still point at a
    // live chunk, but one of another key. Checking that the pointer is usable would not reveal the
    // stale answer.
    Chunk* reused = init_chunk(chunk_key(-9, 2));
    EXPECT_EQ(reused, made) << "the freed slot is reused";
    EXPECT_EQ(get_chunk(chunk_key(-9, 2)), reused);
    EXPECT_EQ(get_chunk(chunk_key(4, 4)), nullptr) << "the slot now holds another key";
    // The freed slot now belongs to (-9, 2), so this chunk lives elsewhere. The serials run 1 for
    // the first chunk, 2 for (-9, 2) and 3 for this one; the asker must see 3 after having seen 1.
    Chunk* remade = init_chunk(chunk_key(4, 4));
    {
        std::lock_guard lock(mutex);
        store_changed = true;
    }
    changed.notify_one();
    // The join has to come before the reads below: other_key_seen and second_serial are plain
    // variables written by the asker.
    asker.join();
    EXPECT_EQ(other_key_seen, reused);
    EXPECT_EQ(second_serial, remade->generation_serial);
    EXPECT_NE(second_serial, first_serial.load());

    // Many more keys than a thread remembers, most of them sharing a place of its memory with others,
    // each asked twice: every answer is the chunk of its own key.
    std::vector<Chunk*> grid;
    // Covers x from -30 to 29 and y from -25 to 24, 3000 keys in all and below the store's limit.
    // The two chunks loaded above lie inside this range and come back as they are, so grid holds
    // their existing addresses.
    for (s64 i = 0; i < 3000; ++i) grid.push_back(init_chunk(chunk_key(i % 60 - 30, i / 60 - 25)));
    for (int pass = 0; pass < 2; ++pass)
        for (s64 i = 0; i < 3000; ++i) {
            // The second pass asks after the first has filled and overwritten the thread's memory,
            // so an answer left by another key sharing the same place would show as a wrong
            // pointer.
            Chunk* found = get_chunk(chunk_key(i % 60 - 30, i / 60 - 25));
            ASSERT_EQ(found, grid[static_cast<std::size_t>(i)]) << "key " << i << " pass " << pass;
        }
    EXPECT_EQ(get_chunk(chunk_key(1000, -1000)), nullptr);
}

// Removing a chunk moves other keys of the table into the cell it leaves: every chunk still loaded, near the
// origin or at the ends of the coordinate range, is found as itself afterwards, and a removed one is gone.
TEST_F(Chunk_Store, RemovalsKeepEveryOtherChunkFoundAtAnyCoordinates) {
    constexpr s64 LOWEST = std::numeric_limits<s64>::min();
    constexpr s64 HIGHEST = std::numeric_limits<s64>::max();
    std::vector<chunk_key> keys;
    // The square gives 40 * 40 = 1600 keys and the far coordinates below add 9, so 1609 chunks are
    // loaded.
    for (s64 y = -20; y < 20; ++y)
        for (s64 x = -20; x < 20; ++x) keys.push_back(chunk_key(x, y));
    // Apart from the square: a key loaded twice would be one chunk.
    for (s64 a : {LOWEST, LOWEST + 1, HIGHEST})
        for (s64 b : {LOWEST, s64{-1} << 40, HIGHEST}) keys.push_back(chunk_key(a, b));
    std::vector<Chunk*> chunks;
    for (chunk_key key : keys) chunks.push_back(init_chunk(key));
    // Takes out the even indices, 805 of the 1609 chunks, which leaves 804, the rounded-down half
    // expected of the table's size. Removed and kept keys alternate, so gaps open up all through
    // the table.
    for (std::size_t i = 0; i < keys.size(); i += 2) ASSERT_TRUE(remove_chunk(keys[i]));
    EXPECT_EQ(world_tilemap.chunk_table.size(), keys.size() / 2);
    for (std::size_t i = 0; i < keys.size(); ++i) {
        Chunk* found = get_chunk(keys[i]);
        if (i % 2 == 0) {
            EXPECT_EQ(found, nullptr) << sprint("%", keys[i]);
        } else {
            // Compares with the address from init_chunk, since moving a key to another cell of the
            // table must not move the chunk itself; the check on the key then rules out a slot
            // that was refilled.
            ASSERT_EQ(found, chunks[i]) << sprint("%", keys[i]);
            EXPECT_EQ(found->key, keys[i]);
        }
    }
}

// Writes both hooks into one shared list, so that their order relative to each other can be
// checked and not just that they ran. The list is static and outlives a test, hence the clear
// before use.
struct Recorded_Hooks {
    static inline std::vector<std::string> calls;
    static void deinit(Chunk* chunk) { calls.push_back(sprint("deinit %", chunk->key)); }
    static void reset() { calls.push_back("reset"); }
};

TEST_F(Chunk_Store, TheResetCallsTheServerStepsAndEmptiesTheStore) {
    Recorded_Hooks::calls.clear();
    install_chunk_lifecycle_hooks({Recorded_Hooks::deinit, Recorded_Hooks::reset});
    Chunk* a = init_chunk(chunk_key(0, 0));
    init_chunk(chunk_key(3, 0));
    ASSERT_TRUE(insert_block_into_world_storage(a, make<Tree>(77, world_tile(1, 1))));
    // Taken before the reset to show that the counter is not rewound: a chunk made afterwards
    // cannot match a key and serial remembered from before the reset.
    const u64 next_serial = world_tilemap.next_generation_serial;

    reset_tilemap_chunk_storage();
    // Takes the recording hooks out again before the checks, so that the world's shutdown and
    // later tests do not call them.
    install_chunk_lifecycle_hooks({});
    // The reset hook runs first and once, while the chunks are still there; then each chunk is
    // passed to the deinit hook.
    EXPECT_EQ(Recorded_Hooks::calls, (std::vector<std::string>{"reset", "deinit (0, 0)", "deinit (3, 0)"}));
    EXPECT_TRUE(world_tilemap.chunk_table.empty());
    EXPECT_TRUE(world_tilemap.block_chunk_index.empty());
    EXPECT_EQ(get_chunk(chunk_key(0, 0)), nullptr);
    EXPECT_EQ(world_tilemap.next_generation_serial, next_serial) << "the serial keeps counting";
}

TEST_F(Chunk_Store, GetTileLogsOnceForEachCallOnAnUnloadedChunk) {
    Chunk* chunk = init_chunk(chunk_key(0, 0));
    chunk->tiles[local_tile_index(vec2l{3, 2})] = TILE_TYPE::WATER;
    Log_Capture capture;
    EXPECT_EQ(get_tile(world_tile(3, 2)), TILE_TYPE::WATER) << "the generation state is not looked at";
    // An untouched tile of a loaded chunk also reads as NONE, the same value as for an unloaded
    // chunk; only the log line tells the two apart.
    EXPECT_EQ(get_tile(world_tile(4, 2)), TILE_TYPE::NONE);
    EXPECT_TRUE(capture.lines().empty());
    // Tile coordinates are divided rounding down: x = -1 belongs to chunk -1, not 0, and y = 40 to
    // chunk 1, which gives the (-1, 1) in the message.
    EXPECT_EQ(get_tile(world_tile(-1, 40)), TILE_TYPE::NONE);
    EXPECT_EQ(get_tile(world_tile(-1, 40)), TILE_TYPE::NONE);
    EXPECT_EQ(capture.lines(), (std::vector<std::string>(2, "[Error] [Content] get_tile: chunk (-1, 1) missing for tile (-1, 40)\n")));
}

TEST_F(Chunk_Store, TheWalkRule) {
    Chunk* ready = ready_chunk(chunk_key(0, 0));
    Chunk* pending = init_chunk(chunk_key(1, 0));
    // Filled with grass so that the missing READY state is the only thing that can make its tiles
    // unwalkable.
    pending->tiles.fill(TILE_TYPE::GRASS);
    ready->tiles[local_tile_index(vec2l{1, 0})] = TILE_TYPE::WATER;
    ready->tiles[local_tile_index(vec2l{2, 0})] = TILE_TYPE::NONE;
    // Id 0 marks the cell as taken without naming a block, and such a cell blocks walking.
    ASSERT_TRUE(reserve_block_tile(ready, world_tile(3, 0), 0));
    ASSERT_TRUE(insert_block_into_world_storage(ready, make<Wall>(10, world_tile(4, 0))));
    ASSERT_TRUE(insert_block_into_world_storage(ready, make<Wheat>(11, world_tile(5, 0))));
    ASSERT_TRUE(insert_block_into_world_storage(ready, make<Wheat>(12, world_tile(6, 0), BLOCK_STATE::DESTROYED)));
    // A cell naming a block the chunk does not hold.
    ready->block_occupants[local_tile_index(vec2l{7, 0})] = 999;

    // A tile is walkable if its chunk is loaded and READY, its ground is neither water nor NONE,
    // and its cell is free or names a stored block that can be walked over, such as wheat. An
    // occupant id that leads to no block counts as an obstacle. Tile 33 lies in the pending chunk,
    // at local column 1.
    const struct {
        world_tile tile;
        bool walkable;
        const char* what;
    } cases[] = {{world_tile(0, 0), true, "free grass"},     {world_tile(1, 0), false, "water"},
                 {world_tile(2, 0), false, "no tile data"},  {world_tile(3, 0), false, "reserved"},
                 {world_tile(4, 0), false, "a wall"},        {world_tile(5, 0), true, "wheat"},
                 {world_tile(6, 0), true, "destroyed wheat"}, {world_tile(7, 0), false, "an unknown occupant"},
                 {world_tile(33, 0), false, "not READY"},    {world_tile(-1, 0), false, "not loaded"}};
    for (const auto& c : cases) {
        EXPECT_EQ(is_traversable(c.tile), c.walkable) << c.what;
        Chunk* chunk = get_chunk(c.tile);
        // The overload taking a chunk and a local tile must give the same answer, also for the
        // null chunk that get_chunk returns for tile (-1, 0).
        EXPECT_EQ(is_traversable(chunk, world_tile_to_chunk_tile(c.tile).local), c.walkable) << c.what;
    }
}

TEST_F(Chunk_Store, BlockGettersHideDestroyedBlocksAndSearchReservedCellsByPosition) {
    Chunk* chunk = init_chunk(chunk_key(0, 0));
    ASSERT_TRUE(insert_block_into_world_storage(chunk, make<Wall>(5, world_tile(1, 1), BLOCK_STATE::DESTROYED)));
    // With id 0 the cell is only reserved, so there is no id to look up and the getter has to
    // search the chunk's blocks for one at this position.
    ASSERT_TRUE(insert_block_into_world_storage(chunk, make<Tree>(0, world_tile(2, 2))));
    ASSERT_TRUE(insert_block_into_world_storage(chunk, make<Bed>(6, world_tile(3, 3), BLOCK_STATE::BUILDING)));

    // The plain getters treat a DESTROYED block as absent while the raw ones still return it. Code
    // that has to handle destroyed blocks needs the raw form.
    EXPECT_EQ(get_block_from_pos(world_tile(1, 1)), nullptr);
    ASSERT_NE(get_block_from_pos_raw(world_tile(1, 1)), nullptr);
    EXPECT_EQ(get_block_from_pos_raw(world_tile(1, 1))->id, 5u);
    ASSERT_NE(get_block_from_pos(world_tile(2, 2)), nullptr) << "a reserved cell finds the block on its tile";
    EXPECT_EQ(get_block_from_pos(world_tile(2, 2))->block_type, type_of<Tree>());
    EXPECT_EQ(get_block_from_pos(world_tile(3, 3))->id, 6u) << "BUILDING hides nothing";
    EXPECT_EQ(get_block_from_pos(world_tile(4, 4)), nullptr);

    EXPECT_EQ(get_block_raw(5)->id, 5u);
    EXPECT_EQ(get_block(5), nullptr);
    EXPECT_EQ(get_block(6)->id, 6u);
    EXPECT_EQ(get_block(7), nullptr);
    EXPECT_EQ(get_block_from_chunk(world_tile(31, 31), 6)->id, 6u) << "the tile only selects the chunk";
    EXPECT_EQ(get_block_from_chunk(world_tile(31, 31), 5), nullptr);
    EXPECT_EQ(get_block_from_chunk_raw(world_tile(31, 31), 5)->id, 5u);
    // Tile (32, 0) is the first tile of chunk (1, 0), which is not loaded, so block 6 is not found
    // although it exists in the neighbouring chunk.
    EXPECT_EQ(get_block_from_chunk_raw(world_tile(32, 0), 6), nullptr);
}

TEST_F(Chunk_Store, RegisteringABlockReconcilesItsCellAndIndexesIt) {
    Chunk* chunk = init_chunk(chunk_key(0, 0));
    ASSERT_TRUE(insert_block_into_world_storage(chunk, make<Tree>(0, world_tile(2, 2))));
    // The generated block receives its id in place, then registers.
    block_storage_find(&chunk->blocks, 0)->id = 500;
    // The cell was reserved when the tree was inserted with id 0. Registering turns that
    // reservation into id 500 and adds the index entry, so the id has to be set in the stored
    // block first.
    register_block_in_chunk(500, chunk);
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile(2, 2)), 500u);
    EXPECT_EQ(world_tilemap.block_chunk_index.at(500), chunk_key(0, 0));

    // A block whose cell is free takes it; one whose cell holds its id stays.
    Bush bush = make<Bush>(501, world_tile(3, 3));
    // Adds to the storage alone and leaves the cell free, so the registration that follows has to
    // claim it.
    kind_storage_add(&chunk->blocks, bush);
    register_block_in_chunk(501, chunk_key(0, 0));
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile(3, 3)), 501u);
    // Registering the same block again changes nothing, because the cell already holds its own id.
    register_block_in_chunk(501, chunk_key(0, 0));
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile(3, 3)), 501u);

    // Not stored in the chunk, or the chunk not loaded: only the index entry.
    register_block_in_chunk(502, chunk_key(0, 0));
    register_block_in_chunk(503, chunk_key(40, 40));
    EXPECT_EQ(world_tilemap.block_chunk_index.at(502), chunk_key(0, 0));
    EXPECT_EQ(world_tilemap.block_chunk_index.at(503), chunk_key(40, 40));

    const std::size_t indexed = world_tilemap.block_chunk_index.size();
    // Id 0 and a null chunk are both ignored, so neither leaves an index entry. The cast below
    // picks the overload that takes a chunk pointer.
    register_block_in_chunk(0, chunk_key(0, 0));
    register_block_in_chunk(504, static_cast<Chunk*>(nullptr));
    EXPECT_EQ(world_tilemap.block_chunk_index.size(), indexed);
}

// The chunks the craft scheduling visits are those a walk of every loaded chunk finds holding a workshop,
// in the walk's order, through workshops stored out of that order, chunks unloaded, a freed place taken
// by a new chunk, and a chunk loaded again.
TEST_F(Chunk_Store, TheChunksHoldingWorkshopsAreThoseTheWalkFindsInItsOrder) {
    // Works out the reference answer from scratch by visiting every loaded chunk, in the order
    // that chunks_holding_workshops must reproduce.
    const auto walked = [] {
        std::vector<Chunk*> found;
        for_each_loaded_chunk([&](Chunk& chunk) {
            if (!kind_array<Workshop>(&chunk.blocks).buckets.empty()) found.push_back(&chunk);
        });
        return found;
    };
    block_id next_id = 700;
    // Loads the chunk if needed, then stores one block of the given kind. The column comes from
    // the running id, so blocks stored one after another get different tiles: ids 702 and 703,
    // both for chunk a, fall in columns 14 and 15.
    const auto store = [&]<class Kind>(chunk_key key) {
        Chunk* chunk = get_chunk(key) ? get_chunk(key) : ready_chunk(key);
        const world_tile tile(key.x * CHUNK_TILES + static_cast<s64>(next_id % 16), key.y * CHUNK_TILES + 1);
        ASSERT_TRUE(insert_block_into_world_storage(chunk, make<Kind>(next_id++, tile)));
    };
    // Where a freed place is taken again, the walk's order is the one to follow.
    struct Step {
        const char* what;
        std::function<void()> act;
        // Left empty for steps whose order depends on which place a new chunk takes; those are
        // compared with the walk only.
        std::optional<std::vector<chunk_key>> expected;
    };
    const chunk_key a(0, 0), b(1, 0), c(2, 0), d(3, 0), e(4, 0);
    // Chunk e is left out on purpose: its step loads it only after a was removed, so that it can
    // take the freed place.
    for (chunk_key key : {a, b, c, d}) ready_chunk(key);
    const std::vector<Step> steps{
        {"nothing stored", [] {}, std::vector<chunk_key>{}},
        {"a wall holds no workshop", [&] { store.operator()<Wall>(b); }, std::vector<chunk_key>{}},
        {"stored in the last chunk first", [&] { store.operator()<Workshop>(d); }, std::vector<chunk_key>{d}},
        {"then in an earlier chunk", [&] { store.operator()<Workshop>(a); }, std::vector<chunk_key>{a, d}},
        {"a second one in a listed chunk", [&] { store.operator()<Workshop>(a); }, std::vector<chunk_key>{a, d}},
        {"a chunk unloaded", [&] { ASSERT_TRUE(remove_chunk(a)); }, std::vector<chunk_key>{d}},
        {"its place taken by a new chunk", [&] { store.operator()<Workshop>(e); }, std::nullopt},
        {"the unloaded chunk loaded again", [&] { store.operator()<Workshop>(a); }, std::nullopt},
    };
    for (const Step& step : steps) {
        // The steps build on each other's state, so their order in the list matters and none can
        // be run alone.
        step.act();
        const std::vector<Chunk*> from_walk = walked();
        EXPECT_EQ(chunks_holding_workshops(), from_walk) << step.what;
        std::vector<chunk_key> keys;
        for (Chunk* chunk : from_walk) keys.push_back(chunk->key);
        if (step.expected) {
            EXPECT_EQ(keys, *step.expected) << step.what;
        }
    }
    // Chunk b stays out because it holds just a wall, and a counts again through the workshop
    // stored after it was reloaded.
    EXPECT_EQ(chunks_holding_workshops().size(), 3u) << "d, e and a hold workshops";
}

TEST_F(Chunk_Store, RegisteringABlockOverAnotherBlocksCellStops) {
    // The threadsafe style runs the test binary anew for the child process, which repeats this
    // test from its start up to the death check instead of forking in the middle of a running
    // world.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Chunk* chunk = init_chunk(chunk_key(0, 0));
    Wall wall = make<Wall>(600, world_tile(4, 4));
    kind_storage_add(&chunk->blocks, wall);
    // Set by hand to a foreign id. Registration fills a free or reserved cell, but a cell naming
    // another block means that storage and occupancy disagree, and that stops the program.
    chunk->block_occupants[local_tile_index(vec2l{4, 4})] = 601;
    EXPECT_DEATH(
        {
            install_project_logger();
            register_block_in_chunk(600, chunk);
        },
        "block occupancy disagrees while registering id=600 pos=\\(4, 4\\) chunk=\\(0, 0\\)");
}

TEST_F(Chunk_Store, ALocalTileOutsideTheChunkStops) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Chunk* chunk = init_chunk(chunk_key(0, 0));
    // Local coordinates run from 0 to 31. This is the last valid tile, and the two calls below
    // step just past the range, one at each end.
    EXPECT_EQ(get_chunk_tile(chunk, vec2l{31, 31}), TILE_TYPE::NONE);
    EXPECT_DEATH(get_chunk_tile(chunk, vec2l{0, 32}), "");
    EXPECT_DEATH(get_chunk_tile(chunk, vec2l{-1, 0}), "");
}

TEST_F(Chunk_Store, IdCountersStayAheadOfRememberedIdsButIgnoreGeneratedOnes) {
    // Both counters start at 3 for each case. An id at or past the counter moves it to id + 1, so
    // 5 gives 6 and 3 gives 4; a smaller id leaves it alone, so 2 keeps 3. An id with
    // GENERATED_ID_BIT is skipped, or it would push the counter into the generated range.
    const struct {
        u64 id;
        u64 next;
    } cases[] = {{5, 6}, {2, 3}, {GENERATED_ID_BIT | 9, 3}, {3, 4}};
    for (const auto& c : cases) {
        world.block_ids.set(3);
        world.entity_ids.set(3);
        remember_block_id(c.id);
        remember_entity_id(c.id);
        EXPECT_EQ(world.block_ids.peek(), c.next) << c.id;
        EXPECT_EQ(world.entity_ids.peek(), c.next) << c.id;
    }
}

TEST_F(Chunk_Store, GroupLookups) {
    Chunk* loose = ready_chunk(chunk_key(0, 0));
    EXPECT_EQ(get_chunk_group(world_tile(1, 1)), nullptr) << "a chunk in no group";
    Chunk* grouped = ready_chunk(chunk_key(4, 4));
    add_chunk_to_a_group_or_make_a_new_one(grouped);
    // A chunk spans 1024 world units, 32 for each of its 32 tiles, so 4 * 1024 + 5 lies just
    // inside chunk 4.
    EXPECT_EQ(get_chunk_group(world_pos(4 * 1024 + 5, 4 * 1024)), grouped->group);
    EXPECT_EQ(find_active_chunk_group(grouped->group->id), grouped->group);
    EXPECT_EQ(find_active_chunk_group(0), nullptr);
    EXPECT_EQ(find_active_chunk_group(2), nullptr) << "group 2 is not active";
    // Half a unit left of the origin already belongs to chunk -1. Truncating toward zero would
    // wrongly give chunk 0, which is loaded here.
    EXPECT_EQ(get_chunk(world_pos(-0.5f, 0)), nullptr);
    EXPECT_EQ(get_chunk(world_pos(0.5f, 0)), loose);

    Cow cow{};
    // The y coordinate 4 * 1024 + 1023 = 5119 is in the last unit of chunk 4; at 5120 chunk 5
    // begins.
    cow.entity.p = world_pos(4 * 1024 + 3, 4 * 1024 + 1023);
    EXPECT_TRUE(is_entity_in_chunk(&cow.entity, chunk_key(4, 4)));
    EXPECT_FALSE(is_entity_in_chunk(&cow.entity, chunk_key(0, 0)));
}

}  // namespace
