// The frame flush of N dirty creatures against bare pipelined upserts, in one run on the private
// PostgreSQL of the test command (FOBBLES_TEST_DATABASE_URL):
//   - rows committed per second: the flush (marks taken, rows written, one sync, drained) against the
//     same number of bare single-row upserts (target: at least 80 % of their rate);
//   - main-thread time: the flush's own work against queueing the same creature rows bare, without the
//     queues and states (target: at most 1.5 times);
//   - walking creatures: N cows that only move, every frame of a 60-frame second, write at most N rows a
//     second (counter rows_per_second), at a flush cost per cow that stays flat from 100 to 10 000;
//   - waiting walkers: the main-thread time per frame of the marks and the flush of N walking cows whose
//     rows wait for their next write, marked as drifts (the animal step's marks) or plainly.
//   - the flush beside the bare rows: the first two comparisons in one loop of alternating turns, whose
//     ratios hold still while the machine's and the database's speed drift between runs.
// The first three measure the write path: they flush unpaced, since their cows do not change between
// frames and a paced flush would write them once.
//
//   FOBBLES_TEST_DATABASE_URL=$(scripts/pg start build/pg-test) build/bench/frame_flush_bench

#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/animals.h"
#include "game/object/entity_storage.h"
#include "targets/server/database/connection/db_binary.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <vector>

namespace {

Db_Test_Database* bench_database() {
    static std::unique_ptr<Db_Test_Database> database = [] {
        auto made = std::make_unique<Db_Test_Database>();
        if (made->ok()) made->exec("CREATE TABLE bench_rows (id int8 PRIMARY KEY, value text NOT NULL, n int8 NOT NULL)");
        return made;
    }();
    return database.get();
}

// The main back end on the bench database, migrated and in pipeline mode, with `count` owned cows.
struct Flush_World {
    Test_World world;
    std::vector<Entity*> cows;
    // Every cow's dirty mark as a frame's commit makes it: with the place its change carried.
    std::vector<Entity_Persist_Mark> commit_marks;
    bool ok = false;

