// The prefetch of a regenerated chunk on a worker's own connection, against a real database: the chunk's
// bounds in tiles and in world units, the stored rows of the generated candidates and their pruning, the
// release of the results, and a worker whose connection was killed between two jobs.

#include "game/object/records.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/chunk_rows/db_chunk_prefetch.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "tests/server/database/chunk_rows/chunk_rows_db_fixture.h"
#include "tests/support/log_capture.h"

#include <set>
#include <string>

namespace {

// These ids carry GENERATED_ID_BIT, which lets them into the lookup by id. What differs is the
// database side: the first has a live row, the second a deleted one, the third no row, and the
// fourth a row and an owner.
constexpr entity_id STORED_COW = GENERATED_ID_BIT | 11;
constexpr entity_id TOMBSTONED_COW = GENERATED_ID_BIT | 12;
constexpr entity_id NEW_COW = GENERATED_ID_BIT | 13;
constexpr entity_id OWNED_COW = GENERATED_ID_BIT | 14;

// Rows are written through the inherited backend() and prefetched through worker, a second
// connection to the same database, so a test can kill the worker's session and still write and
// query.
class Chunk_Prefetch : public Chunk_Rows_Test {
protected:
    PostgresBackend worker;
    EntityStorage candidates;

    void SetUp() override {
        Chunk_Rows_Test::SetUp();
        // A skip or a failed ASSERT in the base SetUp returns from that function alone, so without
        // this check the worker would go on to connect with no database prepared.
        if (IsSkipped() || HasFatalFailure()) return;
        ASSERT_TRUE(db_connect(worker, database().url()).ok);
    }
    void TearDown() override {
        reset_entity_storage(&candidates);
        db_disconnect(worker);
        Chunk_Rows_Test::TearDown();
    }

