// The start-up load's readers and the build-task repair of a hydrated chunk:
//   - reading N stored tasks into their owner's manager, 1 000 against 100 000 rows: the cost per task may
//     not grow with the table (target: at most 1.5 times per task);
//   - reading N contracts of two terms each, 1 000 against 100 000: the terms find their contract without
//     a scan of the list (target: at most 1.5 times per contract), on warm memory (see the benchmark);
//   - repairing a chunk of 64 BUILDING blocks, each with its build task, whose owner has 100 against
//     10 000 active build tasks: a block's task is found by its block, not by a walk of the owner's tasks
//     (target: at most 2 times).
// The readers run on the private PostgreSQL of the test command (FOBBLES_TEST_DATABASE_URL):
//   FOBBLES_TEST_DATABASE_URL=$(scripts/pg start build/pg-test) build/bench/persistent_load_bench

#include "definitions/context.h"
#include "game/object/records/block_kinds.h"
#include "game/chunk/tilemap.h"
#include "game/player/authoritative_players.h"
#include "game/task/build_task_repair.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"
#include "game/world_runtime/world_runtime_binding.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_player_contract_rows.h"
#include "targets/server/database/rows/db_task_rows.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "tests/support/db_test_database.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <malloc.h>

#include <memory>
#include <string>

namespace {

constexpr player_id OWNER = 5;

void silence_logs() { ::context().logger = [](Context&, std::string_view, void*, const Log_Info&) {}; }

void add_owner() {
    Player player;
    init_player_defaults(&player);
    player.id = OWNER;
    player.task_manager = new TaskManager;
    init_task_manager(player.task_manager);
    authoritative_players[OWNER] = player;
}

// A fresh database with the schema, the registries seeded on the main back end, and two accounts.
struct Load_Database {
    std::unique_ptr<Db_Test_Database> database;
    bool ok = false;

    Load_Database() {
        if (db_test_admin_url().empty()) return;
        database = std::make_unique<Db_Test_Database>();
        if (!database->ok()) return;
        reset_server_persistence_state();
        if (!db_connect(main_db_backend, database->url()).ok || !run_migrations(main_db_backend).ok ||
            !db_seed_all_type_registries(main_db_backend).ok) {
            return;
        }
        ok = database->add_account(OWNER, "owner").empty() && database->add_account(6, "other").empty();
    }
    ~Load_Database() {
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_server_persistence_state();
    }
};

void BM_ReadTasks(benchmark::State& state) {
    silence_logs();
    Load_Database db;
    if (!db.ok) {
        state.SkipWithError("no test database");
        return;
    }
    const s64 count = state.range(0);
    db.database->exec(
        "INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y, order_index, data) SELECT g, "
        "(SELECT id FROM task_types WHERE name = 'GatherTask'), 5, 1, g % 1000, g / 1000, g, '{\"bushid\": 7}' FROM "
        "generate_series(1, " + std::to_string(count) + ") g");
    add_owner();
    Id_Counter task_ids;
    bind_world_runtime({.next_task_id = &task_ids});
    for (auto _ : state) {
        DbTasksRead read = db_read_tasks(main_db_backend);
        if (!read.ok || read.loaded != count) state.SkipWithError("the read failed");
        state.PauseTiming();
        TaskManager* manager = get_player(OWNER)->task_manager;
        deinit_task_manager(manager);
        manager->taskqueue.clear();
        init_task_manager(manager);
        reset_server_persistence_state();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    deinit_authoritative_players();
    bind_world_runtime({});
}
BENCHMARK(BM_ReadTasks)->Arg(1000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_ReadContractsOfTwoTerms(benchmark::State& state) {
    silence_logs();
    Load_Database db;
    if (!db.ok) {
        state.SkipWithError("no test database");
        return;
    }
    // A contract is 4664 bytes, so the list of 100 000 is 466 MB. Left to the allocator's defaults, each
    // read would map that much fresh memory and fault in every page of it, while the small list reuses warm
    // memory: the ratio would measure page faults, not the reader. Freed memory stays in the process instead.
    mallopt(M_MMAP_THRESHOLD, 1 << 30);
    mallopt(M_TRIM_THRESHOLD, 1 << 30);
    const s64 count = state.range(0);
    const std::string series = "generate_series(1, " + std::to_string(count) + ") g";
    db.database->exec("INSERT INTO player_contracts (id, liege_id, vassal_id, proposed_by, status) SELECT g, 5, 6, 6, 1 FROM " +
                      series + "; INSERT INTO player_contract_terms SELECT g, t, 1, g, t, 'term text' FROM " + series +
                      ", generate_series(0, 1) t");
    for (auto _ : state) {
        DbPlayerContractsRead read = db_read_player_contracts(main_db_backend);
        if (!read.ok || static_cast<s64>(read.contracts.size()) != count || read.contracts.back().term_count != 2)
            state.SkipWithError("the read failed");
        benchmark::DoNotOptimize(read.contracts.data());
    }
    state.SetItemsProcessed(state.iterations() * count);
}
BENCHMARK(BM_ReadContractsOfTwoTerms)->Arg(1000)->Arg(100000)->MinTime(5.0)->Unit(benchmark::kMillisecond);

void BM_RepairChunkBesideActiveBuildTasks(benchmark::State& state) {
    silence_logs();
    Test_World world;
    world.start();
    add_owner();
    TaskManager* manager = get_player(OWNER)->task_manager;
    Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
    // The owner's other construction sites, elsewhere in the world.
    for (s64 i = 0; i < state.range(0); ++i) {
        add_build_task(manager, world_tile(1000 + i, 1000), static_cast<block_id>(100000 + i), OWNER, false);
    }
    for (s64 i = 0; i < 64; ++i) {
        Wall wall{};
        wall.block.id = static_cast<block_id>(1 + i);
        wall.block.owner_id = OWNER;
        wall.block.pos = world_tile(i % 32, i / 32);
        wall.block.state = BLOCK_STATE::BUILDING;
        kind_storage_add(&chunk->blocks, wall);
        add_build_task(manager, wall.block.pos, wall.block.id, OWNER, false);
    }
    for (auto _ : state) {
        // Every block has its one task and needs nothing: the repair only looks.
        benchmark::DoNotOptimize(repair_build_tasks_for_chunk(chunk));
    }
    state.SetItemsProcessed(state.iterations() * 64);
    deinit_authoritative_players();
    world.stop();
}
BENCHMARK(BM_RepairChunkBesideActiveBuildTasks)->Arg(100)->Arg(10000);

}  // namespace