    explicit Flush_World(s64 count) {
        if (db_test_admin_url().empty() || !bench_database()->ok()) return;
        reset_server_persistence_state();
        if (!db_connect(main_db_backend, bench_database()->url()).ok || !run_migrations(main_db_backend).ok ||
            !db_seed_entity_types(main_db_backend).ok || !db_async_start(main_db_backend)) {
            return;
        }
        world.start();
        ChunkGroup* group = Test_World::grass_chunk_in_a_group(chunk_key(0, 0))->group;
        for (s64 id = 1; id <= count; ++id) {
            Cow cow{};
            cow.entity.id = static_cast<entity_id>(id);
            cow.entity.owner_id = 1;
            cow.entity.lifecycle_state = ENTITY_STATE::NONE;
            cow.entity.p = {static_cast<f32>(id % 1000), 10.0f};
            entity_storage_add(&group->entities, cow);
            register_entity_in_group(cow.entity.id, group);
        }
        for (s64 id = 1; id <= count; ++id) cows.push_back(entity_storage_find(&group->entities, static_cast<entity_id>(id)));
        for (Entity* cow : cows) commit_marks.push_back({cow->id, entity_place(group->id, *cow), false});
        ok = true;
    }
    // The commit's marks of every cow and the flush of them all, synced (not drained).
    void flush() const {
        entity_mark_persist_dirty_marks(commit_marks);
        db_flush_frame(FLUSH_PACE::EVERYTHING);
    }
    // The same cows' rows queued bare through the writer, without the queues and states, synced.
    void queue_bare() const {
        main_db_backend.frame_flush_active = true;
        for (Entity* cow : cows) db_upsert_entity(main_db_backend, cow);
        main_db_backend.frame_flush_active = false;
        db_async_sync_frame(main_db_backend);
    }
    ~Flush_World() {
        if (!ok) return;
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_server_persistence_state();
        world.stop();
    }
};

// Rows committed: the flush of `range(0)` dirty cows, one sync, drained.
void BM_FlushDirtyCreatures(benchmark::State& state) {
    Flush_World world(state.range(0));
    if (!world.ok) return state.SkipWithError("no bench database");
    const auto flush_all = [&] {
        world.flush();
        return db_async_drain(main_db_backend);
    };
    // Untimed, as in the bare rows' run: the first write of the rows inserts them where every later one
    // updates them, and only the run that comes first in the process would time it.
    if (!flush_all()) return state.SkipWithError("drain failed");
    for (auto _ : state) {
        if (!flush_all()) state.SkipWithError("drain failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FlushDirtyCreatures)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rows committed: `range(0)` bare single-row upserts of a small table, one sync, drained.
void BM_BarePipelinedUpserts(benchmark::State& state) {
    if (db_test_admin_url().empty() || !bench_database()->ok()) return state.SkipWithError("no bench database");
    PostgresBackend backend;
    if (!db_connect(backend, bench_database()->url()).ok || !db_async_start(backend)) return state.SkipWithError("no pipeline");
    const char* sql = "INSERT INTO bench_rows (id, value, n) VALUES ($1, $2, $3) ON CONFLICT (id) DO UPDATE SET value = "
                      "EXCLUDED.value, n = EXCLUDED.n";
    for (auto _ : state) {
        for (s64 id = 1; id <= state.range(0); ++id) {
            DbInt8 key(id);
            const char* values[3] = {key.bytes, "bench", key.bytes};
            const int lengths[3] = {8, 0, 8};
            const int formats[3] = {1, 0, 1};
            const Oid types[3] = {20, 0, 20};
            db_async_send_params(backend, "upsert", "bench_rows", id, sql, 3, types, values, lengths, formats, 0, PGRES_COMMAND_OK);
        }
        db_async_sync_frame(backend);
        if (!db_async_drain(backend)) state.SkipWithError("drain failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    db_disconnect(backend);
}
BENCHMARK(BM_BarePipelinedUpserts)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Rows committed: the same creature rows queued bare through the writer, one sync, drained: what the
// server itself takes for these rows, to set the flush's rate beside.
void BM_BareCreatureRowsCommitted(benchmark::State& state) {
    Flush_World world(state.range(0));
    if (!world.ok) return state.SkipWithError("no bench database");
    const auto write_all = [&] {
        world.queue_bare();
        return db_async_drain(main_db_backend);
    };
    // Untimed, as in the flush's run.
    if (!write_all()) return state.SkipWithError("drain failed");
    for (auto _ : state) {
        if (!write_all()) state.SkipWithError("drain failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_BareCreatureRowsCommitted)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// Main-thread time: the commit's marks and the flush (the drain untimed).
void BM_FlushMainThread(benchmark::State& state) {
    Flush_World world(state.range(0));
    if (!world.ok) return state.SkipWithError("no bench database");
    for (auto _ : state) {
        world.flush();
        state.PauseTiming();
        if (!db_async_drain(main_db_backend)) state.SkipWithError("drain failed");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FlushMainThread)->Arg(1000)->Unit(benchmark::kMillisecond);

// Main-thread time: the same creature rows queued bare through the writer, one sync (the drain untimed).
void BM_QueueCreatureRowsBare(benchmark::State& state) {
    Flush_World world(state.range(0));
    if (!world.ok) return state.SkipWithError("no bench database");
    for (auto _ : state) {
        world.queue_bare();
        state.PauseTiming();
        if (!db_async_drain(main_db_backend)) state.SkipWithError("drain failed");
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_QueueCreatureRowsBare)->Arg(1000)->Unit(benchmark::kMillisecond);

// Both comparisons above in one loop: each iteration writes the rows once through the flush and once bare,
// in turns of which goes first, so that whatever slows the machine or the database for a while (a vacuum,
// another process) falls on both alike. Per side: the main thread's time to the sync (marks and flush, or
// the bare queueing) and the time until the batch was committed. Counters: the flush's rows committed per
// second against the bare rows' (target: at least 0.8) and its main-thread time against theirs (target: at
// most 1.5).
void BM_FlushBesideBareRows(benchmark::State& state) {
    Flush_World world(state.range(0));
    if (!world.ok) return state.SkipWithError("no bench database");
    using Clock = std::chrono::steady_clock;
    struct Side {
        f64 main_seconds = 0;
        f64 committed_seconds = 0;
    };
    const auto seconds = [](Clock::time_point from, Clock::time_point to) { return std::chrono::duration<f64>(to - from).count(); };
    const auto run = [&](Side& side, auto&& queue) {
        const Clock::time_point start = Clock::now();
        queue();
        const Clock::time_point queued = Clock::now();
        const bool drained = db_async_drain(main_db_backend);
        const Clock::time_point committed = Clock::now();
        side.main_seconds += seconds(start, queued);
        side.committed_seconds += seconds(start, committed);
        return drained;
    };
    const auto flush = [&] { world.flush(); };
    const auto bare = [&] { world.queue_bare(); };
    // Untimed: the rows are inserted once, so that every timed write updates them.
    Side untimed;
    if (!run(untimed, flush)) return state.SkipWithError("drain failed");
    Side flushed;
    Side bared;
    s64 turn = 0;
    for (auto _ : state) {
        const bool flush_first = (turn++ % 2) == 0;
        bool ok = flush_first ? run(flushed, flush) && run(bared, bare) : run(bared, bare) && run(flushed, flush);
        if (!ok) state.SkipWithError("drain failed");
    }
    const f64 rows = static_cast<f64>(state.iterations() * state.range(0));
    state.counters["flush_rows_per_second"] = rows / flushed.committed_seconds;
    state.counters["bare_rows_per_second"] = rows / bared.committed_seconds;
    state.counters["rows_committed_ratio"] = bared.committed_seconds / flushed.committed_seconds;
    state.counters["flush_main_ms"] = flushed.main_seconds * 1e3 / static_cast<f64>(state.iterations());
    state.counters["bare_main_ms"] = bared.main_seconds * 1e3 / static_cast<f64>(state.iterations());
    state.counters["main_thread_ratio"] = flushed.main_seconds / bared.main_seconds;
}
BENCHMARK(BM_FlushBesideBareRows)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(3.0);

// Main-thread time and rows of frames at 60 a second in which every cow only walks: the move and the mark
// are untimed, the flush timed; the rows it wrote are counted.
void BM_FlushWalkingCreatures(benchmark::State& state) {
    Flush_World world(state.range(0));
    if (!world.ok) return state.SkipWithError("no bench database");
    server_runtime_state.elapsed_seconds = 0;
    s64 frames = 0;
    s64 rows = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server_runtime_state.elapsed_seconds = static_cast<f64>(frames) / 60.0;
        for (Entity* cow : world.cows) {
            cow->p.x += 0.01f;
            entity_mark_persist_dirty(cow);
        }
        state.ResumeTiming();
        db_flush_frame();
        state.PauseTiming();
        // A cow written by this flush carries the flush's time with its last write.
        for (Entity* cow : world.cows) {
            const EntityPersistenceState* written = entity_persistence_state(cow->id, false);
            if (written && written->written.fingerprint != 0 && written->written.written_at == server_runtime_state.elapsed_seconds) rows += 1;
        }
        if (!db_async_drain(main_db_backend)) state.SkipWithError("drain failed");
        frames += 1;
        state.ResumeTiming();
    }
    state.counters["rows_per_second"] = static_cast<double>(rows) * 60.0 / static_cast<double>(frames);
    state.counters["flush_time_per_cow"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    server_runtime_state.elapsed_seconds = 0;
}
BENCHMARK(BM_FlushWalkingCreatures)->Arg(100)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond)->Iterations(120);

// Main-thread time per frame of `range(0)` cows that only walk, at 60 frames a second: the commit's marks
// of their steps and the flush, both timed (the move and the drain untimed). With `range(1)` = 1 the marks
// say that the steps were drifts, as an animal's walk is recorded, and a waiting cow is left where it waits;
// with 0 every mark hands its cow back to the flush, which compares it with its last write every frame.
void BM_FlushWaitingWalkers(benchmark::State& state) {
    Flush_World world(state.range(0));
    if (!world.ok) return state.SkipWithError("no bench database");
    const bool drift_marks = state.range(1) != 0;
    server_runtime_state.elapsed_seconds = 0;
    std::vector<Entity_Persist_Mark> marks;
    for (Entity* cow : world.cows) marks.push_back({cow->id, 0, drift_marks});
    s64 frames = 0;
    for (auto _ : state) {
        state.PauseTiming();
        server_runtime_state.elapsed_seconds = static_cast<f64>(frames) / 60.0;
        for (Entity* cow : world.cows) cow->p.x += 0.01f;
        state.ResumeTiming();
        entity_mark_persist_dirty_marks(marks);
        db_flush_frame();
        state.PauseTiming();
        if (!db_async_drain(main_db_backend)) state.SkipWithError("drain failed");
        frames += 1;
        state.ResumeTiming();
    }
    state.counters["per_cow"] =
        benchmark::Counter(static_cast<double>(state.iterations() * state.range(0)), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    server_runtime_state.elapsed_seconds = 0;
}
BENCHMARK(BM_FlushWaitingWalkers)
        ->ArgsProduct({{100, 10000}, {0, 1}})
        ->ArgNames({"walkers", "drift_marks"})
        ->Unit(benchmark::kMicrosecond)
        ->Iterations(240);

}  // namespace