    // Owner 5 is the account that the base fixture adds. A failed ASSERT in here ends the helper,
    // not the test that called it.
    void write_wall(block_id id, world_tile tile) {
        Wall wall;
        wall.block.id = id;
        wall.block.owner_id = 5;
        wall.block.pos = tile;
        ASSERT_TRUE(db_upsert_block(backend(), &wall.block).ok);
    }
    void write_cow(entity_id id, world_pos p, player_id owner = 0) {
        Cow cow;
        cow.entity.id = id;
        cow.entity.owner_id = owner;
        cow.entity.p = p;
        ASSERT_TRUE(db_upsert_entity(backend(), &cow.entity).ok);
    }
    void add_candidate(entity_id id, player_id owner = 0) {
        Cow cow;
        cow.entity.id = id;
        cow.entity.owner_id = owner;
        cow.entity.lifecycle_state = ENTITY_STATE::NONE;
        entity_storage_add(&candidates, cow);
    }
    // A cell that cannot be read as a binary int8 is left out and so shows up as a missing id. A
    // null result has no rows for libpq and gives the empty set, the same as a result without
    // rows.
    static std::set<s64> ids_of(const PGresult* result) {
        std::set<s64> ids;
        int column = PQfnumber(result, "id");
        for (int row = 0; row < PQntuples(result); ++row) {
            s64 id = 0;
            if (db_binary_int8_value(result, row, column, id)) ids.insert(id);
        }
        return ids;
    }
};

TEST_F(Chunk_Prefetch, TheChunksTilesAndWorldUnitsBoundEveryRead) {
    // Chunk (-1, -1): tiles -32..-1 on both axes, world units -1024 <= x < 0.
    write_wall(1, world_tile(-32, -32));
    // The last tile of the chunk on both axes, -1 * 32 + 31 = -1, is still inside. Wall 3 at x = 0
    // is one tile past that end and wall 4 at x = -33 one tile before the other.
    write_wall(2, world_tile(-1, -1));
    write_wall(3, world_tile(0, -1));
    write_wall(4, world_tile(-33, -5));
    write_wall(5, world_tile(-1, -32));  // key.x * 32 + 31, key.y * 32
    // Entities are bounded in world units, half open: cow 22 exactly on the lower edge -1024
    // belongs to the chunk, cow 21 exactly on the upper edge 0 does not. The half-unit positions
    // on either side would land in the wrong chunk if fractions were cut off toward zero.
    write_cow(20, world_pos(-0.5f, -0.5f));
    write_cow(21, world_pos(0.0f, -0.5f));
    write_cow(22, world_pos(-1024.0f, -1.0f));
    write_cow(23, world_pos(-1024.5f, -1.0f));

    ChunkHydrationResults results;
    db_prefetch_chunk_hydration(worker, chunk_key(-1, -1), &candidates, &results, {});
    ASSERT_NE(results.blocks, nullptr);
    EXPECT_EQ(ids_of(results.blocks), (std::set<s64>{1, 2, 5}));
    EXPECT_EQ(ids_of(results.entities), (std::set<s64>{20, 22}));
    // Tables without rows for the chunk give empty successful results, not none.
    for (const PGresult* empty : {results.generated_block_overrides, results.items}) {
        // PQntuples is also 0 for a null or failed result, so the pointer and the status are
        // checked before the count.
        ASSERT_NE(empty, nullptr);
        EXPECT_EQ(PQresultStatus(empty), PGRES_TUPLES_OK);
        EXPECT_EQ(PQntuples(empty), 0);
    }
    // Without candidates no id statement runs.
    EXPECT_EQ(results.persisted_generated_entities, nullptr);
    // A null id result can mean that there was nothing to ask or that the question failed; this
    // flag tells the two apart.
    EXPECT_FALSE(results.persisted_id_prefetch_failed);

    release_chunk_hydration_results(&results);
    EXPECT_EQ(results.blocks, nullptr);
    release_chunk_hydration_results(&results);  // nothing left: harmless
}

TEST_F(Chunk_Prefetch, StoredAndTombstonedGeneratedCandidatesArePrunedButNeverOwnedOnes) {
    // At 1024 units to a chunk, 5000 lies in chunk 4, so the read of chunk (0, 0) by position
    // cannot find this cow. The lookup by id is what keeps a second copy from being generated.
    write_cow(STORED_COW, world_pos(5000, 5000));  // moved away into another chunk
    write_cow(TOMBSTONED_COW, world_pos(10, 10));
    // Deleting a generated entity leaves a row that the id lookup still returns, which is how the
    // cow stays gone after its chunk is regenerated.
    ASSERT_TRUE(db_delete_entity(backend(), TOMBSTONED_COW).ok);
    write_cow(OWNED_COW, world_pos(11, 11), 5);
    add_candidate(STORED_COW);
    add_candidate(TOMBSTONED_COW);
    add_candidate(NEW_COW);
    add_candidate(OWNED_COW, 5);
    add_candidate(40, 5);  // a counter id takes no part in the id statement

    Log_Capture log;
    ChunkHydrationResults results;
    db_prefetch_chunk_hydration(worker, chunk_key(0, 0), &candidates, &results, {});
    ASSERT_NE(results.persisted_generated_entities, nullptr);
    // The owned cow's row is returned like the others, so it is the pruning, not the statement,
    // that spares owned candidates.
    EXPECT_EQ(ids_of(results.persisted_generated_entities),
              (std::set<s64>{static_cast<s64>(STORED_COW), static_cast<s64>(TOMBSTONED_COW),
                             static_cast<s64>(OWNED_COW)}));
    EXPECT_TRUE(db_entity_result_contains_id(results.persisted_generated_entities, TOMBSTONED_COW));
    // Of five candidates the stored and the tombstoned cow go, 5 - 2 = 3: the new one has no row,
    // the owned one is spared, and id 40 was not looked up.
    EXPECT_EQ(candidates.count, 3);
    EXPECT_EQ(entity_storage_find(&candidates, STORED_COW), nullptr);
    EXPECT_EQ(entity_storage_find(&candidates, TOMBSTONED_COW), nullptr);
    EXPECT_NE(entity_storage_find(&candidates, NEW_COW), nullptr);
    EXPECT_NE(entity_storage_find(&candidates, OWNED_COW), nullptr);
    EXPECT_TRUE(log.contains("generated.entities pruned persisted candidates chunk=(0, 0) pruned=2 remaining=3"))
        << log.text();
    EXPECT_TRUE(log.contains("prefetch.entities.generated ok rows=3 ")) << log.text();
    release_chunk_hydration_results(&results);

    // Null arguments are accepted by both steps: nothing is pruned, and no result comes back.
    EXPECT_EQ(prune_persisted_generated_entities(nullptr, nullptr), 0);
    EXPECT_EQ(db_prefetch_generated_entities_for_storage(worker, nullptr), nullptr);
}

TEST_F(Chunk_Prefetch, AFailedStatementIsKeptForItsReaderAndTheLaterStepsStillRun) {
    write_wall(1, world_tile(1, 1));
    ASSERT_EQ("", database().exec("ALTER TABLE item_slots RENAME COLUMN slot_index TO slot_position"));
    // With no candidate the id statement would not run, and its failure could not be seen.
    add_candidate(NEW_COW);
    // The missing column fails the read by position and the lookup by id, while the blocks table
    // stays readable.
    ASSERT_EQ("", database().exec("ALTER TABLE entities RENAME COLUMN health TO hit_points"));

    Log_Capture log;
    ChunkHydrationResults results;
    db_prefetch_chunk_hydration(worker, chunk_key(0, 0), &candidates, &results, {});
    EXPECT_TRUE(log.contains("[Error] [Database] prefetch.items failed: ")) << log.text();
    ASSERT_NE(results.items, nullptr);
    // The failed result is kept, not replaced by null, so whoever reads it later can tell an error
    // from a read that did not happen.
    EXPECT_EQ(PQresultStatus(results.items), PGRES_FATAL_ERROR);
    ASSERT_NE(results.entities, nullptr);
    EXPECT_EQ(PQresultStatus(results.entities), PGRES_FATAL_ERROR);
    // The candidates' rows could not be read: the flag keeps them all out of the world.
    EXPECT_EQ(results.persisted_generated_entities, nullptr);
    EXPECT_TRUE(results.persisted_id_prefetch_failed);
    EXPECT_EQ(ids_of(results.blocks), std::set<s64>{1});
    release_chunk_hydration_results(&results);
}

TEST_F(Chunk_Prefetch, AWorkerWhoseConnectionWasKilledReadsTheNextChunkWhole) {
    write_wall(1, world_tile(1, 1));
    write_cow(20, world_pos(3, 3));
    ChunkHydrationResults results;
    // A complete first job proves the connection worked, so the loss falls between two jobs.
    db_prefetch_chunk_hydration(worker, chunk_key(0, 0), &candidates, &results, {});
    release_chunk_hydration_results(&results);

    // The kill is sent through database(), not the worker, which still holds the old process id
    // and notices the loss when it next uses its connection.
    ASSERT_EQ("1", database().query_value(sprint("SELECT count(*) FROM (SELECT pg_terminate_backend(%)) t",
                                                 PQbackendPID(worker.conn))));
    Log_Capture log;
    // The callback answers whether to keep trying; true lets the worker reconnect and start the
    // chunk over.
    db_prefetch_chunk_hydration(worker, chunk_key(0, 0), &candidates, &results, [] { return true; });
    EXPECT_TRUE(log.contains("chunk.prefetch connection lost chunk=(0, 0)")) << log.text();
    ASSERT_NE(results.blocks, nullptr);
    EXPECT_EQ(PQresultStatus(results.blocks), PGRES_TUPLES_OK);
    EXPECT_EQ(ids_of(results.blocks), std::set<s64>{1});
    EXPECT_EQ(ids_of(results.entities), std::set<s64>{20});
    EXPECT_EQ(PQresultStatus(results.generated_block_overrides), PGRES_TUPLES_OK);
    EXPECT_EQ(PQresultStatus(results.items), PGRES_TUPLES_OK);
    release_chunk_hydration_results(&results);

    // A worker that cannot reach the database again gives up only when told to: nothing partial is kept.
    ASSERT_EQ("1", database().query_value(sprint("SELECT count(*) FROM (SELECT pg_terminate_backend(%)) t",
                                                 PQbackendPID(worker.conn))));
    // A host that begins with a slash is a socket directory to libpq, and this one does not exist,
    // so reconnecting keeps failing.
    worker.conninfo = "postgresql:///nowhere?host=/nonexistent";
    int waits = 0;
    // The callback returns true at waits 1 and 2 and false at 3, which ends the retries after
    // exactly three calls.
    db_prefetch_chunk_hydration(worker, chunk_key(0, 0), &candidates, &results, [&] { return ++waits < 3; });
    EXPECT_EQ(waits, 3);
    // The release above had already emptied results, so null here shows that the abandoned job
    // stored nothing.
    EXPECT_EQ(results.blocks, nullptr);
    EXPECT_EQ(results.generated_block_overrides, nullptr);
    EXPECT_FALSE(results.persisted_id_prefetch_failed);
}

}  // namespace
