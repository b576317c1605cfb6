// Generated ids: their fixed values and marker bits, the owned and unowned branches of assignment, the ids
// of a job's creatures, and the finalisation of a generated chunk's blocks.

#include "engine/metrics.h"
#include "game/chunk/block_lookups.h"
#include "targets/server/database/connection/persistence_state.h"
#include "tests/game/world_generation_test.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>

#include <string>
#include <vector>

namespace {

// The tests compute ids directly from a type and a tile, then compare them with what the
// assignment functions write into single records, an entity storage and a whole generated chunk.
// The branch tests set the counters world.block_ids and world.entity_ids to known values first, so
// that any draw from them shows up in peek. The chunk test also follows each id into the occupant
// grid, the id index and the checkpoint times. Teardown clears the server persistence state before
// the base fixture tears down.
struct Generated_Ids : World_Generation {
    void TearDown() override {
        reset_server_persistence_state();
        World_Generation::TearDown();
    }
};

TEST_F(Generated_Ids, KnownIdsCarryTheMarkerAndDependOnKindAndTile) {
    const block_id tree = make_generated_block_id(type_of<Tree>(), world_tile(0, 0));
    const entity_id cow = make_generated_entity_id(type_of<Cow>(), world_tile(0, 0));
    // Fixed numbers catch a change of the hash itself, which the comparisons further down would
    // miss because both of their sides would change together. The leading hex digits 4 and 5 are
    // 0100 and 0101 in binary, so both ids have bit 62 set and bit 63 clear.
    EXPECT_EQ(tree, 0x43d5e81adb0fe013ull);
    EXPECT_EQ(cow, 0x5e748d09d0b78997ull);
    for (u64 id : {tree, cow}) {
        // Both predicates accept both ids: they tell a generated id from a counter id, not a block
        // from a creature.
        EXPECT_TRUE(is_generated_block_id(id));
        EXPECT_TRUE(is_generated_entity_id(id));
        EXPECT_EQ(id >> 63, 0u);
    }
    EXPECT_FALSE(is_generated_block_id(GENERATED_ID_BIT - 1));

    // Blocks and creatures hash their own codes: a Bed (1) and a Cow (1) on one tile share a number.
    EXPECT_EQ(make_generated_block_id(type_of<Bed>(), world_tile(3, -4)), make_generated_entity_id(type_of<Cow>(), world_tile(3, -4)));
    // A type without a code in the family hashes code 0, whatever type it is.
    EXPECT_EQ(make_generated_block_id(type_of<Cow>(), world_tile(9, 9)), make_generated_block_id(nullptr, world_tile(9, 9)));
    // Tiles (1, 0) and (0, 1) have the same coordinate sum, so a hash that mixed x and y
    // symmetrically would collide here.
    EXPECT_NE(make_generated_block_id(type_of<Tree>(), world_tile(1, 0)), make_generated_block_id(type_of<Tree>(), world_tile(0, 1)));
    EXPECT_NE(make_generated_block_id(type_of<Tree>(), world_tile(0, 0)), make_generated_block_id(type_of<Bush>(), world_tile(0, 0)));
}

TEST_F(Generated_Ids, OwnedObjectsKeepOrTakeCounterIdsAndUnownedOnesTakeTheirGeneratedId) {
    world.block_ids.set(10);
    world.entity_ids.set(10);
    struct Case {
        player_id owner;
        u64 id;
        bool generated;
        u64 expected_id;  // when not generated
        // The value of both counters after the row. The rows share the counters and run in order,
        // so 1235 from the second row carries through the rest, and reordering the rows changes
        // these numbers.
        u64 counter_after;
        const char* what;
    } cases[] = {
        {7, 0, false, 10, 11, "owned, id 0: the next counter id"},
        {7, 1234, false, 1234, 1235, "owned, id 1234: kept, counter moved past it"},
        {7, 5, false, 5, 1235, "owned, a lower id: kept, counter stays"},
        {0, 0, true, 0, 1235, "unowned, id 0"},
        {0, 99, true, 0, 1235, "unowned, any id: replaced"},
    };
    const world_tile tile(-40, 77);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Tree tree{};
        init(&tree, c.id, c.owner, tile);
        assign_generated_block_id(&tree.block);
        EXPECT_EQ(tree.block.id, c.generated ? make_generated_block_id(type_of<Tree>(), tile) : c.expected_id);
        EXPECT_EQ(world.block_ids.peek(), c.counter_after);

        Pig pig{};
        // The position is on the last pixel column of the tile: x is -40 * 32 + 31 = -1249, and
        // -1249 / 32 is about -39.03. Rounding down gives tile -40, while truncation would give
        // -39 and a different id.
        init(&pig, c.id, c.owner, world_pos(tile.x * 32.0f + 31.0f, tile.y * 32.0f));
        assign_generated_entity_id(&pig.entity);
        EXPECT_EQ(pig.entity.id, c.generated ? make_generated_entity_id(type_of<Pig>(), tile) : c.expected_id);
        EXPECT_EQ(world.entity_ids.peek(), c.counter_after);
    }
}

