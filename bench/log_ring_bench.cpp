// Lines per second through the log ring from 1, 4 and 9 threads that log at once: the ring alone with
// a consumer that only frees lines, and the whole path from the log call to the log file.

#include "definitions/logger.h"
#include "engine/log_file.h"
#include "engine/log_ring.h"
#include "engine/paths.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

namespace {

std::unique_ptr<Log_Ring_Transport> bench_transport;
std::thread bench_consumer;

void drain_until_stopped() {
    Log_Ring_Transport& transport = *bench_transport;
    for (;;) {
        transport.wake.acquire();
        Log_Entry entry;
        while (log_ring_try_dequeue(transport, entry)) log_free_line(entry.line);
        std::lock_guard lock(transport.ring.mutex);
        if (transport.stop_requested && transport.ring.entry_count == 0) return;
    }
}

void start_consumer(const benchmark::State&) {
    bench_transport = std::make_unique<Log_Ring_Transport>();
    log_ring_transport_init(*bench_transport);
    bench_transport->accepting = true;
    bench_consumer = std::thread(drain_until_stopped);
}

void stop_consumer(const benchmark::State&) {
    {
        std::lock_guard lock(bench_transport->ring.mutex);
        bench_transport->accepting = false;
        bench_transport->stop_requested = true;
        bench_transport->wake.release();
    }
    bench_consumer.join();
    bench_transport.reset();
}

// Producers copy and offer lines the way the asynchronous sink does; "items" counts the lines the
// ring took, "dropped" the ones it refused because the consumer fell behind.
void BM_log_ring_enqueue(benchmark::State& state) {
    const std::string line = "[Info] [Network] a line of about the usual length, thread " +
                             std::to_string(state.thread_index()) + "\n";
    s64 taken = 0;
    s64 dropped = 0;
    for (auto _ : state) {
        Log_Entry entry;
        entry.line = log_copy_line(line);
        entry.destination_flags = LOG_TO_FILE;
        entry.canary = LOG_ENTRY_CANARY;
        if (log_ring_try_enqueue(*bench_transport, entry) == Log_Ring_Enqueue_Result::ENQUEUED) {
            taken++;
        } else {
            log_free_line(entry.line);
            dropped++;
        }
    }
    state.SetItemsProcessed(taken);
    state.counters["dropped"] = benchmark::Counter(double(dropped));
}
BENCHMARK(BM_log_ring_enqueue)->Setup(start_consumer)->Teardown(stop_consumer)->Threads(1)->Threads(4)->Threads(9)->UseRealTime();

std::filesystem::path bench_root;

void open_log(const benchmark::State&) {
    install_project_logger();
    char pattern[] = "/tmp/fobbles-log-bench-XXXXXX";
    bench_root = mkdtemp(pattern);
    game_root = (bench_root / "game").string();
    game_root_located = true;
    log_file_open("bench");
}

void close_log(const benchmark::State&) {
    log_file_close(false);
    std::filesystem::remove_all(bench_root);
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

// The whole path of an ordinary line: the log call formats it, the sink queues it, the worker writes
// it to the file. Lines that find the ring full are dropped, as in the server: "items" counts log
// calls, "written" the lines that reached the file.
void BM_log_line_to_file(benchmark::State& state) {
    set_context_project_logger(context());
    int thread = state.thread_index();
    s64 i = 0;
    for (auto _ : state) {
        log(LOG_TO_FILE_ONLY, LOG_TOPIC_NETWORK, "benchmark line % from thread %", i++, thread);
        context().temporary_storage.reset();
    }
    state.SetItemsProcessed(i);
    // Every thread has left its loop here; closing lets the worker write what is still queued.
    if (thread == 0) {
        log_file_close(false);
        state.counters["written"] = benchmark::Counter(double(lines_in_log_files("benchmark line")), benchmark::Counter::kIsRate);
    }
}
BENCHMARK(BM_log_line_to_file)->Setup(open_log)->Teardown(close_log)->Threads(1)->Threads(4)->Threads(9)->UseRealTime();

// Standard output during the next benchmark: /dev/null (argument 0) or a pipe that nobody reads (1).
int saved_stdout = -1;
int unread_pipe[2] = {-1, -1};

void open_log_with_console(const benchmark::State& state) {
    saved_stdout = dup(STDOUT_FILENO);
    if (state.range(0) == 0) {
        int null_fd = ::open("/dev/null", O_WRONLY);
        dup2(null_fd, STDOUT_FILENO);
        ::close(null_fd);
    } else {
        if (pipe(unread_pipe) != 0) std::abort();
        dup2(unread_pipe[1], STDOUT_FILENO);
    }
    open_log(state);
}

void close_log_with_console(const benchmark::State& state) {
    close_log(state);
    dup2(saved_stdout, STDOUT_FILENO);
    ::close(saved_stdout);
    for (int& fd : unread_pipe) {
        if (fd >= 0) ::close(fd);
        fd = -1;
    }
}

// Lines for the console and the file, from one thread, with the console on /dev/null or on a pipe that
// is never read: "written" (lines per second into the file) should be the same for both, since the
// worker writes the file first and never waits for a console that has stopped reading.
void BM_log_line_to_file_and_console(benchmark::State& state) {
    set_context_project_logger(context());
    s64 i = 0;
    for (auto _ : state) {
        log("benchmark line %", i++);
        context().temporary_storage.reset();
    }
    state.SetItemsProcessed(i);
    log_file_close(false);
    state.counters["written"] = benchmark::Counter(double(lines_in_log_files("benchmark line")), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_log_line_to_file_and_console)
    ->Setup(open_log_with_console)
    ->Teardown(close_log_with_console)
    ->ArgName("unread_console")
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime();

}  // namespace
