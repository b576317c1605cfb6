// The stored blocks of a chunk and the overrides of its generated blocks, against a real database: the
// chunk's bounds, each row the readers cannot use with its warning, who owns a handed-in result, and the
// order that lets a wall stand where a tombstoned tree stood.

#include "game/chunk/block_occupancy.h"
#include "game/block/block_spawn.h"
#include "game/simulation/generated_ids.h"
#include "game/object/records.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/chunk_rows/db_generated_overrides.h"
#include "targets/server/database/chunk_rows/db_stored_blocks.h"
#include "tests/server/database/chunk_rows/chunk_rows_db_fixture.h"
#include "tests/support/log_capture.h"

#include <string>

namespace {

class Stored_Blocks : public Chunk_Rows_Test {
protected:
    void write_wall(block_id id, world_tile tile) {
        Wall wall;
        wall.block.id = id;
        wall.block.owner_id = 5;
        wall.block.pos = tile;
        wall.block.health = 30;
        ASSERT_TRUE(db_upsert_block(backend(), &wall.block).ok);
    }
    // A row straight into the table, for values the writer never produces.
    void insert_row(const std::string& values) {
        ASSERT_EQ("", database().exec("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, "
                                      "build_progress, needed_materials, data) VALUES " + values));
    }
    std::string wall_type() { return registry_id("block_types", "Wall"); }

    // The blocks statement's result for the chunk, as a worker would have prefetched it.
    PGresult* prefetch(chunk_key key) {
        return db_exec_chunk_statement(backend(), DB_READ_BLOCKS_FOR_CHUNK_SQL, DbTileBoundsParams(key));
    }
    // A copy of a result whose cells the test may change; the original is cleared.
    static PGresult* editable_copy(PGresult* original) {
        PGresult* copy = original ? PQcopyResult(original, PG_COPYRES_ATTRS | PG_COPYRES_TUPLES) : nullptr;
        PQclear(original);
        return copy;
    }
};

TEST_F(Stored_Blocks, AChunkReadsItsOwnTilesBothEndsIncludedAndComesBackSaved) {
    Chunk* chunk = hydrating_chunk(chunk_key(-1, 2));
    const struct {
        block_id id;
        world_tile tile;
        bool in_chunk;
    } rows[] = {
        {10, {-32, 64}, true}, {11, {-1, 95}, true},   {12, {-33, 64}, false},
        {13, {0, 64}, false},  {14, {-32, 63}, false}, {15, {-32, 96}, false},
    };
    for (const auto& row : rows) write_wall(row.id, row.tile);

    Log_Capture log;
    db_read_blocks_for_chunk(backend(), chunk->key, nullptr, true);
    for (const auto& row : rows) {
        const Block* block = block_storage_find(&chunk->blocks, row.id);
        EXPECT_EQ(block != nullptr, row.in_chunk) << row.id;
        if (!block) continue;
        EXPECT_EQ(block->pos, row.tile);
        EXPECT_EQ(block->health, 30);
        EXPECT_EQ(get_block_occupant_id(chunk, row.tile), row.id);
        EXPECT_TRUE(block_persistence_is_saved(block));
        EXPECT_FALSE(block_persistence_is_dirty(block));
    }
    EXPECT_EQ(chunk->blocks.count, 2);
    EXPECT_TRUE(log.contains("[Info] [Database] read.blocks ok rows=2 ")) << log.text();
}

TEST_F(Stored_Blocks, EachUnusableRowIsReportedAndOnlyItsOwnRowSuffers) {
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, world_tile(20, 20)));
    assign_generated_chunk_block_ids(chunk);
    const block_id tree = find_block_in_storage_by_pos(&chunk->blocks, world_tile(20, 20))->id;
    ASSERT_TRUE(reserve_block_tile(chunk, world_tile(21, 21), 0));

    const std::string wall = wall_type();
    const std::string unknown = unknown_kind_id("block_types");
    insert_row("(100, " + unknown + ", 5, 1, 1, 1, 0, 0, NULL, NULL), "
               "(101, " + wall + ", 5, 2, 1, 1, 0, 0, '\"oops\"', NULL), "
               "(102, " + wall + ", 5, 3, 1, 1, 0, 0, NULL, NULL), "
               "(103, " + wall + ", 5, 4, 1, 1099511627776, 0, 0, NULL, NULL), "
               "(-104, " + wall + ", 5, 5, 1, 1, 0, 0, NULL, NULL), "
               "(105, " + wall + ", 5, 6, 1, 1, 300, 0, NULL, NULL), "
               "(106, " + wall + ", 5, 20, 20, 1, 0, 0, NULL, NULL), "
               "(107, " + wall + ", 5, 21, 21, 1, 0, 0, NULL, NULL)");

    Log_Capture log;
    db_read_blocks_for_chunk(backend(), chunk->key, nullptr, true);
    const struct {
        block_id id;
        bool loaded;
        std::string warning;  // empty: none
    } expected[] = {
        {100, false, "read.blocks: block 100 at (1, 1) has unknown block_type id=" + unknown + " (not in registry); skipping."},
        {101, true, "read.blocks: malformed needed_materials JSON for block 101 at (2, 1); using none."},
        {102, true, ""},
        {103, false, "read.blocks: block 103 at (4, 1) has out-of-range values; skipping."},
        {static_cast<block_id>(-104), false, "read.blocks: block -104 at (5, 1) has out-of-range values; skipping."},
        {105, false, "read.blocks: block 105 at (6, 1) has out-of-range values; skipping."},
        {106, false, "read.blocks: block 106 type=Wall at (20, 20) overlaps existing block " + std::to_string(tree) +
                         " type=Tree; skipping."},
        {107, false, "read.blocks: block 107 type=Wall at (21, 21) overlaps existing block 0 type=reserved; skipping."},
    };
    for (const auto& row : expected) {
        EXPECT_EQ(block_storage_find(&chunk->blocks, row.id) != nullptr, row.loaded) << row.id;
        if (!row.warning.empty()) {
            EXPECT_TRUE(log.contains("[Warning] [Database] " + row.warning)) << row.warning << "\n" << log.text();
        }
    }
    // Only the one malformed text earns a line; NULL texts read as empty ones.
    EXPECT_EQ(log.matching("[Warning]").size(), 7u) << log.text();
    const Block* no_materials = block_storage_find(&chunk->blocks, 101);
    ASSERT_NE(no_materials, nullptr);
    EXPECT_EQ(no_materials->needed_materials[0].amount, 0);
    // The generated tree keeps its tile.
    EXPECT_EQ(get_block_occupant_id(chunk, world_tile(20, 20)), tree);
}

