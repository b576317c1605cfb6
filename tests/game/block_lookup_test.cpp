// Blocks in the world: insertion and removal keep a chunk's storage, its occupancy grid and the block
// index in step; the typed getters find blocks by chunk, tile and id; the replicated members copy across.

#include "definitions/logger.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/block_lookups.h"
#include "game/block/block_removal.h"
#include "game/object/replicated_block_fields.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

namespace {

// Checks how blocks are recorded in two neighbouring chunks, and how fields are copied between two
// blocks of one kind. World tests insert through the fixture, act through the removal functions or
// getters, then read back the chunk's block count, its occupancy cell and the global index,
// because a block with an id is recorded in all three. Id 0 means no id: such a block has a marker
// in its cell and no index entry, so several can exist at once. The field copy tests build blocks
// directly and need no running world.
constexpr u8 DESTROYED = static_cast<u8>(BLOCK_STATE::DESTROYED);
constexpr u8 BUILDING = static_cast<u8>(BLOCK_STATE::BUILDING);

// Builds a value-initialised block and fills in just its id, position and state, so members a test
// does not set start from their defaults. The state is a plain u8 so that callers can combine
// flags, as in DESTROYED | BUILDING.
template <class Kind>
Kind make_block(block_id id, world_tile pos, u8 state = 0) {
    Kind block{};
    block.block.id = id;
    block.block.pos = pos;
    block.block.state = static_cast<BLOCK_STATE>(state);
    return block;
}

// Gives each test a freshly started world with two adjacent chunks. A tile belongs to the chunk
// its coordinates fall in at 32 tiles per side: x = 35 lies in chunk (1, 0) at local column 3.
struct BlockWorld : testing::Test {
    Chunk* home = nullptr;       // chunk (0, 0): tiles 0..31
    Chunk* neighbour = nullptr;  // chunk (1, 0): tiles 32..63

    Test_World world;

    // Several tests rely on tiles such as (-1, 0) and (1, -1) having no chunk. Creating chunk (-1,
    // 0) or (0, -1) here would turn their "not loaded" cases into something else.
    void SetUp() override {
        world.start();
        home = init_chunk(chunk_key(0, 0));
        neighbour = init_chunk(chunk_key(1, 0));
    }
    void TearDown() override { world.stop(); }

