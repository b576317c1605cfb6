// Block rows and the generated-block checkpoint.
//
// - BM_BlockUpsertFlush against BM_BlockUpsertDirect: 10 000 dirty blocks written by `db_upsert_block` with
//   `frame_flush_active` raised, as the frame flush writes them, against the same statement with its
//   parameters built beforehand and sent straight through `db_async_send_params`; one sync and a drain per
//   round in both. The first should reach at least 80 % of the second's rate.
// - BM_BuildBlockRow: building the parameters of one row (its two JSON texts included); at most 5 us.
// - BM_CheckpointWalk: the checkpoint over 100 READY chunks of 200 generated blocks; at most 10 ns per
//   live block.
//
//   FOBBLES_TEST_DATABASE_URL=... build/bench/block_persistence_bench

#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"
#include "game/object/records.h"
#include "targets/server/adapters/world/block_persistence.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Shared by both upsert benchmarks, so a round is the same number of rows in each and their item
// rates can be compared directly.
constexpr s64 BLOCKS = 10000;

// The static's initializer runs once, on the first call, so both upsert benchmarks use one
// migrated database. A database that did not come up is returned as well, which is why callers
// check `ok()` before using its URL.
Db_Test_Database* bench_database() {
    static std::unique_ptr<Db_Test_Database> database = [] {
        auto made = std::make_unique<Db_Test_Database>();
        if (!made->ok()) return made;
        PostgresBackend backend;
        if (db_connect(backend, made->url()).ok) run_migrations(backend);
        db_disconnect(backend);
        // The subscription goes in before the user that names it; user 5 is the owner and producer
        // the benchmark trees carry.
        made->exec("INSERT INTO subscriptions VALUES (5, '', '', 'active');"
                   "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                   "VALUES (5, 'bench', '', '', '', '', 5)");
        return made;
    }();
    return database.get();
}

// False means the benchmark is already marked as skipped and the caller must return at once. The
// URL is checked first, so that without one no test database is constructed.
bool connect(benchmark::State& state) {
    if (db_test_admin_url().empty()) {
        state.SkipWithError("FOBBLES_TEST_DATABASE_URL is not set");
        return false;
    }
    // The chain stops at the first failure. Its order matters: the database exists before the
    // connection, and the block types are seeded before the pipeline is started.
    if (!bench_database()->ok() || !db_connect(main_db_backend, bench_database()->url()).ok ||
        !db_seed_block_types(main_db_backend).ok || !db_async_start(main_db_backend)) {
        state.SkipWithError("could not open the pipeline");
        return false;
    }
    return true;
}

// The backend, its caches and the persistence state outlive a benchmark function, so each
// successful `connect` is paired with this call to keep one run's state out of the next.
void disconnect() {
    db_disconnect(main_db_backend);
    db_reset_runtime_caches(main_db_backend);
    reset_server_persistence_state();
}

// Ids run from 1000 to 10999 and positions fill a 100 × 100 square, so no two trees share either:
// i = 250 gives id 1250 at (50, 2). Every call returns the same ids, so rounds after the first
// write to the same rows again.
std::vector<Tree> owned_trees() {
    std::vector<Tree> trees(BLOCKS);
    for (s64 i = 0; i < BLOCKS; ++i) {
        trees[i].block.id = static_cast<u64>(1000 + i);
        trees[i].block.owner_id = 5;
        trees[i].block.pos = {i % 100, i / 100};
        trees[i].block.needed_materials[0] = {type_of<Log>(), 3};
        trees[i].economic_producer_id = 5;
    }
    return trees;
}

void BM_BlockUpsertFlush(benchmark::State& state) {
    if (!connect(state)) return;
    std::vector<Tree> trees = owned_trees();
    for (auto _ : state) {
        main_db_backend.frame_flush_active = true;
        // Each round needs its blocks dirty again. Marking them, and emptying the backend's id
        // list afterwards, stays out of the measured time.
        state.PauseTiming();
        for (Tree& tree : trees) block_mark_persist_dirty(&tree.block);
        main_db_backend.dirty_block_ids.clear();
        state.ResumeTiming();
        for (Tree& tree : trees) benchmark::DoNotOptimize(db_upsert_block(main_db_backend, &tree.block).ok);
        main_db_backend.frame_flush_active = false;
        // Sync and drain are timed too, so a round covers finishing the pipeline's work and not
        // only queueing the statements.
        db_async_sync_frame(main_db_backend);
        db_async_drain(main_db_backend);
    }
    state.SetItemsProcessed(state.iterations() * BLOCKS);
    disconnect();
}
// Wall time is used because waiting for the database server costs this thread hardly any CPU time.
BENCHMARK(BM_BlockUpsertFlush)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_BlockUpsertDirect(benchmark::State& state) {
    if (!connect(state)) return;
    std::vector<Tree> trees = owned_trees();
    s64 type_id = db_block_type_id(main_db_backend, type_of<Tree>());
    // Held by pointer, so the growing vector moves only the pointers and each row stays at its
    // address.
    std::vector<std::unique_ptr<DbBlockRow>> rows;
    for (Tree& tree : trees) {
        rows.push_back(std::make_unique<DbBlockRow>());
        db_build_block_row(*rows.back(), type_id, &tree.block, false, false);
    }
    for (auto _ : state) {
        for (s64 i = 0; i < BLOCKS; ++i) {
            const DbBlockRow& row = *rows[static_cast<std::size_t>(i)];
            // From the SQL on, the arguments follow libpq's parameter order: count, types, values,
            // lengths, formats, then result format 0 for text. The 13 must match both the
            // statement's placeholders and the row's arrays.
            benchmark::DoNotOptimize(db_async_send_params(main_db_backend, "upsert", "blocks", static_cast<s64>(trees[i].block.id),
                                                          DB_UPSERT_BLOCK_SQL, 13, row.types, row.values, row.lengths,
                                                          row.formats, 0, PGRES_COMMAND_OK));
        }
        db_async_sync_frame(main_db_backend);
        db_async_drain(main_db_backend);
    }
    state.SetItemsProcessed(state.iterations() * BLOCKS);
    disconnect();
}
BENCHMARK(BM_BlockUpsertDirect)->Unit(benchmark::kMillisecond)->UseRealTime();

// Needs no database: the type id is passed as a literal. The tree is the eighth, id 1007, with a
// second material added; constructing the empty row is part of the measured time.
void BM_BuildBlockRow(benchmark::State& state) {
    Tree tree = owned_trees()[7];
    tree.block.needed_materials[1] = {type_of<Axe>(), 1};
    for (auto _ : state) {
        DbBlockRow row;
        db_build_block_row(row, 5, &tree.block, false, false);
        benchmark::DoNotOptimize(row.values);
    }
}
BENCHMARK(BM_BuildBlockRow);

void BM_CheckpointWalk(benchmark::State& state) {
    Test_World world;
    world.start();
    s64 blocks = 0;
    for (s64 c = 0; c < 100; ++c) {
        Chunk* chunk = init_chunk({c % 10, c / 10});
        chunk->generation_state = ChunkGenerationState::READY;
        for (s64 i = 0; i < 200; ++i) {
            // Stepping by 1000 per chunk keeps ids unique, since i stays below 200: chunk 3, block
            // 4 gets 3004 plus the generated bit.
            u64 id = GENERATED_ID_BIT | static_cast<u64>(c * 1000 + i);
            // Every fourth block is a bush, so a chunk holds 50 bushes and 150 trees.
            if (i % 4 == 0) {
                Bush bush;
                bush.block.id = id;
                // Half of the bushes grow (and are looked at on every walk), half are grown.
                bush.bushstate = i % 8 == 0 ? BUSH_STATE::GROWING : BUSH_STATE::GROWN;
                block_storage_add(&chunk->blocks, bush);
            } else {
                Tree tree;
                tree.block.id = id;
                block_storage_add(&chunk->blocks, tree);
            }
            blocks += 1;
        }
    }
    // The first visit starts every block's clock; the walks measured find nothing due.
    CheckpointRange first;
    checkpoint_generated_blocks_range(0, -1, 1.0, first);
    for (auto _ : state) {
        CheckpointRange range;
        // The time passed in is the same 2.0 on every iteration, so the clocks do not advance
        // however many walks are run.
        checkpoint_generated_blocks_range(0, -1, 2.0, range);
        benchmark::DoNotOptimize(range.total);
    }
    // With 100 × 200 = 20 000 blocks per walk, the target of 10 ns per block amounts to 200 us per
    // iteration.
    state.SetItemsProcessed(state.iterations() * blocks);
    reset_server_persistence_state();
    world.stop();
}
BENCHMARK(BM_CheckpointWalk)->Unit(benchmark::kMicrosecond);

}  // namespace