TEST_F(Stored_Blocks, AMalformedDataTextIsReportedAndTheKindKeepsItsInitialValues) {
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    ASSERT_EQ("", database().exec("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, "
                                  "data) VALUES (200, " + registry_id("block_types", "Bush") +
                                  ", 5, 7, 7, 12, 0, 0, '{\"material\": 3}')"));
    // The column is jsonb, so a text that does not parse can only come from a result, never the table.
    PGresult* copy = editable_copy(prefetch(chunk->key));
    ASSERT_NE(copy, nullptr);
    ASSERT_TRUE(PQsetvalue(copy, 0, PQfnumber(copy, "data"), const_cast<char*>("{\"material\":"), 12));

    Log_Capture log;
    db_read_blocks_for_chunk(backend(), chunk->key, copy, false);
    EXPECT_TRUE(log.contains("[Warning] [Database] read.blocks: malformed data JSON for block 200 at (7, 7); "
                             "specialization dropped."))
        << log.text();
    Bush* bush = find_in_storage_by_id<Bush>(&chunk->blocks, 200);
    ASSERT_NE(bush, nullptr);
    EXPECT_EQ(bush->material, 64);
    EXPECT_EQ(bush->block.health, 12);
}

// An older server stored a client's unknown workshop type as its number, which the JSON reader takes as
// it is. Such a workshop is none this server can run, and loaded as NONE it would be written back so: it
// is reported, left out and its row kept as it was.
TEST_F(Stored_Blocks, AWorkshopOfAnUnknownTypeOrStateIsReportedLeftOutAndItsRowKept) {
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    const std::string workshop = registry_id("block_types", "Workshop");
    auto text = [](const std::string& type, const std::string& state, const std::string& order_type) {
        return "'{\"type\": " + type + ", \"workshopstate\": " + state + ", \"orders\": [{\"id\": 4, \"state\": \"NONE\", "
               "\"order_type\": " + order_type + ", \"item_type\": \"Bread\", \"amount\": 2}], \"active_recipe\": \"\", "
               "\"has_active_recipe\": false, \"craft_progress\": 0}'";
    };
    insert_row("(300, " + workshop + ", 5, 1, 1, 10, 4, 0, NULL, " + text("200", "\"IDLE\"", "\"MANY\"") + "), "
               "(301, " + workshop + ", 5, 2, 1, 10, 0, 0, NULL, " + text("\"MILL\"", "\"IDLE\"", "\"MANY\"") + "), "
               "(302, " + workshop + ", 5, 3, 1, 10, 0, 0, NULL, " + text("3", "9", "\"MANY\"") + "), "
               "(303, " + workshop + ", 5, 4, 1, 10, 0, 0, NULL, " + text("\"BAKERY\"", "\"IDLE\"", "7") + ")");

    Log_Capture log;
    db_read_blocks_for_chunk(backend(), chunk->key, nullptr, true);
    for (const auto& [id, tile] : {std::pair<block_id, world_tile>{300, {1, 1}}, {302, {3, 1}}, {303, {4, 1}}}) {
        EXPECT_EQ(nullptr, block_storage_find(&chunk->blocks, id)) << id;
        EXPECT_EQ(0u, get_block_occupant_id(chunk, tile)) << id;
        EXPECT_TRUE(log.contains(sprint("[Warning] [Database] read.blocks: workshop % at % names a type or state this server does "
                                        "not know; skipping.", id, tile)))
            << log.text();
    }
    const Workshop* mill = find_in_storage_by_id<Workshop>(&chunk->blocks, 301);
    ASSERT_NE(nullptr, mill);
    EXPECT_EQ(WORKSHOP_TYPE::MILL, mill->type);
    EXPECT_EQ(3u, log.matching("[Warning]").size()) << log.text();
    EXPECT_TRUE(log.matching("[Error]").empty()) << log.text();
    // The rows are as they were: nothing read them into a workshop that would be written back.
    EXPECT_EQ("200", database().query_value("SELECT data->>'type' FROM blocks WHERE id = 300"));
    EXPECT_EQ("9", database().query_value("SELECT data->>'workshopstate' FROM blocks WHERE id = 302"));
}