    // Inserts a copy and returns a pointer to the block as stored in the chunk, so tests can
    // compare addresses. The chunk is derived from the tile, which must therefore lie in one of
    // the two loaded chunks.
    template <class Kind>
    Kind* insert(block_id id, world_tile pos, u8 state = 0) {
        Chunk* chunk = get_chunk(pos);
        EXPECT_TRUE(insert_block_into_world_storage(chunk, make_block<Kind>(id, pos, state))) << id;
        // Id 0 cannot identify a block because several may share it, so those are found again by
        // their tile, which holds at most one block. A failed insertion is reported above but does
        // not end the test.
        return id != 0 ? find_in_storage_by_id<Kind>(&chunk->blocks, id)
                       : block_as<Kind>(find_block_in_storage_by_pos(&chunk->blocks, pos));
    }
    // Takes a world tile, not a chunk-local one, and the chunk must be the one containing it. The
    // result is 0 for a free tile, the block's id, or BLOCK_OCCUPANT_RESERVED for a block without
    // id.
    static block_id cell(Chunk* chunk, world_tile tile) { return chunk->block_occupants[chunk_tile_index(tile)]; }
    static bool indexed(block_id id) { return world_tilemap.block_chunk_index.count(id) == 1; }
};

TEST_F(BlockWorld, InsertionReservesTheTileAndIndexesTheId) {
    Tree* tree = insert<Tree>(10, world_tile(35, 4));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(cell(neighbour, world_tile(35, 4)), 10u);
    chunk_key key;
    ASSERT_TRUE(find_block_chunk_key(10, &key));
    EXPECT_EQ(key, chunk_key(1, 0));
    EXPECT_EQ(neighbour->blocks.count, 1);

    insert<Bush>(0, world_tile(36, 4));
    // The cell cannot store the id here: 0 already means a free tile, so the marker keeps the tile
    // taken.
    EXPECT_EQ(cell(neighbour, world_tile(36, 4)), BLOCK_OCCUPANT_RESERVED);
    EXPECT_FALSE(indexed(0)) << "a block without an id is never indexed";
}

TEST_F(BlockWorld, InsertionRefusesWhatWouldBreakTheStorageInvariants) {
    // This wall provides the id and the tile that the last two rows collide with.
    insert<Wall>(1, world_tile(2, 2));
    // Each row breaks one rule and keeps the rest valid. The duplicate id, for example, is tried
    // on free tile (40, 3) of the neighbour, so neither an occupied tile nor a wrong chunk can
    // explain the refusal.
    const struct {
        const char* what;
        Chunk* chunk;
        Wall wall;
    } refused[] = {
        {"no chunk", nullptr, make_block<Wall>(2, world_tile(3, 3))},
        {"tile outside the chunk", home, make_block<Wall>(2, world_tile(40, 3))},
        {"the marker as id", home, make_block<Wall>(BLOCK_OCCUPANT_RESERVED, world_tile(3, 3))},
        {"id already indexed", neighbour, make_block<Wall>(1, world_tile(40, 3))},
        {"tile taken", home, make_block<Wall>(2, world_tile(2, 2))},
    };
    for (const auto& c : refused) {
        EXPECT_FALSE(insert_block_into_world_storage(c.chunk, c.wall)) << c.what;
    }
    // A refusal must leave no partial trace: the counts stay at 1 and 0, and id 2, tried in three
    // rows, never reaches the index.
    EXPECT_EQ(home->blocks.count, 1);
    EXPECT_EQ(neighbour->blocks.count, 0);
    EXPECT_FALSE(indexed(2));
}

TEST_F(BlockWorld, RemovalFreesTheSlotTheCellAndTheIndexEntry) {
    Wall* first = insert<Wall>(1, world_tile(1, 0));
    Wall* second = insert<Wall>(2, world_tile(2, 0));
    Wall* third = insert<Wall>(3, world_tile(3, 0));

    EXPECT_TRUE(remove_block_from_world(world_tile(1, 0), 1));
    EXPECT_EQ(cell(home, world_tile(1, 0)), 0u);
    EXPECT_FALSE(indexed(1));
    EXPECT_EQ(home->blocks.count, 2);
    EXPECT_EQ(get_kind_from_chunk_raw<Wall>(world_tile(0, 0), 1), nullptr);

    Wall* fourth = insert<Wall>(4, world_tile(4, 0));
    // After the removal, first is used purely as an address. Equal addresses show the slot was
    // reused, and the next two checks show that the other walls did not move, so pointers to
    // remaining blocks stay valid across a removal and an insertion.
    EXPECT_EQ(fourth, first) << "the fourth wall takes the freed slot";
    EXPECT_EQ(find_in_storage_by_id<Wall>(&home->blocks, 2), second);
    EXPECT_EQ(find_in_storage_by_id<Wall>(&home->blocks, 3), third);
    EXPECT_FALSE(remove_block_from_world(world_tile(1, 0), 1)) << "already gone";
}

TEST_F(BlockWorld, RemovalUsesTheTileOnlyToPickTheChunk) {
    insert<Tree>(7, world_tile(30, 30));
    insert<Tree>(8, world_tile(33, 0));

    // Id 8 stands on tile (33, 0), in chunk (1, 0), while tile (0, 0) selects chunk (0, 0). The
    // search does not fall back to the index, so the block keeps its count, index entry and cell.
    EXPECT_FALSE(remove_block_from_world(world_tile(0, 0), 8)) << "the block stands in the neighbouring chunk";
    EXPECT_EQ(neighbour->blocks.count, 1);
    EXPECT_TRUE(indexed(8));
    EXPECT_EQ(cell(neighbour, world_tile(33, 0)), 8u);

    EXPECT_TRUE(remove_block_from_world(world_tile(0, 0), 7)) << "any tile of the right chunk serves";
    EXPECT_EQ(cell(home, world_tile(30, 30)), 0u) << "the block's own cell is freed";
    EXPECT_FALSE(indexed(7));

    EXPECT_FALSE(remove_block_from_world(world_tile(-1, 0), 8)) << "chunk not loaded";
    // No result is checked for this call; the index entry that survives it is the evidence that an
    // unloaded chunk leaves everything alone.
    destroy_block_from_chunk(world_tile(-1, 0), 8);
    EXPECT_TRUE(indexed(8));
}

TEST_F(BlockWorld, RemovingIdZeroTakesTheFirstBlockWithoutIdAndLeavesTheIndexAlone) {
    insert<Bush>(0, world_tile(5, 5));
    insert<Tree>(0, world_tile(6, 5));
    insert<Bush>(0, world_tile(7, 5));
    insert<Tree>(9, world_tile(8, 5));
    // Taken after the insertions, so it includes the entry for tree 9. Removing a block without id
    // must not change this size, since that block never had an entry to erase.
    std::size_t index_size = world_tilemap.block_chunk_index.size();

    // Tile (20, 20) is empty and merely selects the home chunk; the block removed is the bush on
    // (5, 5), whose own cell becomes 0.
    EXPECT_TRUE(remove_block_from_world(world_tile(20, 20), 0));
    EXPECT_EQ(cell(home, world_tile(5, 5)), 0u) << "the bush comes before the tree and the later bush";
    EXPECT_EQ(cell(home, world_tile(6, 5)), BLOCK_OCCUPANT_RESERVED);
    EXPECT_EQ(cell(home, world_tile(7, 5)), BLOCK_OCCUPANT_RESERVED);
    EXPECT_EQ(world_tilemap.block_chunk_index.size(), index_size);
    EXPECT_EQ(home->blocks.count, 3);
}

// Removal does not filter by state, unlike the plain getters, which hide destroyed blocks. A
// destroyed block can therefore still be cleared out of the chunk.
TEST_F(BlockWorld, DestroyedAndUnfinishedBlocksAreRemovedLikeAnyOther) {
    insert<Wall>(1, world_tile(1, 1), DESTROYED);
    insert<Wall>(2, world_tile(2, 1), BUILDING);
    EXPECT_TRUE(remove_block_from_world(world_tile(0, 0), 1));
    EXPECT_TRUE(remove_block_from_world(world_tile(0, 0), 2));
    EXPECT_EQ(home->blocks.count, 0);
}

TEST_F(BlockWorld, EmptyChunkRemovesNothing) {
    // Id 0 must match a stored block without id, not an unused slot; otherwise an empty chunk
    // would report a removal and its count would no longer be 0.
    EXPECT_FALSE(remove_block_from_world(world_tile(3, 3), 0));
    EXPECT_FALSE(remove_block_from_world(world_tile(3, 3), 3));
    EXPECT_EQ(home->blocks.count, 0);
}

using BlockWorldDeathTest = BlockWorld;

// The alias reuses the fixture under a suite name ending in DeathTest, which GoogleTest runs ahead
// of the other suites.
TEST_F(BlockWorldDeathTest, RemovingABlockWhoseCellWasLostStopsTheServer) {
    insert<Wall>(4, world_tile(4, 4));
    // Clears the cell while the wall remains in storage, so the two records disagree. Removal must
    // stop on that mismatch instead of carrying on with inconsistent data.
    home->block_occupants[chunk_tile_index(world_tile(4, 4))] = 0;
    // In this style the child process starts the test binary again and reruns this test up to the
    // death statement, so the setup above must give the same result each time.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The statement runs in the child, so the logger installed there does not affect the parent.
    // The expected text is matched against the child's stderr.
    EXPECT_DEATH(
        {
            install_project_logger();
            remove_block_from_world(world_tile(4, 4), 4);
        },
        "missing occupancy while removing block");
}

TEST_F(BlockWorld, TileLookupReadsTheOccupancyCell) {
    Tree* tree = insert<Tree>(3, world_tile(10, 10));
    IronOre* ore = insert<IronOre>(0, world_tile(11, 10));
    EXPECT_EQ(get_block_from_pos_raw(world_tile(10, 10)), &tree->block);
    EXPECT_EQ(get_block_from_pos_raw(world_tile(11, 10)), &ore->block) << "marker: found by the position scan";
    EXPECT_EQ(get_block_from_pos_raw(world_tile(12, 10)), nullptr) << "free tile";
    EXPECT_EQ(get_block_from_pos_raw(world_tile(-5, 10)), nullptr) << "chunk not loaded";

    // The cell decides: a block whose cell holds another id is not found on its tile.
    home->block_occupants[chunk_tile_index(world_tile(10, 10))] = 99;
    // The tree with id 3 is still stored at this position, yet the lookup returns null. The
    // position scan serves the marker, not a cell whose id fails to match.
    EXPECT_EQ(get_block_from_pos_raw(world_tile(10, 10)), nullptr);
}

// Each row: the block put into the world, the getter asked, and what the raw and plain twins return.
TEST_F(BlockWorld, GettersByScopeKindAndState) {
    // These pointers are kept while more blocks are inserted and are compared later, so the test
    // also depends on stored blocks not moving.
    Bed* bed = insert<Bed>(1, world_tile(1, 1));
    Tree* tree = insert<Tree>(2, world_tile(20, 20));
    Wall* destroyed = insert<Wall>(3, world_tile(3, 3), DESTROYED);
    // Carries both flags to show that the plain getters test the destroyed bit. Comparing the
    // whole state with DESTROYED would miss this wall and return it.
    Wall* destroyed_building = insert<Wall>(4, world_tile(4, 4), DESTROYED | BUILDING);
    Wall* building = insert<Wall>(5, world_tile(5, 5), BUILDING);
    IronOre* unnamed_ore = insert<IronOre>(0, world_tile(6, 6));
    Wheat* far_wheat = insert<Wheat>(6, world_tile(40, 1));

    // Pointers are held as void* so that different kinds fit one table. All getters run while the
    // table is built, before the first check. Id 0 depends on scope: within a chunk it finds the
    // ore without id, but globally it finds nothing, because the global path goes through the
    // index.
    const struct {
        const char* what;
        void* raw;
        void* plain;
        void* expected_raw;
        void* expected_plain;
    } rows[] = {
        {"bed from chunk", get_kind_from_chunk_raw<Bed>(world_tile(31, 31), 1), get_kind_from_chunk<Bed>(world_tile(31, 31), 1), bed, bed},
        {"bed asked with a wall's id", get_kind_from_chunk_raw<Bed>(world_tile(0, 0), 3), get_kind_from_chunk<Bed>(world_tile(0, 0), 3), nullptr, nullptr},
        {"tree elsewhere in the chunk", get_kind_from_chunk_raw<Tree>(world_tile(0, 0), 2), get_kind_from_chunk<Tree>(world_tile(0, 0), 2), tree, tree},
        {"tree from the neighbouring chunk", get_kind_from_chunk_raw<Tree>(world_tile(32, 0), 2), get_kind_from_chunk<Tree>(world_tile(32, 0), 2), nullptr, nullptr},
        {"chunk not loaded", get_kind_from_chunk_raw<Bed>(world_tile(-1, 0), 1), get_kind_from_chunk<Bed>(world_tile(-1, 0), 1), nullptr, nullptr},
        {"id 0 in the chunk", get_kind_from_chunk_raw<IronOre>(world_tile(0, 0), 0), get_kind_from_chunk<IronOre>(world_tile(0, 0), 0), unnamed_ore, unnamed_ore},
        {"destroyed from chunk", get_kind_from_chunk_raw<Wall>(world_tile(0, 0), 3), get_kind_from_chunk<Wall>(world_tile(0, 0), 3), destroyed, nullptr},

        {"tree on its tile", get_kind_from_pos_raw<Tree>(world_tile(20, 20)), get_kind_from_pos<Tree>(world_tile(20, 20)), tree, tree},
        {"ore asked on a tree's tile", get_kind_from_pos_raw<IronOre>(world_tile(20, 20)), get_kind_from_pos<IronOre>(world_tile(20, 20)), nullptr, nullptr},
        {"free tile", get_kind_from_pos_raw<Bed>(world_tile(2, 1)), get_kind_from_pos<Bed>(world_tile(2, 1)), nullptr, nullptr},
        {"tile of a block without id", get_kind_from_pos_raw<IronOre>(world_tile(6, 6)), get_kind_from_pos<IronOre>(world_tile(6, 6)), unnamed_ore, unnamed_ore},
        {"tile not loaded", get_kind_from_pos_raw<Bed>(world_tile(1, -1)), get_kind_from_pos<Bed>(world_tile(1, -1)), nullptr, nullptr},
        {"destroyed and building on its tile", get_kind_from_pos_raw<Wall>(world_tile(4, 4)), get_kind_from_pos<Wall>(world_tile(4, 4)), destroyed_building, nullptr},
        {"building on its tile", get_kind_from_pos_raw<Wall>(world_tile(5, 5)), get_kind_from_pos<Wall>(world_tile(5, 5)), building, building},

        {"bed globally", get_kind_globally_raw<Bed>(1), get_kind_globally<Bed>(1), bed, bed},
        {"wheat globally, other chunk", get_kind_globally_raw<Wheat>(6), get_kind_globally<Wheat>(6), far_wheat, far_wheat},
        {"wheat asked with a bed's id", get_kind_globally_raw<Wheat>(1), get_kind_globally<Wheat>(1), nullptr, nullptr},
        {"id 0 globally", get_kind_globally_raw<IronOre>(0), get_kind_globally<IronOre>(0), nullptr, nullptr},
        {"unknown id globally", get_kind_globally_raw<Bed>(77), get_kind_globally<Bed>(77), nullptr, nullptr},
        {"destroyed globally", get_kind_globally_raw<Wall>(3), get_kind_globally<Wall>(3), destroyed, nullptr},
        {"destroyed and building globally", get_kind_globally_raw<Wall>(4), get_kind_globally<Wall>(4), destroyed_building, nullptr},
        {"building globally", get_kind_globally_raw<Wall>(5), get_kind_globally<Wall>(5), building, building},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(row.raw, row.expected_raw) << row.what << " (raw)";
        EXPECT_EQ(row.plain, row.expected_plain) << row.what;
    }
}

TEST_F(BlockWorld, GlobalLookupFollowsTheIndexOnlyToALoadedChunkThatStillHoldsTheId) {
    insert<Door>(8, world_tile(40, 8));
    // Overwrites the index entry by hand while the door stays in chunk (1, 0). The two wrong
    // entries must give null, and restoring the right one at the end shows that the index alone
    // caused those results.
    world_tilemap.block_chunk_index[8] = chunk_key(9, 9);
    EXPECT_EQ(get_kind_globally_raw<Door>(8), nullptr) << "index names a chunk that is not loaded";

    world_tilemap.block_chunk_index[8] = chunk_key(0, 0);
    EXPECT_EQ(get_kind_globally_raw<Door>(8), nullptr) << "the named chunk does not hold the id";

    world_tilemap.block_chunk_index[8] = chunk_key(1, 0);
    EXPECT_NE(get_kind_globally_raw<Door>(8), nullptr);
}

TEST(ReplicatedBlockFields, RefusedForAnotherIdOrPosition) {
    Tree destination = make_block<Tree>(1, world_tile(2, 3));
    destination.material = 5;
    const struct {
        const char* what;
        Tree source;
    } refused[] = {
        {"other id", make_block<Tree>(2, world_tile(2, 3))},
        {"other x", make_block<Tree>(1, world_tile(9, 3))},
        {"other y", make_block<Tree>(1, world_tile(2, 9))},
    };
    for (const auto& c : refused) {
        // The table is const, so a copy is made to set a material differing from the
        // destination's. If a refused copy wrote anything before checking id and position, 5 would
        // become 40.
        Tree source = c.source;
        source.material = 40;
        EXPECT_FALSE(copy_replicated_block_fields(&destination, &source)) << c.what;
        EXPECT_EQ(destination.material, 5) << c.what;
    }
}

TEST(ReplicatedBlockFields, TreeTakesWhatTravelsAndKeepsWhatDoesNot) {
    Tree destination = make_block<Tree>(1, world_tile(2, 3));
    // Revision and producer id get different values on each side, 11 against 99 and 21 against 88,
    // so keeping them can be told apart from copying them.
    destination.block.revision = 11;
    destination.economic_producer_id = 21;
    Tree source = make_block<Tree>(1, world_tile(2, 3), DESTROYED);
    source.block.health = 17;
    source.block.owner_id = 4;
    source.block.needed_materials[7] = {type_of<Log>(), 3};
    source.block.build_progress = 0.5f;
    source.block.revision = 99;
    source.material = 12;
    source.economic_producer_id = 88;

    EXPECT_TRUE(copy_replicated_block_fields(&destination, &source));
    EXPECT_EQ(destination.material, 12);
    EXPECT_EQ(destination.block.health, 17);
    EXPECT_EQ(destination.block.state, BLOCK_STATE::DESTROYED);
    EXPECT_EQ(destination.block.owner_id, 4u);
    EXPECT_EQ(destination.block.needed_materials[7].material, type_of<Log>());
    EXPECT_EQ(destination.block.needed_materials[7].amount, 3);
    // Exact comparison works because 0.5 has an exact binary representation and is copied without
    // arithmetic.
    EXPECT_EQ(destination.block.build_progress, 0.5f);
    EXPECT_EQ(destination.block.revision, 11u);
    EXPECT_EQ(destination.economic_producer_id, 21u);
}

TEST(ReplicatedBlockFields, WorkshopTakesTheOrderListAndKeepsItsRecipeAndStore) {
    Workshop destination = make_block<Workshop>(5, world_tile(1, 1));
    // The destination starts with an order of its own, so a final size of 2 rather than 3 shows
    // the list is replaced, not appended to.
    destination.orders.push_back(CraftOrder{.id = 1});
    destination.active_recipe.input_count = 7;
    destination.item_slots.slots.resize(2);
    Workshop source = make_block<Workshop>(5, world_tile(1, 1));
    source.workshopstate = WORKSHOP_STATE::CRAFTING;
    source.has_active_recipe = true;
    source.craft_progress = 0.25f;
    source.orders = {CraftOrder{.id = 2}, CraftOrder{.id = 3}};

    EXPECT_TRUE(copy_replicated_block_fields(&destination, &source));
    ASSERT_EQ(destination.orders.size(), 2u);
    EXPECT_EQ(destination.orders[0].id, 2u);
    EXPECT_EQ(destination.orders[1].id, 3u);
    EXPECT_EQ(destination.workshopstate, WORKSHOP_STATE::CRAFTING);
    EXPECT_TRUE(destination.has_active_recipe);
    EXPECT_EQ(destination.craft_progress, 0.25f);
    // The flag has become true while the recipe keeps its own input count of 7. After a copy,
    // has_active_recipe does not mean the recipe's contents arrived with it.
    EXPECT_EQ(destination.active_recipe.input_count, 7);
    EXPECT_EQ(destination.item_slots.slots.size(), 2u);

    // The working record the persistence code drops afterwards owns nothing the destination uses.
    source.orders.clear();
    EXPECT_EQ(destination.orders.size(), 2u);
}

TEST(ReplicatedBlockFields, BedAndExchangeKeepTheirRuntimeState) {
    Bed bed = make_block<Bed>(3, world_tile(0, 0));
    bed.sleeping_fobble_id = 9;
    Bed bed_source = make_block<Bed>(3, world_tile(0, 0));
    // The changed health shows that the copy really ran; without it, an unchanged sleeper id could
    // also come from a copy that did nothing.
    bed_source.block.health = 2;
    EXPECT_TRUE(copy_replicated_block_fields(&bed, &bed_source));
    EXPECT_EQ(bed.sleeping_fobble_id, 9u);
    EXPECT_EQ(bed.block.health, 2);

    Exchange exchange = make_block<Exchange>(4, world_tile(0, 0));
    // Three slots on the destination against an untouched source reveal whether the item store
    // gets overwritten. Bed and exchange can share tile (0, 0) because neither is inserted into a
    // world.
    exchange.item_slots.slots.resize(3);
    Exchange exchange_source = make_block<Exchange>(4, world_tile(0, 0));
    exchange_source.block.health = 6;
    EXPECT_TRUE(copy_replicated_block_fields(&exchange, &exchange_source));
    EXPECT_EQ(exchange.item_slots.slots.size(), 3u);
    EXPECT_EQ(exchange.block.health, 6);
}

}  // namespace
