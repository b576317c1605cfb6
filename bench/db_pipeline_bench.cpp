// Single-row upserts per second on the private PostgreSQL of the test command (FOBBLES_TEST_DATABASE_URL):
// through the non-blocking pipeline (one batch, one sync per frame), one blocking round trip at a time,
// and pgbench's own rate for the same statement on the same server. Also what one row written again and
// again while the connection is lost holds (target: flat from 1 to 100 000 repeats).
//
//   scripts/pg start build/pg-test   # prints the URL
//   FOBBLES_TEST_DATABASE_URL=... build/bench/db_pipeline_bench

#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>

namespace {

constexpr const char* UPSERT_SQL =
    "INSERT INTO bench_rows (id, value, n) VALUES ($1, $2, $3) "
    "ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value, n = EXCLUDED.n";
constexpr s64 ROW_SPACE = 100000;

Db_Test_Database* bench_database() {
    static std::unique_ptr<Db_Test_Database> database = [] {
        auto made = std::make_unique<Db_Test_Database>();
        if (made->ok()) {
            made->exec("CREATE TABLE bench_rows (id int8 PRIMARY KEY, value text NOT NULL, n int8 NOT NULL)");
        }
        return made;
    }();
    return database.get();
}

struct Upsert_Params {
    char id[8];
    char n[8];
    const char* values[3];
    int lengths[3] = {8, 0, 8};
    int formats[3] = {1, 0, 1};
    Oid types[3] = {20, 0, 20};

