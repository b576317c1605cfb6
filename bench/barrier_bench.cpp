#include "engine/threading/barrier.h"

#include <benchmark/benchmark.h>

#include <barrier>
#include <chrono>
#include <ctime>
#include <thread>
#include <vector>

namespace {

constexpr u32 PARTIES = 9;

// The project's barrier and the standard one behind the same two calls, so that both run the very same
// frame protocol.
struct Project_Barriers {
    Barrier first;
    Barrier second;
    Project_Barriers() {
        init_barrier(&first, PARTIES);
        init_barrier(&second, PARTIES);
    }
    void pass_first() { wait(&first); }
    void pass_second() { wait(&second); }
};

struct Standard_Barriers {
    std::barrier<> first{PARTIES};
    std::barrier<> second{PARTIES};
    void pass_first() { first.arrive_and_wait(); }
    void pass_second() { second.arrive_and_wait(); }
};

// One round trip of the frame protocol: the measuring thread and eight others pass two 9-party barriers.
template <class Barriers>
void BM_RoundTripNineThreads(benchmark::State& state) {
    Barriers barriers;
    // Written before the first barrier and read after it, so the barrier itself publishes it to the others.
    bool running = true;
    std::vector<std::thread> threads;
    for (u32 i = 0; i < PARTIES - 1; i += 1) {
        threads.emplace_back([&] {
            for (;;) {
                barriers.pass_first();
                const bool keep_going = running;
                barriers.pass_second();
                if (!keep_going) return;
            }
        });
    }
    for (auto _ : state) {
        barriers.pass_first();
        barriers.pass_second();
    }
    running = false;
    barriers.pass_first();
    barriers.pass_second();
    for (std::thread& thread : threads) thread.join();
}
BENCHMARK_TEMPLATE(BM_RoundTripNineThreads, Project_Barriers)->UseRealTime();
// The baseline: the project's round trip should cost at most three times this one, also with all nine
// threads pinned to four cores (taskset -c 0-3).
BENCHMARK_TEMPLATE(BM_RoundTripNineThreads, Standard_Barriers)->UseRealTime();

f64 process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9;
}

// The frames of an idle server: the measuring thread, as the main thread, spends 10 ms outside the
// barriers (the client host's wait) before each round trip, and the others do no work between theirs.
// The counter "cores" is the process's CPU time over the wall time: what the waiting costs. Target: at
// most 0.01 cores.
template <class Barriers>
void BM_IdleFrames(benchmark::State& state) {
    Barriers barriers;
    bool running = true;
    std::vector<std::thread> threads;
    for (u32 i = 0; i < PARTIES - 1; i += 1) {
        threads.emplace_back([&] {
            for (;;) {
                barriers.pass_first();
                const bool keep_going = running;
                barriers.pass_second();
                if (!keep_going) return;
            }
        });
    }
    // A few frames to learn the waits before measuring.
    for (int i = 0; i < 20; i += 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        barriers.pass_first();
        barriers.pass_second();
    }
    const f64 cpu_start = process_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        barriers.pass_first();
        barriers.pass_second();
    }
    const f64 wall = std::chrono::duration<f64>(std::chrono::steady_clock::now() - wall_start).count();
    state.counters["cores"] = (process_cpu_seconds() - cpu_start) / wall;
    running = false;
    barriers.pass_first();
    barriers.pass_second();
    for (std::thread& thread : threads) thread.join();
}
BENCHMARK_TEMPLATE(BM_IdleFrames, Project_Barriers)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_IdleFrames, Standard_Barriers)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

// The anchor of the two above: the same 10 ms waits alone, with no barrier and no other thread. A frame
// of BM_IdleFrames less one of this is what the passage of nine parties, eight of them asleep, adds to a
// frame's period; run pinned to two cores (taskset -c 0,1) it is the least any frame of a server with
// active groups spends outside its receive stage on such a machine.
void BM_IdleFramesWithoutBarriers(benchmark::State& state) {
    const f64 cpu_start = process_cpu_seconds();
    const auto wall_start = std::chrono::steady_clock::now();
    for (auto _ : state) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    const f64 wall = std::chrono::duration<f64>(std::chrono::steady_clock::now() - wall_start).count();
    state.counters["cores"] = (process_cpu_seconds() - cpu_start) / wall;
}
BENCHMARK(BM_IdleFramesWithoutBarriers)->Iterations(300)->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
