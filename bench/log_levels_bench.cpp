// What the log costs a frame at the operator's levels. 32 players' 800 loaded chunks write about 500 rows
// a second at about 90 frames a second: some 6 row writes a frame, each traced by four debug lines (the
// statement's SQL and "ok", the pipeline's queue and result), plus the frame's kept lines (its batch
// submitted and committed). A frame is 1/90 s; "frame_percent" is the share of it the frame's log calls
// take. The per-line benchmarks give a dropped and a kept line alone.
//
// BM_statement_lines against BM_statement_lines_memcpy: the four debug lines of a row write (as above), with
// both destinations at debug: each formatted, queued and written by the log worker to the file and the
// console, beside a memcpy of the same bytes. "items" are lines a second; "written" the lines that reached
// the file (a line that finds the ring full is dropped, which would flatter the figure).

#include "definitions/logger.h"
#include "engine/log_file.h"
#include "engine/paths.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/rows/db_entity_rows.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <vector>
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
    std::string_view context;
    if (db_statement_trace_wanted()) context = tprint("id=% type=% p=%", id, "Cow", "(1043.5, -220.25)");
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

s64 lines_in_log_files(const char* marker) {
    s64 lines = 0;
    for (const auto& file : std::filesystem::directory_iterator(bench_root / "game" / "logs")) {
        std::ifstream in(file.path());
        std::string line;
        while (std::getline(in, line)) lines += line.find(marker) != std::string::npos;
    }
    return lines;
}

constexpr s64 STATEMENT_LINES_PER_ROW = 4;

void BM_statement_lines(benchmark::State& state) {
    s64 rows = 0;
    for (auto _ : state) {
        trace_row_write(1, rows + 1, 4611686018427388000 + rows);
        context().temporary_storage.reset();
        rows++;
    }
    state.SetItemsProcessed(rows * STATEMENT_LINES_PER_ROW);
    // Closing lets the worker write what is still queued, so the file shows every line that was kept.
    log_file_close(false);
    state.counters["written"] = benchmark::Counter(double(lines_in_log_files("upsert.entities") + lines_in_log_files("db pipeline")),
                                                   benchmark::Counter::kIsRate);
}

// The same lines' bytes, made once, copied into a buffer as large as the ring's line store.
void BM_statement_lines_memcpy(benchmark::State& state) {
    std::vector<std::string> lines;
    // The texts as the logger builds them: the prefixes, the message, the newline.
    const std::string prefix = "[Info] [Database] ";
    lines.push_back(prefix + sprint("upsert.entities sql=\"%\" params=id=% type=% p=%\n", DB_UPSERT_ENTITY_SQL, 4611686018427388000ll,
                                    "Cow", "(1043.5, -220.25)"));
    lines.push_back(prefix + sprint("db pipeline queued batch=% sequence=% upsert.entities id=% pending_results=%\n", 1, 1,
                                    4611686018427388000ll, 2));
    lines.push_back(prefix + "upsert.entities ok rows=1 0.004ms\n");
    lines.push_back(prefix + sprint("db pipeline result batch=% sequence=% upsert.entities id=% status=PGRES_COMMAND_OK latency_ms=0.412\n",
                                    1, 1, 4611686018427388000ll));
    std::vector<char> store(2 * 1024 * 1024);
    std::size_t at = 0;
    s64 rows = 0;
    for (auto _ : state) {
        for (const std::string& line : lines) {
            if (at + line.size() > store.size()) at = 0;
            std::memcpy(store.data() + at, line.data(), line.size());
            at += line.size();
        }
        benchmark::DoNotOptimize(store.data());
        benchmark::ClobberMemory();
        rows++;
    }
    state.SetItemsProcessed(rows * STATEMENT_LINES_PER_ROW);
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

BENCHMARK(BM_statement_lines)->Setup(open_log)->Teardown(close_log)->ArgNames({"file", "console"})->Args({DEBUG_LEVEL, DEBUG_LEVEL})->UseRealTime();
BENCHMARK(BM_statement_lines_memcpy);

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