    void set(s64 row, s64 count) {
        u64 a = static_cast<u64>(row);
        u64 b = static_cast<u64>(count);
        for (int i = 7; i >= 0; --i) {
            id[i] = static_cast<char>(a & 0xff);
            n[i] = static_cast<char>(b & 0xff);
            a >>= 8;
            b >>= 8;
        }
        values[0] = id;
        values[1] = "bench";
        values[2] = n;
    }
};

bool ready(benchmark::State& state) {
    if (db_test_admin_url().empty()) {
        state.SkipWithError("FOBBLES_TEST_DATABASE_URL is not set");
        return false;
    }
    if (!bench_database()->ok()) {
        state.SkipWithError(bench_database()->error().c_str());
        return false;
    }
    return true;
}

// One frame = `range(0)` upserts queued, one sync, then drained so every frame's rows are committed.
void BM_PipelinedUpserts(benchmark::State& state) {
    if (!ready(state)) return;
    PostgresBackend backend;
    if (!db_connect(backend, bench_database()->url()).ok || !db_async_start(backend)) {
        state.SkipWithError("could not open the pipeline");
        return;
    }
    Upsert_Params params;
    s64 next = 0;
    for (auto _ : state) {
        for (s64 i = 0; i < state.range(0); ++i, ++next) {
            params.set(next % ROW_SPACE + 1, next);
            db_async_send_params(backend, "upsert", "bench_rows", next % ROW_SPACE + 1, UPSERT_SQL, 3, params.types,
                                 params.values, params.lengths, params.formats, 0, PGRES_COMMAND_OK);
        }
        db_async_sync_frame(backend);
        if (!db_async_drain(backend)) state.SkipWithError("drain failed");
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    db_disconnect(backend);
}
BENCHMARK(BM_PipelinedUpserts)->Arg(100)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

// `range(0)` writes of one row while the connection is lost: the writes held for the reconnection and their
// bytes (statement texts and parameters), which stay those of one write however often it is repeated.
void BM_HeldWritesOfOneRowDuringAnOutage(benchmark::State& state) {
    if (!ready(state)) return;
    Upsert_Params params;
    double held = 0;
    double held_bytes = 0;
    for (auto _ : state) {
        state.PauseTiming();
        PostgresBackend backend;
        if (!db_connect(backend, bench_database()->url()).ok || !db_async_start(backend)) {
            state.SkipWithError("could not open the pipeline");
            return;
        }
        backend.conninfo = "postgresql:///nowhere?host=/nonexistent";
        db_connection_broken(backend, "bench outage");
        state.ResumeTiming();
        for (s64 repeat = 1; repeat <= state.range(0); ++repeat) {
            params.set(1, repeat);
            db_async_send_params(backend, "upsert", "bench_rows", 1, UPSERT_SQL, 3, params.types, params.values, params.lengths,
                                 params.formats, 0, PGRES_COMMAND_OK);
        }
        state.PauseTiming();
        held = static_cast<double>(backend.held_writes.size());
        held_bytes = 0;
        for (const DbHeldWrite& write : backend.held_writes) held_bytes += static_cast<double>(write.statement.text().size() + write.statement.bytes.size());
        db_disconnect(backend);
        state.ResumeTiming();
    }
    state.counters["held_writes"] = held;
    state.counters["held_bytes"] = held_bytes;
}
BENCHMARK(BM_HeldWritesOfOneRowDuringAnOutage)->Arg(1)->Arg(1000)->Arg(100000)->Iterations(3)->Unit(benchmark::kMillisecond);

// The same statement, one blocking round trip and one commit each, as the server writes when its pipeline
// is not on (`db_send_or_exec_params`): the text prepared once on the connection, then run by name.
// Target: at least 0.9 times the rate of pgbench with prepared statements on one client
// (BM_PgbenchUpserts/1/1/1, run beside it).
void BM_BlockingUpserts(benchmark::State& state) {
    if (!ready(state)) return;
    PostgresBackend backend;
    if (!db_connect(backend, bench_database()->url()).ok) {
        state.SkipWithError("could not connect");
        return;
    }
    Upsert_Params params;
    s64 next = 0;
    for (auto _ : state) {
        params.set(next % ROW_SPACE + 1, next);
        const s64 row = next % ROW_SPACE + 1;
        ++next;
        DbResult written = db_send_or_exec_params(backend, UPSERT_SQL, 3, params.types, params.values, params.lengths,
                                                  params.formats, "upsert", "bench_rows", row);
        if (!written.ok) state.SkipWithError(written.error.c_str());
    }
    state.SetItemsProcessed(state.iterations());
    db_disconnect(backend);
}
BENCHMARK(BM_BlockingUpserts)->Unit(benchmark::kMicrosecond)->UseRealTime();

// The statement text sent with every write (libpq's PQexecParams): parsed and planned by the server each
// time. What the blocking writes cost before they were prepared.
void BM_BlockingUpsertsUnprepared(benchmark::State& state) {
    if (!ready(state)) return;
    PostgresBackend backend;
    if (!db_connect(backend, bench_database()->url()).ok) {
        state.SkipWithError("could not connect");
        return;
    }
    Upsert_Params params;
    s64 next = 0;
    for (auto _ : state) {
        params.set(next % ROW_SPACE + 1, next);
        ++next;
        PGresult* result = PQexecParams(backend.conn, UPSERT_SQL, 3, params.types, params.values, params.lengths,
                                        params.formats, 0);
        if (PQresultStatus(result) != PGRES_COMMAND_OK) state.SkipWithError(PQresultErrorMessage(result));
        PQclear(result);
    }
    state.SetItemsProcessed(state.iterations());
    db_disconnect(backend);
}
BENCHMARK(BM_BlockingUpsertsUnprepared)->Unit(benchmark::kMicrosecond)->UseRealTime();

// Matching a rolled-back batch of `range(0)` writes and, with `range(1)` set, sending them again: the
// main thread's share (without the resend, only the matching and the routing to the held list). The
// batch's entries are made as the send makes them, its answers (every statement skipped, then the sync)
// are handed to the result handler, and the resend goes to the server in one sync; the server's work on
// the resend is left out of the time.
void BM_RollbackMatchAndResend(benchmark::State& state) {
    if (!ready(state)) return;
    PostgresBackend backend;
    if (!db_connect(backend, bench_database()->url()).ok || !db_async_start(backend)) {
        state.SkipWithError("could not open the pipeline");
        return;
    }
    const s64 writes = state.range(0);
    Upsert_Params params;
    PGresult* skipped = PQmakeEmptyPGresult(backend.conn, PGRES_PIPELINE_ABORTED);
    PGresult* synced = PQmakeEmptyPGresult(backend.conn, PGRES_PIPELINE_SYNC);
    u32 label = db_intern_label(backend, "create", "bench_rows");
    s64 next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        backend.pending_results.clear();
        backend.next_pending_index = 0;
        s64 batch = backend.next_batch_id++;
        for (s64 i = 0; i < writes; ++i, ++next) {
            s64 row = next % ROW_SPACE + 1;
            params.set(row, next);
            DbPendingResult entry;
            entry.batch_id = batch;
            entry.sequence = i + 1;
            entry.operation = "create";
            entry.table = "bench_rows";
            entry.row_id = row;
            entry.expected_status = PGRES_COMMAND_OK;
            entry.statement.sql = UPSERT_SQL;
            entry.statement.types.assign(params.types, params.types + 3);
            entry.statement.formats.assign(params.formats, params.formats + 3);
            entry.statement.bytes.assign(params.id, 8);
            entry.statement.bytes.append("bench", 6);
            entry.statement.bytes.append(params.n, 8);
            entry.statement.offsets = {0, 8, 14};
            entry.statement.lengths = {8, 0, 8};
            entry.serial = backend.next_write_serial++;
            entry.send_number = backend.next_send_number++;
            entry.label = label;
            entry.track = db_track_write(backend, label, row, entry.serial, false);
            backend.pending_results.push_back(std::move(entry));
        }
        DbPendingResult sync;
        sync.kind = DB_PENDING_SYNC;
        sync.batch_id = batch;
        sync.statement_count = writes;
        sync.entry_count = writes;
        backend.pending_results.push_back(std::move(sync));
        state.ResumeTiming();

        for (s64 i = 0; i < writes; ++i) db_async_handle_result(backend, skipped);
        db_async_handle_result(backend, synced);
        if (state.range(1)) db_async_sync_frame(backend);

        state.PauseTiming();
        // The matched batch is done with; the resend is answered by the server.
        if (!db_async_drain(backend)) state.SkipWithError("drain failed");
        state.ResumeTiming();
    }
    PQclear(skipped);
    PQclear(synced);
    state.SetItemsProcessed(state.iterations() * writes);
    db_disconnect(backend);
}
BENCHMARK(BM_RollbackMatchAndResend)
    ->Args({1000, 1})
    ->Args({16000, 1})
    ->Args({1000, 0})
    ->Args({16000, 0})
    ->Unit(benchmark::kMillisecond);

// A drain after one rollback: three small batches in flight, the first of them rolled back by a failing
// statement; the drain ends once the resent writes are committed.
void BM_DrainAfterOneRollback(benchmark::State& state) {
    if (!ready(state)) return;
    PostgresBackend backend;
    if (!db_connect(backend, bench_database()->url()).ok || !db_async_start(backend)) {
        state.SkipWithError("could not open the pipeline");
        return;
    }
    Upsert_Params params;
    s64 next = 0;
    for (auto _ : state) {
        for (int batch = 0; batch < 3; ++batch) {
            if (batch == 0) {
                db_async_send_params(backend, "update", "poison", 0, "SELECT 1/0", 0, nullptr, nullptr, nullptr,
                                     nullptr, 0, PGRES_COMMAND_OK);
            }
            for (int i = 0; i < 3; ++i, ++next) {
                params.set(next % ROW_SPACE + 1, next);
                db_async_send_params(backend, "create", "bench_rows", next % ROW_SPACE + 1, UPSERT_SQL, 3, params.types,
                                     params.values, params.lengths, params.formats, 0, PGRES_COMMAND_OK);
            }
            db_async_sync_frame(backend);
        }
        if (!db_async_drain(backend)) state.SkipWithError("drain failed");
        // The poisoned statement is tried alone and set aside; its record is cleared for the next round.
        backend.suspect_writes.clear();
        backend.suspect_keys_by_row.clear();
    }
    db_disconnect(backend);
}
BENCHMARK(BM_DrainAfterOneRollback)->Unit(benchmark::kMillisecond)->UseRealTime();

std::string pgbench_binary() {
    for (const char* path : {"/usr/lib/postgresql/15/bin/pgbench", "/usr/bin/pgbench"}) {
        if (access(path, X_OK) == 0) return path;
    }
    return {};
}

// pgbench runs the same upsert for a few seconds; its transactions per second times the statements per
// transaction is the rate. Arguments: clients, statements per transaction (more than one runs them as one
// pipeline inside the transaction), and 1 for prepared statements or 0 for the extended protocol with an
// unnamed statement per upsert, which is what the server's pipeline sends.
void BM_PgbenchUpserts(benchmark::State& state) {
    if (!ready(state)) return;
    std::string pgbench = pgbench_binary();
    if (pgbench.empty()) {
        state.SkipWithError("pgbench not found");
        return;
    }
    s64 clients = state.range(0);
    s64 per_transaction = state.range(1);
    std::string protocol = state.range(2) ? "prepared" : "extended";
    std::string script_path = "/tmp/fobbles_pgbench_" + std::to_string(getpid()) + ".sql";
    {
        std::ofstream script(script_path);
        if (per_transaction > 1) script << "\\startpipeline\n";
        for (s64 i = 0; i < per_transaction; ++i) {
            script << "\\set id random(1, " << ROW_SPACE << ")\n"
                   << "INSERT INTO bench_rows (id, value, n) VALUES (:id, 'bench', :id) "
                      "ON CONFLICT (id) DO UPDATE SET value = EXCLUDED.value, n = EXCLUDED.n;\n";
        }
        if (per_transaction > 1) script << "\\endpipeline\n";
    }
    std::string command = pgbench + " -n -M " + protocol + " -T 5 -c " + std::to_string(clients) + " -j " +
                          std::to_string(clients) + " -f " + script_path + " \"" + bench_database()->url() +
                          "\" 2>/dev/null";
    f64 tps = 0;
    for (auto _ : state) {
        FILE* pipe = popen(command.c_str(), "r");
        if (!pipe) {
            state.SkipWithError("could not run pgbench");
            break;
        }
        char line[512];
        while (std::fgets(line, sizeof line, pipe)) {
            std::string text = line;
            if (text.rfind("tps = ", 0) == 0) tps = std::atof(text.c_str() + 6);
        }
        pclose(pipe);
        state.SetIterationTime(5.0);
    }
    std::remove(script_path.c_str());
    if (tps <= 0) {
        state.SkipWithError("pgbench reported no rate");
        return;
    }
    state.counters["upserts_per_second"] = tps * static_cast<f64>(per_transaction);
}
BENCHMARK(BM_PgbenchUpserts)
    ->Args({1, 1, 1})
    ->Args({1, 100, 1})
    ->Args({8, 1, 1})
    ->Args({1, 1000, 1})
    ->Args({1, 1000, 0})
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
