// Blocks on tiles: the occupancy cells, the placement tests, the spawn path with its errors, terrain
// resources, construction costs and their consumption, and the kind names.

#include "game/block/block_spawn.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/object/records/item.h"
#include "game/block/block_removal.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

namespace {

// A cell holds this value when its tile is taken but no block id is known: after a reservation
// with id 0 and under terrain resources. It is nonzero, so the tile reads as occupied.
constexpr block_id MARKER = BLOCK_OCCUPANT_RESERVED;

// Gives each test a fresh world with two neighbouring chunks that differ in readiness, so that a
// refusal can be traced to the terrain, to the generation state or to the wrong chunk.
struct Block_Placement : testing::Test {
    Test_World world;
    Chunk* home = nullptr;     // chunk (0, 0), READY grass but for water at (0, 1)
    Chunk* pending = nullptr;  // chunk (1, 0), grass, still generating

    void SetUp() override {
        world.start();
        home = init_chunk(chunk_key(0, 0));
        home->tiles.fill(TILE_TYPE::GRASS);
        // The one tile where free and buildable differ: its cell is empty, yet the stricter
        // placement test must refuse it.
        home->tiles[local_tile_index(vec2l{0, 1})] = TILE_TYPE::WATER;
        home->generation_state = ChunkGenerationState::READY;
        pending = init_chunk(chunk_key(1, 0));
        pending->tiles.fill(TILE_TYPE::GRASS);
        pending->generation_state = ChunkGenerationState::GENERATING_TILES;
    }
    void TearDown() override { world.stop(); }
};

// Id 0 stands for the marker in all three calls: reserving with 0 writes it, replacing from 0
// expects it, replacing to 0 restores it, and releasing with 0 frees nothing else. A caller that
// holds a real id must name that id to change the cell.
TEST_F(Block_Placement, ReservingReplacingAndReleasingACell) {
    const world_tile tile(2, 3);
    const world_tile elsewhere(40, 3);  // in chunk (1, 0)
    // Every step below runs on the same cell, in order.
    const struct {
        const char* step;
        // The lambdas capture nothing and so convert to plain function pointers, which is why the
        // chunk and the tile are passed in as arguments.
        bool (*run)(Chunk*, world_tile);
        bool result;
        // The content expected after the step, also when the step is refused: a refusal must leave
        // the cell as the row before left it. Inserting or reordering rows therefore changes what
        // the later ones must expect.
        block_id cell;
    } steps[] = {
        {"reserve without id stores the marker", [](Chunk* c, world_tile t) { return reserve_block_tile(c, t, 0); }, true, MARKER},
        {"reserve again is refused", [](Chunk* c, world_tile t) { return reserve_block_tile(c, t, 0); }, false, MARKER},
        {"replace from a wrong id is refused", [](Chunk* c, world_tile t) { return replace_block_tile_reservation(c, t, 8, 9); }, false, MARKER},
        {"replace marker by an id", [](Chunk* c, world_tile t) { return replace_block_tile_reservation(c, t, 0, 9); }, true, 9},
        {"reserve with the same id is refused", [](Chunk* c, world_tile t) { return reserve_block_tile(c, t, 9); }, false, 9},
        {"release with id 0 frees only a marker", [](Chunk* c, world_tile t) { return release_block_tile(c, t, 0); }, false, 9},
        {"release with a wrong id", [](Chunk* c, world_tile t) { return release_block_tile(c, t, 8); }, false, 9},
        {"replace an id by 0 puts the marker back", [](Chunk* c, world_tile t) { return replace_block_tile_reservation(c, t, 9, 0); }, true, MARKER},
        {"release the marker", [](Chunk* c, world_tile t) { return release_block_tile(c, t, 0); }, true, 0},
        {"release a free cell", [](Chunk* c, world_tile t) { return release_block_tile(c, t, 0); }, false, 0},
    };
    for (const auto& s : steps) {
        EXPECT_EQ(s.run(home, tile), s.result) << s.step;
        EXPECT_EQ(get_block_occupant_id(home, tile), s.cell) << s.step;
        EXPECT_EQ(block_tile_is_occupied(home, tile), s.cell != 0) << s.step;
    }
    // A tile of another chunk or no chunk at all is refused and reads as free.
    EXPECT_FALSE(reserve_block_tile(home, elsewhere, 1));
    EXPECT_FALSE(reserve_block_tile(nullptr, tile, 1));
    EXPECT_FALSE(replace_block_tile_reservation(home, elsewhere, 0, 1));
    EXPECT_FALSE(release_block_tile(nullptr, tile, 0));
    EXPECT_EQ(get_block_occupant_id(home, elsewhere), 0u);
    EXPECT_EQ(get_block_occupant_id(nullptr, tile), 0u);
    // Chunks are 32 tiles wide, so x = 40 is local x = 8 of chunk (1, 0). The refused calls
    // through the wrong chunk must not have written to the chunk that does own the tile.
    EXPECT_EQ(pending->block_occupants[local_tile_index(vec2l{8, 3})], 0u);
    // Negative coordinates wrap to the far edge of their chunk: (-1, -1) is local (31, 31), and 31
    // * 32 + 31 = 1023, the last cell. A plain remainder would give a negative index here.
    EXPECT_EQ(block_occupancy_index(world_tile(-1, -1)), 1023);
}

// Two levels of strictness. can_place_block wants a chunk, a tile inside it and a free cell;
// can_place_block_at also wants a READY chunk and suitable terrain. No row passes the second and
// fails the first.
TEST_F(Block_Placement, PlacementTests) {
    // No block with id 4 is stored, so the refusal for this tile comes from the occupancy cell
    // alone.
    ASSERT_TRUE(reserve_block_tile(home, world_tile(5, 5), 4));
    const struct {
        const Chunk* chunk;
        world_tile tile;
        bool can_place;
        bool can_place_at;
        const char* what;
    } cases[] = {
        {home, world_tile(1, 1), true, true, "free grass of a READY chunk"},
        {home, world_tile(0, 1), true, false, "free water"},
        {pending, world_tile(33, 0), true, false, "a chunk not READY"},
        {home, world_tile(5, 5), false, false, "an occupied tile"},
        {home, world_tile(33, 0), false, false, "a tile of another chunk"},
        {nullptr, world_tile(1, 1), false, false, "no chunk"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(can_place_block(c.chunk, c.tile), c.can_place) << c.what;
        EXPECT_EQ(can_place_block_at(c.chunk, c.tile), c.can_place_at) << c.what;
    }
    // This overload finds the chunk from the tile itself. (40, 0) leads to the chunk still
    // generating and (-1, 0) to chunk (-1, 0), which was not set up, so both are refused.
    EXPECT_TRUE(can_place_block_at(world_tile(1, 1)));
    EXPECT_FALSE(can_place_block_at(world_tile(0, 1)));
    EXPECT_FALSE(can_place_block_at(world_tile(40, 0)));
    EXPECT_FALSE(can_place_block_at(world_tile(-1, 0))) << "not loaded";
}

TEST_F(Block_Placement, SpawnedBlocksStartUnderConstructionWithTheirCost) {
    // The next automatic id becomes 20. peek() reads the counter without taking an id, so the
    // checks below do not disturb the numbering.
    world.block_ids.set(20);
    const BlockSpawnResult wall = spawn_block_in_world<Wall>(7, world_tile(3, 4));
    ASSERT_TRUE(wall.ok);
    EXPECT_EQ(wall.id, 20u);
    EXPECT_EQ(wall.pos, world_tile(3, 4));
    EXPECT_EQ(wall.error, BlockSpawnError::NONE);
    const Block* stored = get_block(20);
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(stored->block_type, type_of<Wall>());
    EXPECT_EQ(stored->owner_id, 7u);
    EXPECT_EQ(stored->state, BLOCK_STATE::BUILDING);
    // A block to be built starts with no health, unlike a terrain resource, which is complete at
    // once and starts with 100.
    EXPECT_EQ(stored->health, 0);
    EXPECT_EQ(stored->build_progress, 0.0f);
    EXPECT_EQ(stored->revision, 1u);
    EXPECT_EQ(stored->needed_materials[0].material, type_of<Log>());
    EXPECT_EQ(stored->needed_materials[0].amount, 16);
    // A null material marks a row as unused, so a wall needs the 16 logs and nothing else.
    EXPECT_EQ(stored->needed_materials[1].material, nullptr);
    EXPECT_EQ(get_block_occupant_id(home, world_tile(3, 4)), 20u);
    EXPECT_EQ(world.block_ids.peek(), 21u);

    // A request's own id stays and keeps the counter ahead of it.
    const BlockSpawnResult bed = spawn_block_in_world_from_spec<Bed>(make_block_spawn_spec<Bed>(2, world_tile(6, 6), 90));
    ASSERT_TRUE(bed.ok);
    EXPECT_EQ(bed.id, 90u);
    // The counter jumps from 21 to 90 + 1 = 91. Left at 21, it would in time hand out 90 again and
    // collide with the bed.
    EXPECT_EQ(world.block_ids.peek(), 91u);

    // Wheat is sown, not built: no rows, but BUILDING all the same.
    const BlockSpawnResult wheat = spawn_block_in_world<Wheat>(2, world_tile(7, 7));
    ASSERT_TRUE(wheat.ok);
    EXPECT_EQ(get_block(wheat.id)->needed_materials[0].material, nullptr);
    EXPECT_EQ(get_block(wheat.id)->state, BLOCK_STATE::BUILDING);
    EXPECT_EQ(spawn_block_in_world<Exchange>(2, world_tile(8, 8)).ok, true);
}

// The cost of a workshop depends on a field the spawn request does not carry, so it is worked out
// twice: once with the type unset, then again when the type is known.
TEST_F(Block_Placement, AWorkshopCostsByItsType) {
    const struct {
        WORKSHOP_TYPE type;
        s32 logs;
    } cases[] = {{WORKSHOP_TYPE::MILL, 12}, {WORKSHOP_TYPE::BAKERY, 20}, {WORKSHOP_TYPE::WOODWORK, 16}, {WORKSHOP_TYPE::NONE, 16}};
    for (const auto& c : cases) {
        // The placement sets the type after the spawn record was applied, then applies the cost again.
        Workshop workshop = create_block_from_spawn_spec<Workshop>(make_block_spawn_spec<Workshop>(1, world_tile(2, 2), 5));
        // With the type still unset the record carries the default cost, the same 16 logs as the
        // NONE row.
        EXPECT_EQ(workshop.block.needed_materials[0].amount, 16);
        workshop.type = c.type;
        // Applying the cost again must overwrite the row, not add to it: a mill ends at 12 logs,
        // not 16 + 12 = 28.
        apply_block_construction_cost(&workshop);
        EXPECT_EQ(workshop.block.needed_materials[0].material, type_of<Log>());
        EXPECT_EQ(workshop.block.needed_materials[0].amount, c.logs) << static_cast<int>(c.type);
        const BlockSpawnResult attached = attach_block_to_world(home, &workshop);
        EXPECT_TRUE(attached.ok);
        // Frees both the tile and id 5, which the next round uses again; without the removal its
        // attach would be refused.
        EXPECT_TRUE(remove_block_from_world(world_tile(2, 2), 5));
    }
}

// The counter shows where each check sits. A wrong type and a missing chunk are found before an id
// is taken, so it stays at 50; an occupied tile is found afterwards, so the id is spent.
TEST_F(Block_Placement, SpawnErrorsReportTheFirstFailingCheck) {
    ASSERT_TRUE(reserve_block_tile(home, world_tile(9, 9), 0));
    world.block_ids.set(50);
    const struct {
        const char* what;
        BlockSpawnResult (*spawn)();
        BlockSpawnError error;
        // The counter runs on from row to row: 50, 50, then 51 after id 50 is spent, then 71
        // because the request named 70. The rows must keep their order.
        u64 next_block_id;
    } cases[] = {
        {"a wall request to the bed procedure",
         [] { return spawn_block_in_world_from_spec<Bed>(make_block_spawn_spec<Wall>(1, world_tile(1, 1), 0)); },
         BlockSpawnError::INVALID_BLOCK_TYPE, 50},
        {"a tile of an unloaded chunk", [] { return spawn_block_in_world<Wall>(1, world_tile(-5, 0)); }, BlockSpawnError::MISSING_CHUNK, 50},
        {"an occupied tile", [] { return spawn_block_in_world<Wall>(1, world_tile(9, 9)); }, BlockSpawnError::TILE_NOT_PLACEABLE, 51},
        {"an occupied tile with an id of its own",
         [] { return spawn_block_in_world_from_spec<Wall>(make_block_spawn_spec<Wall>(1, world_tile(9, 9), 70)); },
         BlockSpawnError::TILE_NOT_PLACEABLE, 71},
    };
    for (const auto& c : cases) {
        const BlockSpawnResult result = c.spawn();
        EXPECT_FALSE(result.ok) << c.what;
        EXPECT_EQ(result.error, c.error) << c.what;
        EXPECT_EQ(result.id, 0u) << c.what;
        // A failed result is blank: it carries neither the id taken nor the tile asked for, so a
        // caller must keep its own copy of the request to report it.
        EXPECT_EQ(result.pos, world_tile(0, 0)) << c.what;
        EXPECT_EQ(world.block_ids.peek(), c.next_block_id) << c.what << ": an id taken is never given back";
    }
    EXPECT_EQ(home->blocks.count, 0);

    // Building the record does not number it: id 0 stays 0, since an id is drawn in the spawn
    // procedures that wrap this step.
    Wall unnumbered = create_block_from_spawn_spec<Wall>(make_block_spawn_spec<Wall>(1, world_tile(1, 1), 0));
    EXPECT_EQ(attach_block_to_world(home, &unnumbered).error, BlockSpawnError::INVALID_ID);
    // This record fails on two counts, id 0 and no chunk. The answer shows that the chunk is
    // checked before the id.
    EXPECT_EQ(attach_block_to_world(nullptr, &unnumbered).error, BlockSpawnError::MISSING_CHUNK);
    // An id already indexed passes the placement test but not the insertion.
    ASSERT_TRUE(spawn_block_in_world_from_spec<Wall>(make_block_spawn_spec<Wall>(1, world_tile(2, 1), 80)).ok);
    // The tile is free and in a READY chunk, so the repeated id 80 is the one thing that can stop
    // this block.
    Wall twin = create_block_from_spawn_spec<Wall>(make_block_spawn_spec<Wall>(1, world_tile(3, 1), 80));
    EXPECT_EQ(attach_block_to_world(home, &twin).error, BlockSpawnError::STORAGE_INSERT_FAILED);
    // A failed insertion must leave the cell free; otherwise the tile would stay blocked with no
    // block on it to remove.
    EXPECT_EQ(get_block_occupant_id(home, world_tile(3, 1)), 0u);
}

// Terrain generation fills a chunk that is not READY yet, so this path does not ask for readiness.
// The blocks get no id, which means the id index cannot hold them and they are found by their
// tile.
TEST_F(Block_Placement, TerrainResourcesAreCompleteWithoutIdAndKeepTheFirstOnATile) {
    EXPECT_TRUE(add_generated_block_to_chunk<Tree>(pending, world_tile(40, 2)));
    // The occupancy cell decides, not the kind: the tree has put the marker there, so a bush is
    // refused just as a second tree would be.
    EXPECT_FALSE(add_generated_block_to_chunk<Bush>(pending, world_tile(40, 2)));
    EXPECT_TRUE(add_generated_block_to_chunk<IronOre>(pending, world_tile(41, 2)));
    EXPECT_TRUE(add_generated_block_to_chunk<Bush>(pending, world_tile(42, 2)));
    EXPECT_FALSE(add_generated_block_to_chunk<Bush>(pending, world_tile(2, 2))) << "a tile of another chunk";
    EXPECT_FALSE(add_generated_block_to_chunk<Bush>(nullptr, world_tile(2, 2)));

    EXPECT_EQ(get_block_occupant_id(pending, world_tile(40, 2)), MARKER);
    EXPECT_TRUE(world_tilemap.block_chunk_index.empty());
    const Block* tree = get_block_from_pos_raw(world_tile(40, 2));
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(tree->block_type, type_of<Tree>());
    EXPECT_EQ(tree->id, 0u);
    EXPECT_EQ(tree->owner_id, 0u);
    EXPECT_EQ(tree->state, BLOCK_STATE::NONE);
    EXPECT_EQ(tree->health, 100);
    EXPECT_EQ(get_block_from_pos_raw(world_tile(41, 2))->block_type, type_of<IronOre>());
}

// The index maps block ids to chunks for the whole world, while cells and blocks belong to their
// chunk. Clearing takes out one chunk's ids and leaves the chunk's own data in place.
TEST_F(Block_Placement, ClearingAChunksIndexEntriesLeavesOtherChunksAndTheCells) {
    for (block_id id : {block_id(1), block_id(2)})
        ASSERT_TRUE(spawn_block_in_world_from_spec<Wall>(make_block_spawn_spec<Wall>(1, world_tile(s64(id), 0), id)).ok);
    ASSERT_TRUE(insert_block_into_world_storage(pending, Tree{.block = {.id = 3, .pos = world_tile(33, 0), .state = BLOCK_STATE::DESTROYED}}));
    // A generated bush has id 0 and no index entry, so the clearing walk has to cope with a block
    // it cannot look up by id.
    ASSERT_TRUE(add_generated_block_to_chunk<Bush>(home, world_tile(5, 0)));
    clear_chunk_block_world_indices(home);
    clear_chunk_block_world_indices(nullptr);
    // The index held ids 1, 2 and 3; the first two lived in this chunk, so one entry is left.
    EXPECT_EQ(world_tilemap.block_chunk_index.size(), 1u);
    EXPECT_EQ(world_tilemap.block_chunk_index.count(3), 1u);
    EXPECT_EQ(get_block_occupant_id(home, world_tile(1, 0)), 1u);
    clear_chunk_block_world_indices(pending);
    EXPECT_TRUE(world_tilemap.block_chunk_index.empty()) << "destroyed blocks go from the index too";
}

// Block states are bit flags, so these checks compare the combined bits as u8: a start must change
// BUILDING alone and keep a DESTROYED that was already set.
TEST(Block_Init, TheCommonStartAddsBuildingAndAResourceClearsItKeepingOtherFlags) {
    const u8 destroyed = static_cast<u8>(BLOCK_STATE::DESTROYED);
    Block block{};
    block.state = BLOCK_STATE::DESTROYED;
    init_block(&block, 5, 6, world_tile(-3, 4));
    EXPECT_EQ(block.id, 5u);
    EXPECT_EQ(block.owner_id, 6u);
    EXPECT_EQ(block.pos, world_tile(-3, 4));
    EXPECT_EQ(static_cast<u8>(block.state), destroyed | static_cast<u8>(BLOCK_STATE::BUILDING));

    IronOre ore{};
    ore.block.state = BLOCK_STATE::DESTROYED;
    init(&ore, 7, 8, world_tile(1, 2));
    // The resource goes through the same start, which fills in id and owner, but ends with
    // BUILDING cleared, since nothing has to be built.
    EXPECT_EQ(static_cast<u8>(ore.block.state), destroyed);
    EXPECT_EQ(ore.block.id, 7u);
    EXPECT_EQ(ore.block.owner_id, 8u);
    EXPECT_EQ(ore.block.health, 100) << "the compiled default stays";
}

// The amount runs through the rows from the top. With 30 logs the first row takes 16 and leaves
// 14, the gold row is passed over, the third takes 4, and 10 come back to the caller.
TEST(Block_Material, ConsumingDrainsMatchingRowsInOrderAndReturnsTheRest) {
    const TypeInfo* log_kind = type_of<Log>();
    const TypeInfo* gold = type_of<Gold>();
    const struct {
        const char* what;
        s64 amount;
        s64 rest;
        s32 rows[3];
    } cases[] = {
        {"zero", 0, 0, {16, 5, 4}},
        {"negative", -3, 0, {16, 5, 4}},
        {"part of the first row", 10, 0, {6, 5, 4}},
        {"more than the rows need", 30, 10, {0, 5, 0}},
        {"exactly the rows", 20, 0, {0, 5, 0}},
    };
    for (const auto& c : cases) {
        Block block{};
        block.needed_materials[0] = {log_kind, 16};
        block.needed_materials[1] = {gold, 5};
        block.needed_materials[2] = {log_kind, 4};
        EXPECT_EQ(consume_block_material(&block, log_kind, c.amount), c.rest) << c.what;
        for (int row = 0; row < 3; ++row) EXPECT_EQ(block.needed_materials[row].amount, c.rows[row]) << c.what << " row " << row;
        EXPECT_EQ(block.needed_materials[0].material, log_kind) << c.what << ": rows are not cleared";
    }
    EXPECT_EQ(consume_block_material(nullptr, log_kind, 7), 7);
    // Without a block everything is handed back, but a negative amount is first raised to 0, so a
    // caller cannot receive a negative rest.
    EXPECT_EQ(consume_block_material(nullptr, log_kind, -7), 0);

    Wall wall = create_block_from_spawn_spec<Wall>(make_block_spawn_spec<Wall>(1, world_tile(0, 0), 1));
    EXPECT_EQ(consume_block_material(&wall.block, log_kind, 20), 4);
    EXPECT_EQ(wall.block.needed_materials[0].amount, 0);
    // Delivering the last material does not finish the wall: the 16 logs are in, 4 came back, and
    // it still has to be built.
    EXPECT_EQ(wall.block.state, BLOCK_STATE::BUILDING);
}

// The position in the array is the code. Codes outside 1 to 9 give an empty name instead of
// failing, tried at 0, 10, 11 and the largest u8.
TEST(Block_Names, CodesOneToNineNameTheKinds) {
    const char* names[] = {"", "Bed", "Bush", "Door", "Exchange", "Tree", "Wall", "Wheat", "Workshop", "IronOre", "", ""};
    for (u8 code = 0; code < std::size(names); ++code) EXPECT_EQ(block_type_name(code), names[code]) << int(code);
    EXPECT_EQ(block_type_name(255), "");
}

}  // namespace
