// The write journal beside the database, on the private PostgreSQL of the test command
// (FOBBLES_TEST_DATABASE_URL), a frame of 1 000 row upserts each:
//
// - BM_FrameSentToTheDatabase: queued, synced and drained on a live connection (the frame's batch committed).
// - BM_FrameJournaledWhileLost: the connection lost, queued (held) and closed into a journal record, timed
//   until the record is durable: how long a frame's packets wait during an outage.
// - BM_FrameJournaledMainThreadOnly: the same without waiting for the disk: what the main thread pays.
// - BM_PacketReleaseDelay/<kept>/<writes>: the outbox's release delay, from handing a packet to the outbox
//   in a frame of <writes> upserts to the frame's release, with the frame's writes kept by the database
//   (kept 0: a live connection, the batch's commit releases it) or by the journal (kept 1: the connection
//   lost, the record's fdatasync releases it). The pipeline is pumped and the outbox released every quarter
//   millisecond; counters: delay_ms, and frames, the 10 ms waits of the receive stage that the delay spans
//   (a packet released within its own frame's wait counts 1).
//
//   scripts/pg start build/pg-test   # prints the URL
//   FOBBLES_TEST_DATABASE_URL=... build/bench/write_journal_bench
//   On two cores: taskset -c 0,1 build/bench/write_journal_bench --benchmark_filter=BM_PacketReleaseDelay

#include "definitions/context.h"
#include "engine/wire/packet.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/db_write_journal.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/logged_in_players.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cmath>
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

void queue_frame(PostgresBackend& backend, s64 round, s64 writes = FRAME_WRITES) {
    char id[8];
    char n[8];
    const char* values[3] = {id, "a creature's row of the usual length, more or less", n};
    const int lengths[3] = {8, 0, 8};
    const int formats[3] = {1, 0, 1};
    const Oid types[3] = {20, 0, 20};
    set_be(n, round);
    for (s64 row = 1; row <= writes; ++row) {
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

void BM_PacketReleaseDelay(benchmark::State& state) {
    const bool journaled = state.range(0) != 0;
    const s64 writes = state.range(1);
    Logged_In_Players players(1);
    Bench_Journal bench(state);
    if (!bench.ok) return;
    if (journaled) bench.lose();
    release_client_outbox();
    const std::vector<u8> bytes = {10, 1};
    f64 delay_seconds = 0.0;
    s64 frames = 0;
    s64 round = 0;
    for (auto _ : state) {
        bench.empty_now_and_then(state, ++round);
        // The frame: its writes, a packet that tells of them, its flush's sync, its close.
        queue_frame(bench.backend, round, writes);
        Packet packet;
        pw_bytes(packet, bytes.data(), static_cast<s64>(bytes.size()));
        const auto handed = std::chrono::steady_clock::now();
        server_send_packet(players.peers[0], &packet, 0);
        if (!db_async_sync_frame(bench.backend) && !journaled) std::abort();
        close_client_outbox_frame_and_flush();
        while (client_outbox_held_count() > 0) {
            std::this_thread::sleep_for(std::chrono::microseconds(250));
            db_async_pump(bench.backend);
            release_client_outbox();
        }
        const f64 waited = std::chrono::duration<f64>(std::chrono::steady_clock::now() - handed).count();
        delay_seconds += waited;
        frames += std::max<s64>(1, static_cast<s64>(std::ceil(waited / 0.010)));
        state.PauseTiming();
        players.drain();
        context().temporary_storage.reset();
        state.ResumeTiming();
    }
    const f64 iterations = static_cast<f64>(state.iterations());
    state.counters["delay_ms"] = delay_seconds * 1000.0 / iterations;
    state.counters["frames"] = static_cast<f64>(frames) / iterations;
    reset_client_outbox();
}
BENCHMARK(BM_PacketReleaseDelay)
    ->ArgNames({"kept", "writes"})
    ->ArgsProduct({{0, 1}, {10, FRAME_WRITES}})
    ->Iterations(100)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

}  // namespace
