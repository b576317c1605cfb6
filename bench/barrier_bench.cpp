#include "engine/threading/barrier.h"

#include <benchmark/benchmark.h>

#include <barrier>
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
// The baseline: the project's barrier should cost at most twice this round trip.
BENCHMARK_TEMPLATE(BM_RoundTripNineThreads, Standard_Barriers)->UseRealTime();

}  // namespace
