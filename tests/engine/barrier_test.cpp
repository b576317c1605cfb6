#include "engine/threading/barrier.h"
#include "engine/threading/frame_worker_loop.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <string>
#include <thread>
#include <unistd.h>
#include <vector>

namespace {

std::atomic<u64> signals_handled{0};

void count_signal(int) { signals_handled.fetch_add(1, std::memory_order_relaxed); }

// Installs a SIGUSR1 handler without SA_RESTART, so a blocking system call that the signal interrupts
// really returns EINTR instead of being restarted by the kernel.
class Interrupting_Signal : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action = {};
        action.sa_handler = count_signal;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
        signals_handled = 0;
    }
    void TearDown() override { sigaction(SIGUSR1, &previous, nullptr); }

    struct sigaction previous = {};
};

// A barrier between uses: no party counted and no unit left in either turnstile.
void expect_at_rest(Barrier* barrier) {
    EXPECT_EQ(0u, barrier->arrived.load());
    EXPECT_FALSE(barrier->turnstile1.try_acquire());
    EXPECT_FALSE(barrier->turnstile2.try_acquire());
}

// Each party records its arrival at use r before calling wait; on return it checks that all parties
// had arrived at use r. A barrier that lets a party through early, or lets a fast party take a unit of
// the previous use, shows up as a count below `parties`.
struct Use_Log {
    explicit Use_Log(u32 uses) : arrivals(uses) {}
    std::vector<std::atomic<u32>> arrivals;
    std::atomic<u64> early_returns{0};

    void party(Barrier* barrier, u32 parties) {
        for (std::atomic<u32>& arrived : arrivals) {
            arrived.fetch_add(1);
            wait(barrier);
            if (arrived.load() != parties) early_returns.fetch_add(1);
        }
    }
};

TEST(Barrier, SinglePartyPassesAtOnce) {
    Barrier barrier;
    init_barrier(&barrier, 1);
    for (int i = 0; i < 1000; i += 1) wait(&barrier);
    expect_at_rest(&barrier);
}

TEST(Barrier, NoPartyLeavesBeforeAllArriveAndReuseNeedsNoReset) {
    constexpr u32 PARTIES = 9;
    Barrier barrier;
    init_barrier(&barrier, PARTIES);
    Use_Log log(5000);
    std::vector<std::thread> threads;
    for (u32 i = 0; i < PARTIES; i += 1) threads.emplace_back([&] { log.party(&barrier, PARTIES); });
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0u, log.early_returns.load());
    expect_at_rest(&barrier);
}

TEST(Barrier, EighthPartyBlocksUntilTheNinthArrives) {
    constexpr u32 PARTIES = 9;
    Barrier barrier;
    init_barrier(&barrier, PARTIES);
    std::atomic<u32> returned{0};
    std::vector<std::thread> threads;
    for (u32 i = 0; i < PARTIES - 1; i += 1) {
        threads.emplace_back([&] {
            wait(&barrier);
            returned.fetch_add(1);
        });
    }
    // Wait until all eight are counted, then give them every chance to slip through.
    while (barrier.arrived.load() != PARTIES - 1) std::this_thread::yield();
    for (int i = 0; i < 100; i += 1) std::this_thread::yield();
    EXPECT_EQ(0u, returned.load());
    wait(&barrier);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(PARTIES - 1, returned.load());
    expect_at_rest(&barrier);
}

TEST(Barrier, InitialisingAgainEmptiesTheTurnstiles) {
    Barrier barrier;
    init_barrier(&barrier, 3);
    barrier.arrived = 2;
    barrier.turnstile1.release(2);
    barrier.turnstile2.release();
    init_barrier(&barrier, 2);
    EXPECT_EQ(2u, barrier.parties);
    expect_at_rest(&barrier);
}

// The frame protocol at full speed: nine unpinned threads pass two barriers in turn 10^5 times, as the
// main thread and the eight chunk-group threads do every frame. A lost wake-up leaves every party asleep
// for good; the test runner's time-out, not a timing assertion here, reports that.
TEST(Barrier, NineThreadsPassTwoBarriersManyTimesWithoutHanging) {
    constexpr u32 PARTIES = 9;
    constexpr u32 ROUNDS = 100000;
    Barrier first;
    Barrier second;
    init_barrier(&first, PARTIES);
    init_barrier(&second, PARTIES);
    // Each party bumps its own counter between the barriers; after the second barrier of round r every
    // counter must read r, so a party let through early shows up as a counter behind the others.
    std::vector<std::atomic<u32>> rounds(PARTIES);
    std::atomic<u64> mismatches{0};
    auto party = [&](u32 self) {
        for (u32 r = 1; r <= ROUNDS; r += 1) {
            wait(&first);
            rounds[self].store(r, std::memory_order_relaxed);
            wait(&second);
            for (const std::atomic<u32>& seen : rounds) {
                if (seen.load(std::memory_order_relaxed) < r) mismatches.fetch_add(1);
            }
        }
    };
    std::vector<std::thread> threads;
    for (u32 i = 1; i < PARTIES; i += 1) threads.emplace_back(party, i);
    party(0);
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0u, mismatches.load());
    expect_at_rest(&first);
    expect_at_rest(&second);
}

// A party whose waits last a frame (the group threads waiting for the main thread's next frame) soon stops
// looking at the turnstile and sleeps at once, so an idle server's waiting costs no CPU; the look never
// exceeds its limit whatever the waits.
TEST(Barrier, APartyThatWaitsWholeFramesStopsLookingBeforeItSleeps) {
    constexpr int ROUNDS = 24;
    Barrier barrier;
    init_barrier(&barrier, 2);
    EXPECT_EQ(BARRIER_LOOK_START_NANOSECONDS, barrier.look_nanoseconds1.load());
    std::thread waiter([&] {
        for (int r = 0; r < ROUNDS; r += 1) wait(&barrier);
    });
    for (int r = 0; r < ROUNDS; r += 1) {
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        wait(&barrier);
    }
    waiter.join();
    EXPECT_EQ(0u, barrier.look_nanoseconds1.load());
    EXPECT_LE(barrier.look_nanoseconds2.load(), BARRIER_LOOK_LIMIT_NANOSECONDS);
    expect_at_rest(&barrier);
}

