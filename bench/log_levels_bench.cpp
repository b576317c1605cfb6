// What the log costs a frame at the operator's levels. 32 players' 800 loaded chunks write about 500 rows
// a second at about 90 frames a second: some 6 row writes a frame, each traced by four debug lines (the
// statement's SQL and "ok", the pipeline's queue and result), plus the frame's kept lines (its batch
// submitted and committed). A frame is 1/90 s; "frame_percent" is the share of it the frame's log calls
// take. The per-line benchmarks give a dropped and a kept line alone.

#include "definitions/logger.h"
#include "engine/log_file.h"
#include "engine/paths.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/rows/db_entity_rows.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

constexpr int ROW_WRITES_PER_FRAME = 6;
constexpr double FRAME_SECONDS = 1.0 / 90.0;

std::filesystem::path bench_root;
int saved_stdout = -1;

// The log file in a temporary game root, the console on /dev/null, and the levels of the arguments.
void open_log(const benchmark::State& state) {
    install_project_logger();
    saved_stdout = dup(STDOUT_FILENO);
    int null_fd = ::open("/dev/null", O_WRONLY);
    dup2(null_fd, STDOUT_FILENO);
    ::close(null_fd);
    char pattern[] = "/tmp/fobbles-log-levels-bench-XXXXXX";
    bench_root = mkdtemp(pattern);
    game_root = (bench_root / "game").string();
    game_root_located = true;
    log_file_level = static_cast<Log_Output_Level>(state.range(0));
    log_console_level = static_cast<Log_Output_Level>(state.range(1));
    log_file_open("bench");
}

void close_log(const benchmark::State&) {
    log_file_close(false);
    log_file_level = Log_Output_Level::DEBUG;
    log_console_level = Log_Output_Level::DEBUG;
    std::filesystem::remove_all(bench_root);
    dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
}

// One row write's trace, as the entity upsert and the pipeline make it.
void trace_row_write(s64 batch, s64 sequence, s64 id) {
    std::string context;
    if (db_statement_trace_wanted()) context = sprint("id=% type=% p=%", id, "Cow", "(1043.5, -220.25)");
    f64 start = db_log_begin("upsert", "entities", DB_UPSERT_ENTITY_SQL, context);
    log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline queued batch=% sequence=% %.% id=% pending_results=%", batch,
        sequence, "upsert", "entities", id, sequence + 1);
    db_log_finish("upsert", "entities", start, 1, "");
    log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline result batch=% sequence=% %.% id=% status=% latency_ms=%",
        batch, sequence, "upsert", "entities", id, "PGRES_COMMAND_OK", 0.412);
}

// The log calls of one frame with row writes.
void BM_log_calls_of_a_frame(benchmark::State& state) {
    s64 batch = 0;
    for (auto _ : state) {
        batch++;
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline batch submitted id=% statements=% pending_results=%", batch,
            ROW_WRITES_PER_FRAME, ROW_WRITES_PER_FRAME * 2 + 1);
        for (int i = 0; i < ROW_WRITES_PER_FRAME; i++) trace_row_write(batch, i + 1, 4611686018427388000 + batch * 8 + i);
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline batch committed id=% statements=% elapsed_ms=% pending_results=%",
            batch, ROW_WRITES_PER_FRAME, 1.25, 0);
        context().temporary_storage.reset();
    }
    // time / (iterations * frame / 100): the share of a frame in percent.
    state.counters["frame_percent"] =
        benchmark::Counter(double(state.iterations()) * FRAME_SECONDS / 100.0, benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

constexpr int VERBOSE_LEVEL = int(Log_Output_Level::VERBOSE);
constexpr int DEBUG_LEVEL = int(Log_Output_Level::DEBUG);

// Arguments: the file's level and the console's. verbose/verbose is the file's default with the console
// lowered as under a service manager; verbose/debug the defaults of both; debug/debug the whole log.
BENCHMARK(BM_log_calls_of_a_frame)
    ->Setup(open_log)
    ->Teardown(close_log)
    ->ArgNames({"file", "console"})
    ->Args({VERBOSE_LEVEL, VERBOSE_LEVEL})
    ->Args({VERBOSE_LEVEL, DEBUG_LEVEL})
    ->Args({DEBUG_LEVEL, DEBUG_LEVEL})
    ->UseRealTime();

// One debug line that no destination keeps: the level test alone, nothing formatted.
void BM_log_line_dropped(benchmark::State& state) {
    s64 i = 0;
    for (auto _ : state) {
        log(LOG_VERY_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline queued batch=% sequence=% %.% id=% pending_results=%", i, 1,
            "upsert", "entities", i, 2);
        i++;
    }
    state.SetItemsProcessed(i);
}
BENCHMARK(BM_log_line_dropped)->Setup(open_log)->Teardown(close_log)->ArgNames({"file", "console"})->Args({VERBOSE_LEVEL, VERBOSE_LEVEL});

// One verbose line that the file keeps: formatted, copied and queued for the log worker.
void BM_log_line_kept(benchmark::State& state) {
    s64 i = 0;
    for (auto _ : state) {
        log(LOG_VERBOSE_ONLY, LOG_TOPIC_DATABASE, "db pipeline batch submitted id=% statements=% pending_results=%", i, 6, 13);
        context().temporary_storage.reset();
        i++;
    }
    state.SetItemsProcessed(i);
}
BENCHMARK(BM_log_line_kept)->Setup(open_log)->Teardown(close_log)->ArgNames({"file", "console"})->Args({VERBOSE_LEVEL, VERBOSE_LEVEL});

}  // namespace