TEST_F(Stored_Blocks, AHandedInResultIsTheOnlySourceAndIsReadOnce) {
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    write_wall(300, world_tile(1, 1));
    PGresult* prefetched = prefetch(chunk->key);
    write_wall(301, world_tile(2, 1));  // after the prefetch: the reader must not see it

    // With a result, the flag does not make the reader run its own statement.
    db_read_blocks_for_chunk(backend(), chunk->key, prefetched, true);
    EXPECT_NE(block_storage_find(&chunk->blocks, 300), nullptr);
    EXPECT_EQ(block_storage_find(&chunk->blocks, 301), nullptr);

    // Without a result and without the flag, nothing is read and nothing is logged.
    Log_Capture log;
    db_read_blocks_for_chunk(backend(), chunk->key, nullptr, false);
    EXPECT_EQ(block_storage_find(&chunk->blocks, 301), nullptr);
    EXPECT_TRUE(log.lines().empty()) << log.text();

    // A chunk that is not loaded reads nothing, yet the result is still the reader's to clear.
    db_read_blocks_for_chunk(backend(), chunk_key(9, 9), prefetch(chunk->key), true);
    EXPECT_EQ(block_storage_find(&chunk->blocks, 301), nullptr);
}

TEST_F(Stored_Blocks, AFailedResultLoadsNothingWithItsErrorLine) {
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    write_wall(400, world_tile(1, 1));
    Log_Capture log;
    PGresult* result =
        PQexecParams(backend().conn, "SELECT * FROM no_such_table", 0, nullptr, nullptr, nullptr, nullptr, 1);
    db_read_blocks_for_chunk(backend(), chunk->key, result, true);
    EXPECT_TRUE(log.contains("[Error] [Database] read.blocks failed: ")) << log.text();
    EXPECT_EQ(chunk->blocks.count, 0);
}

