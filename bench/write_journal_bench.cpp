// The write journal beside the database, on the private PostgreSQL of the test command
// (FOBBLES_TEST_DATABASE_URL), a frame of 1 000 row upserts each:
//
// - BM_FrameSentToTheDatabase: queued, synced and drained on a live connection (the frame's batch committed).
// - BM_FrameJournaledWhileLost: the connection lost, queued (held) and closed into a journal record, timed
//   until the record is durable: how long a frame's packets wait during an outage.
// - BM_FrameJournaledMainThreadOnly: the same without waiting for the disk: what the main thread pays.
//
//   scripts/pg start build/pg-test   # prints the URL
//   FOBBLES_TEST_DATABASE_URL=... build/bench/write_journal_bench

#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/db_write_journal.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

namespace {

constexpr s64 FRAME_WRITES = 1000;
constexpr const char* UPSERT_SQL =
    "INSERT INTO bench_rows (id, value, n) VALUES ($1, $2, $3) "
    "ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value, n = EXCLUDED.n";

Db_Test_Database* bench_database() {
    static std::unique_ptr<Db_Test_Database> database = [] {
        auto made = std::make_unique<Db_Test_Database>();
        if (made->ok()) made->exec("CREATE TABLE bench_rows (id int8 PRIMARY KEY, value text NOT NULL, n int8 NOT NULL)");
        return made;
    }();
    return database.get();
}

void set_be(char* out, s64 value) {
    u64 bits = static_cast<u64>(value);
    for (int i = 7; i >= 0; --i) {
        out[i] = static_cast<char>(bits & 0xff);
        bits >>= 8;
    }
}

void queue_frame(PostgresBackend& backend, s64 round) {
    char id[8];
    char n[8];
    const char* values[3] = {id, "a creature's row of the usual length, more or less", n};
    const int lengths[3] = {8, 0, 8};
    const int formats[3] = {1, 0, 1};
    const Oid types[3] = {20, 0, 20};
    set_be(n, round);
    for (s64 row = 1; row <= FRAME_WRITES; ++row) {
        set_be(id, row);
        if (!db_async_send_params(backend, "upsert", "bench_rows", row, UPSERT_SQL, 3, types, values, lengths, formats, 0,
                                  PGRES_COMMAND_OK)) {
            std::abort();
        }
    }
}

struct Bench_Journal {
    PostgresBackend& backend = main_db_backend;
    DbWriteJournal journal;
    std::filesystem::path folder;
    bool ok = false;

    explicit Bench_Journal(benchmark::State& state) {
        if (db_test_admin_url().empty()) {
            state.SkipWithError("FOBBLES_TEST_DATABASE_URL is not set");
            return;
        }
        if (!bench_database()->ok()) {
            state.SkipWithError(bench_database()->error().c_str());
            return;
        }
        char pattern[] = "/tmp/fobbles-journal-bench-XXXXXX";
        if (!mkdtemp(pattern)) std::abort();
        folder = pattern;
        reset_server_persistence_state();
        DbJournalIdentity identity;
        ok = db_connect(backend, bench_database()->url()).ok && db_read_journal_identity(backend, identity).ok &&
             db_write_journal_open(backend, journal, (folder / "journal").string(), identity, s64{1} << 40) &&
             db_async_start(backend);
        if (!ok) state.SkipWithError("cannot open the database or the journal");
    }
    ~Bench_Journal() {
        backend.drain_time_limit_seconds = 0.1;
        backend.next_reconnect_time = 0.0;
        db_disconnect(backend);
        backend.drain_time_limit_seconds = 10.0;
        reset_server_persistence_state();
        std::error_code ignored;
        std::filesystem::remove_all(folder, ignored);
    }
    void lose() {
        db_connection_broken(backend, "bench");
        backend.next_reconnect_time = 1e18;
    }
    // Keeps the file from growing through the whole run; outside the timing.
    void empty_now_and_then(benchmark::State& state, s64 round) {
        if (round % 64 != 0) return;
        state.PauseTiming();
        journal.log.restart(journal.header);
        state.ResumeTiming();
    }
};

void BM_FrameSentToTheDatabase(benchmark::State& state) {
    Bench_Journal bench(state);
    if (!bench.ok) return;
    s64 round = 0;
    for (auto _ : state) {
        queue_frame(bench.backend, ++round);
        if (!db_async_sync_frame(bench.backend) || !db_async_drain(bench.backend)) std::abort();
    }
    state.SetItemsProcessed(state.iterations() * FRAME_WRITES);
}
BENCHMARK(BM_FrameSentToTheDatabase)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameJournaledWhileLost(benchmark::State& state) {
    Bench_Journal bench(state);
    if (!bench.ok) return;
    bench.lose();
    s64 round = 0;
    for (auto _ : state) {
        bench.empty_now_and_then(state, ++round);
        queue_frame(bench.backend, round);
        db_async_sync_frame(bench.backend);
        const s64 batch = db_async_last_batch_id(bench.backend);
        while (db_journal_durable_batch(bench.backend) < batch) std::this_thread::yield();
    }
    state.SetItemsProcessed(state.iterations() * FRAME_WRITES);
}
BENCHMARK(BM_FrameJournaledWhileLost)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FrameJournaledMainThreadOnly(benchmark::State& state) {
    Bench_Journal bench(state);
    if (!bench.ok) return;
    bench.lose();
    s64 round = 0;
    for (auto _ : state) {
        bench.empty_now_and_then(state, ++round);
        queue_frame(bench.backend, round);
        db_async_sync_frame(bench.backend);
    }
    state.SetItemsProcessed(state.iterations() * FRAME_WRITES);
}
BENCHMARK(BM_FrameJournaledMainThreadOnly)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
