// A regenerated chunk merged with its stored rows on the main thread, against a real database: from a
// worker's prefetched results without touching the main connection, from empty results, and with the
// readers' own statements inside the synchronous barrier.

#include "engine/metrics.h"
#include "game/chunk/block_occupancy.h"
#include "game/block/block_spawn.h"
#include "game/simulation/generated_ids.h"
#include "game/simulation/player_creature_limit.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_store.h"
#include "game/object/records.h"
#include "targets/server/adapters/world/chunk_database_hydration.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/chunk_rows/db_generated_overrides.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/database/rows/db_stockpile_rows.h"
#include "targets/server/database/chunk_rows/db_stored_blocks.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"
#include "tests/server/database/chunk_rows/chunk_rows_db_fixture.h"
#include "tests/support/log_capture.h"

namespace {

// Each test starts from a generated chunk in memory that still holds its tree, while the database
// already holds what should replace it: a tombstone for the tree, wall 70 on the same tile, cow 71
// and item stack 72. The tests differ in how hydration gets those rows: prefetched, empty, or read
// by its own statements.
class Chunk_Hydration : public Chunk_Rows_Test {
protected:
    // A second connection to the same database, so that prefetching sends its statements here and
    // leaves the one behind backend() untouched.
    PostgresBackend worker;
    Chunk* chunk = nullptr;
    block_id felled = 0;  // a generated tree with a stored tombstone and a wall stored on its tile
    const world_tile felled_tile{6, 6};

    void SetUp() override {
        Chunk_Rows_Test::SetUp();
        // A skip or a fatal failure in the base SetUp only returns from that function, so it has
        // to be checked here before the database is used.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(worker, database().url()).ok);
        chunk = hydrating_chunk(chunk_key(0, 0));
        ASSERT_TRUE(add_generated_block_to_chunk<Tree>(chunk, felled_tile));
        // Ids have to be assigned before the tree is looked up, because its id is kept in felled
        // and goes into the tombstone row.
        assign_generated_chunk_block_ids(chunk);
        Block* tree = find_block_in_storage_by_pos(&chunk->blocks, felled_tile);
        felled = tree->id;

        // This and the writes below change rows only. The tree stays in the chunk's memory, so its
        // later disappearance can only be the work of hydration.
        ASSERT_TRUE(db_tombstone_generated_block(backend(), tree).ok);
        Wall wall;
        wall.block.id = 70;
        wall.block.owner_id = 5;
        wall.block.pos = felled_tile;
        ASSERT_TRUE(db_upsert_block(backend(), &wall.block).ok);
        Cow cow;
        cow.entity.id = 71;
        cow.entity.p = world_pos(100, 100);
        ASSERT_TRUE(db_upsert_entity(backend(), &cow.entity).ok);
        // The item_slots insert names no columns, so its values depend on the order of the table's
        // columns.
        ASSERT_EQ("", database().exec(sprint("INSERT INTO item_stacks (id, owner_id, item_type, count, state) VALUES "
                                             "(72, 5, %, 3, 0); INSERT INTO item_slots VALUES (72, 1, 1, 2, 2, 0, 4)",
                                             registry_id("item_types", "Log"))));
    }
    void TearDown() override {
        // GoogleTest calls TearDown even when SetUp skipped or failed, so this can run on a
        // connection that was never opened.
        db_disconnect(worker);
        // Stockpiles live outside the fixture. Without this reset, the ones a test loads would
        // still be there for the next test.
        reset_authoritative_stockpiles();
        Chunk_Rows_Test::TearDown();
    }