// The linux thread id of the calling thread, to read its scheduler state.
pid_t current_tid() { return static_cast<pid_t>(gettid()); }

// True while the thread sleeps in the kernel (state S in /proc), as it does when blocked in a futex wait.
bool thread_is_sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

TEST_F(Interrupting_Signal, SemaphoreWaitSurvivesInterruptingSignals) {
    Semaphore semaphore{0};
    std::atomic<pid_t> tid{0};
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        tid = current_tid();
        semaphore.acquire();
        acquired = true;
    });
    while (tid.load() == 0) std::this_thread::yield();

    constexpr u64 SIGNALS = 20;
    for (u64 sent = 0; sent < SIGNALS; sent += 1) {
        while (!thread_is_sleeping(tid.load())) std::this_thread::yield();
        const u64 before = signals_handled.load();
        ASSERT_EQ(0, pthread_kill(waiter.native_handle(), SIGUSR1));
        while (signals_handled.load() == before) std::this_thread::yield();
    }
    // Let the waiter run after the last interruption before looking.
    while (!thread_is_sleeping(tid.load())) std::this_thread::yield();
    EXPECT_FALSE(acquired.load());
    EXPECT_EQ(SIGNALS, signals_handled.load());

    semaphore.release();
    waiter.join();
    EXPECT_TRUE(acquired.load());
    EXPECT_FALSE(semaphore.try_acquire());
}

TEST_F(Interrupting_Signal, NinePartiesOverManyUsesWithSignalsDelivered) {
    constexpr u32 PARTIES = 9;
    constexpr u32 USES = 100000;
    Barrier barrier;
    init_barrier(&barrier, PARTIES);
    Use_Log log(USES);

    std::vector<std::thread> threads;
    for (u32 i = 0; i < PARTIES - 1; i += 1) threads.emplace_back([&] { log.party(&barrier, PARTIES); });

    std::vector<pthread_t> targets{pthread_self()};
    for (std::thread& thread : threads) targets.push_back(thread.native_handle());
    std::atomic<bool> done{false};
    std::thread signaller([&] {
        for (std::size_t next = 0; !done.load(); next = (next + 1) % targets.size()) {
            pthread_kill(targets[next], SIGUSR1);
            std::this_thread::sleep_for(std::chrono::microseconds(50));
        }
    });

    // This thread is the ninth party, so the parties outlive the signaller.
    log.party(&barrier, PARTIES);
    done = true;
    signaller.join();
    for (std::thread& thread : threads) thread.join();

    EXPECT_EQ(0u, log.early_returns.load());
    EXPECT_GT(signals_handled.load(), 0u);
    expect_at_rest(&barrier);
}

// The coordinator's side of the frame protocol, as the world runs its chunk groups.
struct Frame_Workers {
    static constexpr u32 WORKERS = 8;
    Barrier start;
    Barrier finish;
    // Plain values: the barriers alone order the coordinator's and the workers' accesses.
    bool exit_requested[WORKERS] = {};
    u64 steps[WORKERS] = {};
    u64 frame = 0;
    u64 seen_frame[WORKERS] = {};
    std::vector<std::thread> threads;

    void start_workers() {
        init_barrier(&start, WORKERS + 1);
        init_barrier(&finish, WORKERS + 1);
        for (u32 i = 0; i < WORKERS; i += 1) {
            exit_requested[i] = false;
            steps[i] = 0;
            threads.emplace_back([this, i] {
                frame_worker_loop(
                    &start, &finish, [&] { return exit_requested[i]; },
                    [&] {
                        steps[i] += 1;
                        seen_frame[i] = frame;
                    });
            });
        }
    }

    void run_frame() {
        frame += 1;
        wait(&start);
        wait(&finish);
    }

    void stop_workers() {
        for (bool& flag : exit_requested) flag = true;
        wait(&start);
        wait(&finish);
        for (std::thread& thread : threads) thread.join();
        threads.clear();
    }
};

TEST(FrameWorkerLoop, WorkersStepOncePerFrameAndStopWithoutDeadlock) {
    Frame_Workers workers;
    // Two lives, as across a world reset: the barriers are initialised again and new workers start.
    for (int life = 0; life < 2; life += 1) {
        workers.start_workers();
        constexpr u64 FRAMES = 500;
        for (u64 f = 1; f <= FRAMES; f += 1) {
            workers.run_frame();
            for (u32 i = 0; i < Frame_Workers::WORKERS; i += 1) {
                ASSERT_EQ(f, workers.steps[i]);
                ASSERT_EQ(workers.frame, workers.seen_frame[i]);
            }
        }
        workers.stop_workers();
        for (u32 i = 0; i < Frame_Workers::WORKERS; i += 1) EXPECT_EQ(FRAMES, workers.steps[i]) << "worker " << i;
        expect_at_rest(&workers.start);
        expect_at_rest(&workers.finish);
    }
}

TEST(FrameWorkerLoop, StopRightAfterStartSkipsTheStep) {
    Frame_Workers workers;
    workers.start_workers();
    workers.stop_workers();
    for (u64 steps : workers.steps) EXPECT_EQ(0u, steps);
    expect_at_rest(&workers.start);
    expect_at_rest(&workers.finish);
}

}  // namespace