TEST_F(Generated_Ids, AJobsLiveCreaturesGetTheIdsOfTheirTilesAndAreFoundByThem) {
    EntityStorage storage;
    ASSERT_TRUE(add_generated_entity_to_storage<Pig>(&storage, world_pos(16, 16)));
    ASSERT_TRUE(add_generated_entity_to_storage<Cow>(&storage, world_pos(-16, 48)));
    ASSERT_TRUE(add_generated_entity_to_storage<Cow>(&storage, world_pos(80, 80)));
    // No creature has been given an id yet, so looking up 0 returns the first match in the
    // storage.
    Entity* dead = entity_storage_find(&storage, 0);  // the first cow
    dead->lifecycle_state = ENTITY_STATE::DESTROYED;
    assign_generated_entity_ids(nullptr);
    assign_generated_entity_ids(&storage);

    EXPECT_EQ(dead->id, 0u) << "a destroyed creature keeps its id";
    // Positions become tiles by dividing by 32: (16, 16) lies in tile (0, 0) and (80, 80), at 2.5,
    // in tile (2, 2).
    const entity_id pig = make_generated_entity_id(type_of<Pig>(), world_tile(0, 0));
    const entity_id cow = make_generated_entity_id(type_of<Cow>(), world_tile(2, 2));
    ASSERT_NE(entity_storage_find(&storage, pig), nullptr);
    EXPECT_EQ(entity_storage_find(&storage, pig)->entity_type, type_of<Pig>());
    ASSERT_NE(entity_storage_find(&storage, cow), nullptr);
    // Only the destroyed cow still has id 0, so this lookup can no longer meet a live creature.
    EXPECT_EQ(entity_storage_find(&storage, 0), dead);
    reset_entity_storage(&storage);
}

TEST_F(Generated_Ids, FinalisationSwapsMarkersForIdsRegistersAndCheckpointsLiveBlocks) {
    Chunk* chunk = init_chunk(chunk_key(0, 0));
    EntityStorage creatures;
    generate_chunk(chunk, &creatures);
    reset_entity_storage(&creatures);
    // A player's wall placed before finalisation, without an id yet, and a destroyed tree.
    ASSERT_TRUE(insert_block_into_world_storage(chunk, [] {
        Wall wall{};
        // A nonzero owner sends the wall down the counter branch, where it takes the 500 set
        // below.
        wall.block.owner_id = 3;
        wall.block.pos = world_tile(31, 31);
        return wall;
    }()));
    Tree* dead = nullptr;
    // The loop has no early exit, so the lambda keeps the first tree it saw and ignores the rest.
    bucket_array_for_each(&kind_array<Tree>(&chunk->blocks), [&](Tree& tree) { dead = dead ? dead : &tree; });
    ASSERT_NE(dead, nullptr);
    // Only the state changes. The tree stays in its array and in the occupant grid, so the pass
    // has to skip it by state.
    dead->block.state = BLOCK_STATE::DESTROYED;
    world.block_ids.set(500);

    report_all_metrics(0, true);  // every site starts from no sample
    const f64 ms = assign_generated_chunk_block_ids(chunk);
    EXPECT_GE(ms, 0.0);
    EXPECT_EQ(assign_generated_chunk_block_ids(nullptr), 0.0);
    {
        // The pass is timed into its own site, one sample per chunk; a null chunk is not a sample.
        Log_Capture capture;
        report_all_metrics(0, true);
        const std::vector<std::string> reports = capture.matching("metrics avg:");
        ASSERT_EQ(reports.size(), 1u);
        EXPECT_THAT(reports[0], testing::MatchesRegex(".* generated_ids\\.cpp:assign_generated_chunk_block_ids:[0-9]+=[0-9.]+ \\(n=1\\).*"));
    }

    // Negative means no checkpoint read yet; the first generated block supplies the value that the
    // others must equal.
    f64 checkpoint = -1;
    s64 live = 0;
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [&](Kind& record) {
            const Block& block = record.block;
            const s64 cell = chunk_tile_index(block.pos);
            if (&block == &dead->block) {
                EXPECT_EQ(block.id, 0u);
                EXPECT_EQ(chunk->block_occupants[cell], BLOCK_OCCUPANT_RESERVED) << "a destroyed block keeps its marker";
                return;
            }
            live += 1;
            EXPECT_EQ(chunk->block_occupants[cell], block.id);
            chunk_key indexed;
            ASSERT_TRUE(find_block_chunk_key(block.id, &indexed));
            EXPECT_EQ(indexed, chunk->key);
            // Comparing addresses proves that the id leads to the chunk's own record and not to a
            // copy.
            EXPECT_EQ(get_block_raw(block.id), &block);
            if (block.owner_id != 0) {
                EXPECT_EQ(block.id, 500u);
                EXPECT_EQ(block_persistence_checkpoint_time(&block), 0.0) << "no checkpoint for a counter id";
                return;
            }
            EXPECT_EQ(block.id, make_generated_block_id(block.block_type, block.pos));
            const f64 seconds = block_persistence_checkpoint_time(&block);
            EXPECT_GT(seconds, 0.0);
            if (checkpoint < 0) checkpoint = seconds;
            EXPECT_EQ(seconds, checkpoint) << "one reading for the whole chunk";
        });
    });
    // blocks.count still includes the destroyed tree, hence the one less. This also proves that
    // the loop reached every other block.
    EXPECT_EQ(live, chunk->blocks.count - 1);
    // One step from 500: the wall drew the only counter id, and the generated blocks drew none.
    EXPECT_EQ(world.block_ids.peek(), 501u);
}

}  // namespace
