#include "engine/threading/barrier.h"

#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>
#include <vector>

namespace {

// One round trip of the frame protocol: the measuring thread and eight others pass two 9-party barriers.
void BM_BarrierRoundTripNineThreads(benchmark::State& state) {
    constexpr u32 PARTIES = 9;
    Barrier first;
    Barrier second;
    init_barrier(&first, PARTIES);
    init_barrier(&second, PARTIES);
    // Written before `first` and read after it, so the barrier itself publishes it to the other parties.
    bool running = true;
    std::vector<std::thread> threads;
    for (u32 i = 0; i < PARTIES - 1; i += 1) {
        threads.emplace_back([&] {
            for (;;) {
                wait(&first);
                const bool keep_going = running;
                wait(&second);
                if (!keep_going) return;
            }
        });
    }
    for (auto _ : state) {
        wait(&first);
        wait(&second);
    }
    running = false;
    wait(&first);
    wait(&second);
    for (std::thread& thread : threads) thread.join();
}
BENCHMARK(BM_BarrierRoundTripNineThreads)->UseRealTime();

}  // namespace