    // The first two checks belong together: the tombstone has to take the tree away and the wall
    // has to hold the freed tile. The other two show that the creature and the item rows were
    // loaded as well.
    void expect_stored_rows_merged() {
        EXPECT_EQ(block_storage_find(&chunk->blocks, felled), nullptr);
        EXPECT_EQ(get_block_occupant_id(chunk, felled_tile), 70u);
        EXPECT_NE(get_entity(71), nullptr);
        EXPECT_NE(get_item(72), nullptr);
    }
};

TEST_F(Chunk_Hydration, PrefetchedResultsAreMergedWithoutAStatementOnTheMainConnection) {
    ChunkHydrationResults results;
    db_prefetch_chunk_hydration(worker, chunk->key, nullptr, &results, {});
    // The main connection goes into pipeline mode before hydration, so a synchronous statement on
    // it would show up as a logged barrier, an awaited result or a pipeline no longer active. The
    // checks below rule out all three.
    ASSERT_TRUE(db_async_start(backend()));

    Log_Capture log;
    ChunkHydrationTiming timing = hydrate_generated_chunk_from_database(chunk, &results);
    expect_stored_rows_merged();
    EXPECT_EQ(db_async_awaited_count(backend()), 0);
    EXPECT_TRUE(backend().pipeline_active);
    EXPECT_FALSE(log.contains("db synchronous barrier")) << log.text();
    EXPECT_EQ(timing.barrier_begin_ms, 0.0);
    EXPECT_EQ(timing.barrier_end_ms, 0.0);
    // The repair of the chunk's building blocks runs (and is timed) whatever the chunk holds.
    EXPECT_GT(timing.repair_ms, 0.0);
    // Every consumed result left the record; releasing what is left is harmless.
    EXPECT_EQ(results.generated_block_overrides, nullptr);
    EXPECT_EQ(results.blocks, nullptr);
    EXPECT_EQ(results.entities, nullptr);
    EXPECT_EQ(results.items, nullptr);
    release_chunk_hydration_results(&results);
    // The second call gets a record that was already released, so a release has to leave the
    // record fit to be released again.
    release_chunk_hydration_results(&results);
}

// An empty record is not the same as no record. Here the stored rows exist, but the null results
// count as nothing to merge and no reader queries for itself, so the tree stays and neither 71 nor
// 72 appears.
TEST_F(Chunk_Hydration, EmptyResultsMergeNothingButTheExchangesAreStillVisited) {
    Exchange exchange;
    exchange.block.id = 80;
    exchange.block.pos = world_tile(9, 9);
    ASSERT_TRUE(insert_block_into_world_storage(chunk, exchange));

    ChunkHydrationResults results;
    ChunkHydrationTiming timing = hydrate_generated_chunk_from_database(chunk, &results);
    EXPECT_NE(block_storage_find(&chunk->blocks, felled), nullptr);
    EXPECT_EQ(get_entity(71), nullptr);
    EXPECT_EQ(get_item(72), nullptr);
    EXPECT_EQ(timing.exchanges, 1);

    Log_Capture log;
    // The fixed arguments show the formatting: 2.5 becomes 2.500, 0.25 becomes 0.250, and 3 is the
    // player count. The measured stages vary from run to run, so the expected text formats them
    // from the same timing record.
    log_chunk_hydration_timing(chunk, 2.5, 0.25, timing, 3);
    EXPECT_TRUE(log.contains(sprint("[Info] [Perf] chunk.hydrate timing chunk=(0, 0) total_ms=2.500 "
                                    "barrier_begin_ms=0.000 assign_ms=0.250 generated_overrides_ms=% blocks_ms=% "
                                    "repair_ms=% entities_ms=% items_ms=% exchanges_ms=% barrier_end_ms=0.000 "
                                    "exchanges=1 players=3",
                                    perf_format_ms(timing.generated_overrides_ms), perf_format_ms(timing.blocks_ms),
                                    perf_format_ms(timing.repair_ms), perf_format_ms(timing.entities_ms), perf_format_ms(timing.items_ms),
                                    perf_format_ms(timing.exchanges_ms))))
        << log.text();
}

TEST_F(Chunk_Hydration, WithoutResultsTheReadersRunTheirOwnStatementsInsideTheBarrier) {
    ASSERT_TRUE(db_async_start(backend()));
    Log_Capture log;
    // A null pointer, unlike an empty record, makes the readers fetch the rows themselves on the
    // main connection, which needs the barrier while the pipeline is active.
    hydrate_generated_chunk_from_database(chunk, nullptr);
    expect_stored_rows_merged();
    EXPECT_TRUE(log.contains("db synchronous barrier begin reason=\"chunk hydration\"")) << log.text();
    EXPECT_TRUE(log.contains("db synchronous barrier end reason=\"chunk hydration\"")) << log.text();
    // The barrier has to put the connection back into pipeline mode once it ends.
    EXPECT_TRUE(backend().pipeline_active);
}

TEST_F(Chunk_Hydration, AStockpileSlotIsCheckedForItsStackWhenItsChunkComesBackNotAtStartUp) {
    // Stockpile 3 in this chunk: its first slot's stack is stored, its second names a stack that is not.
    // Stockpile 4 in the next chunk names a missing stack too, which is that chunk's to report.
    struct Pile {
        stockpile_id id;
        world_tile start;
        std::vector<item_id> stacks;  // slot by slot from the first
    };
    // Chunks are 32 tiles wide, so x = 10 lies in chunk (0, 0) and x = 40 in chunk (1, 0).
    const Pile piles[] = {{3, world_tile(10, 10), {74, 75}}, {4, world_tile(40, 10), {76}}};
    for (const Pile& p : piles) {
        Stockpile pile;
        pile.id = p.id;
        pile.owner_id = 5;
        pile.start = p.start;
        // The end tile is exclusive: from (10, 10) to (13, 11) is one row of three tiles, which
        // matches the capacity of 3.
        pile.end = world_tile(p.start.x + 3, p.start.y + 1);
        pile.capacity = 3;
        // The slots have to exist before the loop below indexes them. Slot 1 of stockpile 3 lies
        // on tile (11, 10), the tile named in the expected warning.
        init_stockpile_slots(&pile);
        for (std::size_t i = 0; i < p.stacks.size(); ++i) {
            pile.item_slots.slots[i].stack_id = p.stacks[i];
            pile.item_slots.slots[i].state = ITEM_SLOT_STATE::OCCUPIED;
        }
        ASSERT_TRUE(db_upsert_stockpile(backend(), &pile).ok);
        ASSERT_TRUE(db_replace_stockpile_slots(backend(), &pile).ok);
    }
    // Only stack 74 gets rows. Stacks 75 and 76 stay as references from slots to nothing.
    ASSERT_EQ("", database().exec(sprint("INSERT INTO item_stacks (id, owner_id, item_type, count, state) VALUES "
                                         "(74, 5, %, 3, 0); INSERT INTO item_slots VALUES (74, 4, 3, 10, 10, 0, 4)",
                                         registry_id("item_types", "Log"))));

    Log_Capture log;
    ASSERT_TRUE(db_read_stockpiles(backend()).ok);
    // Both dangling references are already loaded here, yet nothing is reported, because stacks
    // only arrive with their chunk.
    EXPECT_TRUE(log.matching("[Warning]").empty()) << log.text();

    hydrate_generated_chunk_from_database(chunk, nullptr);
    // The single warning is for 75. Stack 76 belongs to a chunk that is not hydrated here.
    EXPECT_EQ(1u, log.matching("[Warning]").size()) << log.text();
    EXPECT_TRUE(log.contains(sprint("[Warning] [Database] read.stockpile_slots: stockpile 3 slot % references item 75 "
                                    "that chunk (0, 0) did not bring back.",
                                    world_tile(11, 10))))
        << log.text();
    const ItemSlot& stocked = get_stockpile(3)->item_slots.slots[0];
    EXPECT_EQ(74u, stocked.stack_id);
    EXPECT_GE(stocked.pool_index, 0) << "the stack took its place in the slot";
    EXPECT_EQ(0, db_check_stockpile_slots_for_chunk(chunk_key(5, 5))) << "no stockpile there";
}

TEST_F(Chunk_Hydration, EveryReaderRefusesAResultThatLacksAColumnItLooksUp) {
    using Reader = void (*)(PostgresBackend&, chunk_key, PGresult*, bool);
    const struct {
        Reader reader;
        const char* error;
    } readers[] = {
        {db_apply_generated_block_overrides_for_chunk, "apply.blocks.generated failed: missing column block_type"},
        {db_read_blocks_for_chunk, "read.blocks failed: missing column block_type"},
        {[](PostgresBackend& backend, chunk_key key, PGresult* result, bool run_query) {
             // This reader returns a value, so it needs a wrapper to fit the Reader signature. The
             // wrapper also checks that a refused result yields no entities.
             EXPECT_TRUE(db_read_entities_for_chunk(backend, key, result, run_query).empty());
         },
         "read.entities failed: missing column entity_type"},
        {db_read_items_for_chunk, "read.items failed: missing column owner_id"},
    };
    for (const auto& r : readers) {
        Log_Capture log;
        // The query itself is valid and returns just an id column, so each refusal comes from the
        // column lookup and not from a failed statement.
        r.reader(backend(), chunk->key,
                 PQexecParams(backend().conn, "SELECT id FROM blocks", 0, nullptr, nullptr, nullptr, nullptr, 1), true);
        EXPECT_TRUE(log.contains(std::string("[Error] [Database] ") + r.error)) << log.text();
    }
    // Nothing of the chunk changed: the tree still stands, nothing was loaded.
    EXPECT_NE(block_storage_find(&chunk->blocks, felled), nullptr);
    EXPECT_EQ(chunk->group->entities.count, 0);
}

// The owned creatures stored in chunks not loaded yet are counted apart until a chunk's read brings them into
// its group: a chunk whose creature read failed keeps its stored ones counted apart (their rows are still
// there), one whose read worked hands over exactly those it brought back. Either way each stored creature is
// counted once.
TEST_F(Chunk_Hydration, OnlyTheCreaturesAChunksReadBroughtBackLeaveTheUnloadedCounts) {
    const struct Case {
        const char* name;
        chunk_key key;
        bool read_fails;
    } cases[] = {{"a failed read", chunk_key(4, 0), true}, {"a read that worked", chunk_key(8, 0), false}};
    // The counts cover the whole world, so the checks below compare against these starting values.
    const s64 animals = count_owned_creatures(WORLD_BUDGET::ANIMALS);
    const s64 fobbles = count_owned_creatures(WORLD_BUDGET::FOBBLES);
    // Three cows and a Fobble of player 5 stored in each chunk.
    std::vector<Stored_Owned_Creatures> stored;
    entity_id next_id = 300;
    for (const Case& c : cases) {
        const world_pos inside = tile_to_world_center(chunk_tile_to_world_tile(c.key, vec2l(3, 3)));
        for (int n = 0; n < 3; ++n) {
            Cow cow;
            cow.entity.id = next_id++;
            cow.entity.owner_id = 5;
            cow.entity.p = inside;
            ASSERT_TRUE(db_upsert_entity(backend(), &cow.entity).ok);
        }
        Fobble fobble;
        fobble.entity.id = next_id++;
        fobble.entity.owner_id = 5;
        fobble.entity.p = inside;
        ASSERT_TRUE(db_upsert_entity(backend(), &fobble.entity).ok);
        // These entries have to match the rows just written, three cows and one Fobble per chunk,
        // since they stand for those creatures until the chunk is read.
        stored.push_back({c.key, 5, ENTITY_TYPE::COW, 3});
        stored.push_back({c.key, 5, ENTITY_TYPE::FOBBLE, 1});
    }
    set_unloaded_owned_creatures(stored);
    ASSERT_EQ(count_owned_creatures(WORLD_BUDGET::ANIMALS), animals + 6);
    ASSERT_EQ(count_owned_creatures(WORLD_BUDGET::FOBBLES), fobbles + 2);

    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Chunk* hydrated = hydrating_chunk(c.key);
        ChunkHydrationResults results;
        if (c.read_fails) {
            Log_Capture log;
            // Only the entity result is set, and it lacks entity_type. The other results stay
            // null, so the creature read is the one that fails.
            results.entities = PQexecParams(backend().conn, "SELECT id FROM blocks", 0, nullptr, nullptr, nullptr, nullptr, 1);
            hydrate_generated_chunk_from_database(hydrated, &results);
            release_chunk_hydration_results(&results);
            EXPECT_TRUE(log.contains("[Error] [Database] read.entities failed")) << log.text();
        } else {
            hydrate_generated_chunk_from_database(hydrated, nullptr);
        }
        EXPECT_EQ(hydrated->group->entities.count, c.read_fails ? 0 : 4);
        // After the failed read all six cows are still counted apart. After the second chunk,
        // three are loaded and three counted apart, again six. Counting loaded ones twice would
        // give nine, and dropping the failed chunk's would give three.
        EXPECT_EQ(count_owned_creatures(WORLD_BUDGET::ANIMALS), animals + 6);
        EXPECT_EQ(count_owned_creatures(WORLD_BUDGET::FOBBLES), fobbles + 2);
        // Two chunks with three cows and one Fobble each make eight for player 5, loaded or not.
        EXPECT_EQ(count_player_creatures(5), 8);
    }
    // The failed chunk's creatures are still counted apart at this point and would add to the
    // counts of later tests.
    reset_unloaded_owned_creatures();
}

}  // namespace