TEST_F(Stored_Blocks, OverridesPatchAndTombstonesRemoveTheRegeneratedBlocks) {
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    const world_tile felled(3, 3), grown(4, 4), vanished(5, 5), unknown_tile(6, 6);
    ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, felled));
    ASSERT_TRUE(add_generated_block_to_chunk<Bush>(chunk, grown));
    ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, unknown_tile));
    assign_generated_chunk_block_ids(chunk);
    Block* tree = find_block_in_storage_by_pos(&chunk->blocks, felled);
    Bush* bush = block_as<Bush>(find_block_in_storage_by_pos(&chunk->blocks, grown));
    const block_id tree_id = tree->id, bush_id = bush->block.id;
    const block_id untouched_id = find_block_in_storage_by_pos(&chunk->blocks, unknown_tile)->id;

    // The rows, written by the server's own writers from copies of the live blocks.
    ASSERT_TRUE(db_tombstone_generated_block(backend(), tree).ok);
    Bush grown_bush = *bush;
    grown_bush.bushstate = BUSH_STATE::GROWN;
    grown_bush.growthprogress = 0.5f;
    grown_bush.block.health = 55;
    grown_bush.block.owner_id = 5;  // generated rows store no owner
    ASSERT_TRUE(db_upsert_generated_block_override(backend(), &grown_bush.block).ok);
    Tree elsewhere;  // a tree the current generation no longer makes
    elsewhere.block.id = make_generated_block_id(type_of<Tree>(), vanished);
    elsewhere.block.pos = vanished;
    ASSERT_TRUE(db_upsert_generated_block_override(backend(), &elsewhere.block).ok);
    Tree ghost;  // a tombstone of a block that is not there
    ghost.block.id = GENERATED_ID_BIT | 99;
    ghost.block.pos = world_tile(7, 7);
    ASSERT_TRUE(db_tombstone_generated_block(backend(), &ghost.block).ok);
    const std::string unknown = unknown_kind_id("block_types");
    ASSERT_EQ("", database().exec("INSERT INTO blocks (id, block_type, x, y, health, state, build_progress, "
                                  "generated, deleted) VALUES (" + std::to_string(static_cast<s64>(untouched_id)) +
                                  ", " + unknown + ", 6, 6, 1, 0, 0, true, true)"));
    // A wall stored on the felled tree's tile.
    Wall wall;
    wall.block.id = 900;
    wall.block.owner_id = 5;
    wall.block.pos = felled;
    ASSERT_TRUE(db_upsert_block(backend(), &wall.block).ok);

    Log_Capture log;
    db_apply_generated_block_overrides_for_chunk(backend(), chunk->key, nullptr, true);
    db_read_blocks_for_chunk(backend(), chunk->key, nullptr, true);

    EXPECT_EQ(block_storage_find(&chunk->blocks, tree_id), nullptr);
    EXPECT_EQ(find_block_in_storage_by_pos(&chunk->blocks, felled)->id, 900u);
    EXPECT_EQ(bush->bushstate, BUSH_STATE::GROWN);
    EXPECT_EQ(bush->growthprogress, 0.5f);
    EXPECT_EQ(bush->block.health, 55);
    EXPECT_EQ(bush->block.owner_id, 0u);
    EXPECT_NE(block_storage_find(&chunk->blocks, untouched_id), nullptr);
    EXPECT_TRUE(log.contains(sprint("[Info] [Database] apply.blocks.generated patched id=% type=Bush pos=(4, 4) "
                                    "health=55 state=0",
                                    bush_id)))
        << log.text();
    EXPECT_TRUE(log.contains(sprint("[Warning] [Database] apply.blocks.generated: override for Tree block id=% at (5, 5) "
                                    "did not match current worldgen; skipping.",
                                    elsewhere.block.id)))
        << log.text();
    EXPECT_TRUE(log.contains(sprint("[Warning] [Database] apply.blocks.generated: block % at (6, 6) has unknown "
                                    "block_type id=% (not in registry); skipping.",
                                    untouched_id, unknown)))
        << log.text();
    EXPECT_TRUE(log.contains("apply.blocks.generated ok rows=5 ")) << log.text();
    EXPECT_TRUE(log.contains("chunk=(0, 0) patched=1 tombstoned=2 skipped=2")) << log.text();
}

