// Hydrating one regenerated chunk from prefetched results.
//
// - BM_HydrateChunk/N: a chunk whose N / 2 generated trees have N / 4 stored overrides and N / 4
//   tombstones, with N / 2 stored walls (half of them on the felled trees' tiles), N stored creatures and N
//   stored ground stacks: N rows per family. The results are prefetched once; each iteration copies them
//   and rebuilds the world untimed, then times the hydration alone. The counter `per_row` is the time per
//   row (3 N rows): at most 10 us, and at N = 1024 at most 1.5 times its value at N = 64 (no step may grow
//   with the chunk's content per row).
//
//   FOBBLES_TEST_DATABASE_URL=... build/bench/chunk_hydration_bench

#include "definitions/format.h"
#include "game/block/block_spawn.h"
#include "game/simulation/generated_ids.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"
#include "game/object/records.h"
#include "targets/server/adapters/world/chunk_database_hydration.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/chunk_rows/db_chunk_prefetch.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <string>

namespace {

Db_Test_Database* bench_database() {
    static std::unique_ptr<Db_Test_Database> database = [] {
        auto made = std::make_unique<Db_Test_Database>();
        if (!made->ok()) return made;
        PostgresBackend backend;
        if (db_connect(backend, made->url()).ok) run_migrations(backend);
        db_disconnect(backend);
        return made;
    }();
    return database.get();
}

// The chunk as generation leaves it: `trees` generated trees on the first tiles, ids assigned.
Chunk* regenerate(chunk_key key, s64 trees) {
    Chunk* chunk = Test_World::grass_chunk_in_a_group(key);
    chunk->generation_state = ChunkGenerationState::FINALIZING;
    for (s64 i = 0; i < trees; ++i) add_generated_block_to_chunk<Tree>(chunk, chunk_tile_to_world_tile(key, vec2l{i % 32, i / 32}));
    assign_generated_chunk_block_ids(chunk);
    return chunk;
}

world_tile tile_of(chunk_key key, s64 index) { return chunk_tile_to_world_tile(key, vec2l{index % 32, index / 32}); }

// Writes the stored rows of the chunk with the server's own writers (blocks) and plain statements.
bool store_rows(Test_World& world, chunk_key key, s64 n) {
    world.start();
    Chunk* chunk = regenerate(key, n / 2);
    bool ok = true;
    for (s64 i = 0; i < n / 2; ++i) {
        Block* tree = find_block_in_storage_by_pos(&chunk->blocks, tile_of(key, i));
        if (i < n / 4) {
            block_as<Tree>(tree)->material = 3;
            ok = ok && db_upsert_generated_block_override(main_db_backend, tree).ok;
        } else {
            ok = ok && db_tombstone_generated_block(main_db_backend, tree).ok;
        }
    }
    // Walls on the felled trees' tiles, then on free tiles past the trees.
    for (s64 i = 0; i < n / 2; ++i) {
        Wall wall;
        wall.block.id = static_cast<block_id>(1000000 + key.x * 10000 + i);
        wall.block.pos = tile_of(key, i < n / 4 ? n / 4 + i : n / 2 + i);
        ok = ok && db_upsert_block(main_db_backend, &wall.block).ok;
    }
    world.stop();
    const f32 base_x = static_cast<f32>(key.x * 1024);
    std::string log_kind = bench_database()->query_value("SELECT id FROM item_types WHERE name = 'Log'");
    std::string cow_kind = bench_database()->query_value("SELECT id FROM entity_types WHERE name = 'Cow'");
    std::string error = bench_database()->exec(sprint(
        "INSERT INTO entities (id, entity_type, owner_id, x, y, health, data) SELECT % + g, %, 0, % + mod(g, 1000), "
        "mod(g, 1000), 50, '{\"eatingtimer\": 2}' FROM generate_series(0, % - 1) g;"
        "INSERT INTO item_stacks (id, owner_id, item_type, count, state) SELECT % + g, 0, %, 5, 0 FROM "
        "generate_series(0, % - 1) g;"
        "INSERT INTO item_slots SELECT % + g, 1, 1, % + mod(g, 32), mod(g / 32, 32), 0, 4 FROM generate_series(0, % - 1) g",
        2000000 + key.x * 10000, cow_kind, base_x, n, 3000000 + key.x * 10000, log_kind, n, 3000000 + key.x * 10000,
        key.x * 32, n));
    return ok && error.empty();
}

PGresult* copy_of(const PGresult* result) {
    return result ? PQcopyResult(result, PG_COPYRES_ATTRS | PG_COPYRES_TUPLES) : nullptr;
}

void BM_HydrateChunk(benchmark::State& state) {
    const s64 n = state.range(0);
    if (db_test_admin_url().empty()) {
        state.SkipWithError("FOBBLES_TEST_DATABASE_URL is not set");
        return;
    }
    PostgresBackend worker;
    if (!bench_database()->ok() || !db_connect(main_db_backend, bench_database()->url()).ok ||
        !db_seed_block_types(main_db_backend).ok || !db_seed_entity_types(main_db_backend).ok ||
        !db_seed_item_types(main_db_backend).ok || !db_connect(worker, bench_database()->url()).ok) {
        state.SkipWithError("could not prepare the database");
        return;
    }
    Test_World world;
    const chunk_key key(n, 0);  // one chunk per size
    ChunkHydrationResults prefetched;
    if (!store_rows(world, key, n)) {
        state.SkipWithError("could not store the rows");
    } else {
        db_prefetch_chunk_hydration(worker, key, nullptr, &prefetched, {});
        for (auto _ : state) {
            state.PauseTiming();
            reset_server_persistence_state();
            world.start();
            Chunk* chunk = regenerate(key, n / 2);
            ChunkHydrationResults results;
            results.generated_block_overrides = copy_of(prefetched.generated_block_overrides);
            results.blocks = copy_of(prefetched.blocks);
            results.entities = copy_of(prefetched.entities);
            results.items = copy_of(prefetched.items);
            state.ResumeTiming();

            ChunkHydrationTiming timing = hydrate_generated_chunk_from_database(chunk, &results);
            benchmark::DoNotOptimize(timing);

            state.PauseTiming();
            if (chunk->blocks.count != n / 2 + n / 4 || chunk->group->entities.count != n)
                state.SkipWithError("the hydration did not load every row");
            release_chunk_hydration_results(&results);
            world.stop();
            state.ResumeTiming();
        }
        state.counters["per_row"] =
            benchmark::Counter(static_cast<double>(3 * n), benchmark::Counter::kIsIterationInvariantRate |
                                                              benchmark::Counter::kInvert);
    }
    release_chunk_hydration_results(&prefetched);
    db_disconnect(worker);
    db_disconnect(main_db_backend);
    db_reset_runtime_caches(main_db_backend);
    reset_server_persistence_state();
}
BENCHMARK(BM_HydrateChunk)->Arg(64)->Arg(256)->Arg(1024)->Iterations(60)->Unit(benchmark::kMicrosecond);

}  // namespace