TEST_F(Stored_Blocks, EachUnusableOverrideRowIsReportedAndOnlyItsOwnRowSuffers) {
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    const world_tile tiles[] = {{1, 1}, {2, 2}, {3, 3}, {4, 4}};
    for (world_tile tile : tiles) ASSERT_TRUE(add_generated_block_to_chunk<Bush>(chunk, tile));
    assign_generated_chunk_block_ids(chunk);
    Bush* bushes[4];
    for (int i = 0; i < 4; ++i) {
        bushes[i] = block_as<Bush>(find_block_in_storage_by_pos(&chunk->blocks, tiles[i]));
        ASSERT_NE(bushes[i], nullptr);
        // What generation left, so that a kept specialization shows.
        bushes[i]->growthprogress = 0.25f;
        bushes[i]->block.health = 100;
    }
    const auto id_text = [&](int i) { return std::to_string(static_cast<s64>(bushes[i]->block.id)); };
    const std::string bush = registry_id("block_types", "Bush");
    // Override rows as no writer makes them: a needed-materials text that is no list, a data text to be
    // broken in the result (jsonb holds only well-formed texts), a health past 32 bits, a state past a byte.
    ASSERT_EQ("", database().exec(
                      "INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, "
                      "needed_materials, data, generated, deleted, generator_version) VALUES "
                      "(" + id_text(0) + ", " + bush + ", NULL, 1, 1, 11, 0, 0, '\"oops\"', NULL, true, false, 1), "
                      "(" + id_text(1) + ", " + bush + ", NULL, 2, 2, 22, 0, 0, NULL, '{}', true, false, 1), "
                      "(" + id_text(2) + ", " + bush + ", NULL, 3, 3, 1099511627776, 0, 0, NULL, NULL, true, false, 1), "
                      "(" + id_text(3) + ", " + bush + ", NULL, 4, 4, 44, 300, 0, NULL, NULL, true, false, 1)"));
    PGresult* copy = editable_copy(
        db_exec_chunk_statement(backend(), DB_READ_GENERATED_BLOCK_OVERRIDES_SQL, DbTileBoundsParams(chunk->key)));
    ASSERT_NE(copy, nullptr);
    ASSERT_EQ(PQntuples(copy), 4);
    for (int row = 0; row < PQntuples(copy); ++row) {
        s64 id = 0;
        ASSERT_TRUE(db_cell_s64(copy, row, PQfnumber(copy, "id"), id));
        if (static_cast<block_id>(id) == bushes[1]->block.id) {
            ASSERT_TRUE(PQsetvalue(copy, row, PQfnumber(copy, "data"), const_cast<char*>("{\"bushstate\":"), 13));
        }
    }

    Log_Capture log;
    db_apply_generated_block_overrides_for_chunk(backend(), chunk->key, copy, false);
    const struct {
        int bush;
        s32 health;  // after the step: the row's when patched, generation's when skipped
        std::string warning;
    } expected[] = {
        {0, 11, sprint("apply.blocks.generated: malformed needed_materials JSON for block % at (1, 1); using none.",
                       bushes[0]->block.id)},
        {1, 22, sprint("apply.blocks.generated: malformed data JSON for block % at (2, 2); specialization dropped.",
                       bushes[1]->block.id)},
        {2, 100, sprint("apply.blocks.generated: block % at (3, 3) has out-of-range values; skipping.", bushes[2]->block.id)},
        {3, 100, sprint("apply.blocks.generated: block % at (4, 4) has out-of-range values; skipping.", bushes[3]->block.id)},
    };
    for (const auto& row : expected) {
        EXPECT_TRUE(log.contains("[Warning] [Database] " + row.warning)) << row.warning << "\n" << log.text();
        EXPECT_EQ(bushes[row.bush]->block.health, row.health) << row.bush;
        // A NULL or unreadable data text leaves generation's specialization in place.
        EXPECT_EQ(bushes[row.bush]->growthprogress, 0.25f) << row.bush;
    }
    EXPECT_EQ(log.matching("[Warning]").size(), 4u) << log.text();
    EXPECT_EQ(bushes[0]->block.needed_materials[0].amount, 0);
    EXPECT_TRUE(log.contains("chunk=(0, 0) patched=2 tombstoned=0 skipped=2")) << log.text();
}

}  // namespace
