#include "engine/threading/barrier.h"
#include "engine/threading/frame_worker_loop.h"
#include "engine/platform/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <fstream>
#include <memory>
#include <pthread.h>
#include <sched.h>
#include <string>
#include <thread>
#include <time.h>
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

std::atomic<bool> held_in_handler{false};

// Keeps the interrupted thread in the handler for 200 ms, as a loaded machine may keep a waiting party off
// its core between two glances at the barrier.
void hold_thread(int) {
    held_in_handler.store(true);
    timespec hold{0, 200'000'000};
    while (nanosleep(&hold, &hold) != 0) {
    }
}

class Holding_Signal : public ::testing::Test {
protected:
    void SetUp() override {
        struct sigaction action = {};
        action.sa_handler = hold_thread;
        sigemptyset(&action.sa_mask);
        action.sa_flags = 0;
        ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));
        held_in_handler = false;
    }
    void TearDown() override { sigaction(SIGUSR1, &previous, nullptr); }

    struct sigaction previous = {};
};

// A barrier between uses: no party counted and none asleep or on its way to sleep.
void expect_at_rest(Barrier* barrier) {
    EXPECT_EQ(0u, barrier->arrived.load());
    EXPECT_EQ(0u, barrier->sleepers.load());
}

// Makes every party of the barrier sleep at once instead of looking first, as on a machine with fewer cores
// than parties, so that each use goes through the futex wait and wake.
void never_look(Barrier* barrier) {
    barrier->look_limit_nanoseconds = 0;
    barrier->look_nanoseconds = 0;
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

// How a party that finds the barrier closed spends its look, forced whatever the cores of the machine.
struct Look_Mode {
    const char* name;
    bool yields;
};
constexpr Look_Mode LOOK_MODES[] = {{"pausing", false}, {"yielding", true}};

TEST(Barrier, NoPartyLeavesBeforeAllArriveAndReuseNeedsNoReset) {
    constexpr u32 PARTIES = 9;
    for (const Look_Mode& mode : LOOK_MODES) {
        SCOPED_TRACE(mode.name);
        Barrier barrier;
        init_barrier(&barrier, PARTIES);
        barrier.look_yields = mode.yields;
        Use_Log log(5000);
        std::vector<std::thread> threads;
        for (u32 i = 0; i < PARTIES; i += 1) threads.emplace_back([&] { log.party(&barrier, PARTIES); });
        for (std::thread& thread : threads) thread.join();
        EXPECT_EQ(0u, log.early_returns.load());
        expect_at_rest(&barrier);
    }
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

TEST(Barrier, InitialisingAgainForgetsAnUnfinishedUse) {
    Barrier barrier;
    init_barrier(&barrier, 3);
    barrier.arrived = 2;
    barrier.sleepers = 2;
    barrier.look_nanoseconds = 0;
    init_barrier(&barrier, 2);
    EXPECT_EQ(2u, barrier.parties);
    EXPECT_EQ(BARRIER_LOOK_START_NANOSECONDS, barrier.look_nanoseconds.load());
    expect_at_rest(&barrier);
    // The next use needs both new parties, not the one missing from the old use.
    std::atomic<bool> returned{false};
    std::thread first([&] {
        wait(&barrier);
        returned = true;
    });
    while (barrier.arrived.load() != 1) std::this_thread::yield();
    for (int i = 0; i < 100; i += 1) std::this_thread::yield();
    EXPECT_FALSE(returned.load());
    wait(&barrier);
    first.join();
    EXPECT_TRUE(returned.load());
    expect_at_rest(&barrier);
}

// Every party sleeps at every use, and the parties do uneven bits of work between uses, so that the last
// party's wake meets parties at every point of going to sleep: counted and not yet looking, looking, in the
// kernel. A wake-up lost at any of them leaves the others asleep for good (the runner's time-out reports it).
TEST(Barrier, SleepingPartiesAreWokenAtEveryUse) {
    constexpr u32 PARTIES = 9;
    constexpr u32 USES = 20000;
    Barrier barrier;
    init_barrier(&barrier, PARTIES);
    never_look(&barrier);
    Use_Log log(USES);
    std::atomic<u64> work{0};
    std::vector<std::thread> threads;
    for (u32 i = 0; i < PARTIES; i += 1) {
        threads.emplace_back([&, i] {
            u32 state = i * 2654435761u + 1;
            for (std::atomic<u32>& arrived : log.arrivals) {
                state = state * 1664525u + 1013904223u;
                for (u32 spin = 0; spin < (state >> 24) % 64; spin += 1) work.fetch_add(1, std::memory_order_relaxed);
                arrived.fetch_add(1);
                wait(&barrier);
                if (arrived.load() != PARTIES) log.early_returns.fetch_add(1);
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(0u, log.early_returns.load());
    EXPECT_EQ(USES, barrier.generation.load());
    expect_at_rest(&barrier);
}

// A party never spins on a core that the party it waits for needs: with fewer cores than parties a looking
// party yields its core between glances; with enough cores it pauses. Either way a fresh barrier starts
// with a look.
TEST(Barrier, YieldsBetweenGlancesOnlyWhenPartiesOutnumberCores) {
    const u32 cores = barrier_available_cores();
    ASSERT_GE(cores, 1u);
    Barrier barrier;
    init_barrier(&barrier, cores + 1);
    EXPECT_TRUE(barrier.look_yields);
    EXPECT_EQ(BARRIER_LOOK_LIMIT_NANOSECONDS, barrier.look_limit_nanoseconds);
    EXPECT_EQ(BARRIER_LOOK_START_NANOSECONDS, barrier.look_nanoseconds.load());
    init_barrier(&barrier, cores);
    EXPECT_FALSE(barrier.look_yields);
    EXPECT_EQ(BARRIER_LOOK_LIMIT_NANOSECONDS, barrier.look_limit_nanoseconds);
    EXPECT_EQ(BARRIER_LOOK_START_NANOSECONDS, barrier.look_nanoseconds.load());

    // The cores are those of the thread's affinity, not of the machine.
    std::thread pinned([] {
        cpu_set_t one;
        CPU_ZERO(&one);
        sched_getaffinity(0, sizeof(one), &one);
        int first = 0;
        while (!CPU_ISSET(first, &one)) first += 1;
        CPU_ZERO(&one);
        CPU_SET(first, &one);
        ASSERT_EQ(0, sched_setaffinity(0, sizeof(one), &one));
        EXPECT_EQ(1u, barrier_available_cores());
        Barrier two;
        init_barrier(&two, 2);
        EXPECT_TRUE(two.look_yields);
    });
    pinned.join();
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
// looking at the barrier and sleeps at once, so an idle server's waiting costs no CPU, whether its looks
// pause or yield the core.
TEST(Barrier, APartyThatWaitsWholeFramesStopsLookingBeforeItSleeps) {
    constexpr int ROUNDS = 24;
    for (const Look_Mode& mode : LOOK_MODES) {
        SCOPED_TRACE(mode.name);
        Barrier barrier;
        init_barrier(&barrier, 2);
        barrier.look_yields = mode.yields;
        EXPECT_EQ(BARRIER_LOOK_START_NANOSECONDS, barrier.look_nanoseconds.load());
        std::thread waiter([&] {
            for (int r = 0; r < ROUNDS; r += 1) wait(&barrier);
        });
        for (int r = 0; r < ROUNDS; r += 1) {
            // Only once the waiter waits: every wait then lasts the frame, and this party, always the last,
            // never waits, even when a loaded machine lets the waiter come back late.
            while (barrier.arrived.load() != 1) std::this_thread::yield();
            std::this_thread::sleep_for(std::chrono::milliseconds(3));
            wait(&barrier);
        }
        waiter.join();
        EXPECT_EQ(0u, barrier.look_nanoseconds.load());
        expect_at_rest(&barrier);
    }
}

// A wait is timed to the last party's arrival, not to when the waiter noticed it: a short wait that its
// party only notices after being kept off its core for long is still a short one and keeps the look, where
// timing it by the waiter's own clock would count it as a frame-long wait and cut the look for the next
// handover. The limit is widened to 50 ms so that the machine's own delays before the last party arrives stay
// far inside it, while the 200 ms hold lies far beyond.
TEST_F(Holding_Signal, AShortWaitNoticedLateKeepsTheLook) {
    constexpr u32 LIMIT = 50'000'000;
    for (const Look_Mode& mode : LOOK_MODES) {
        SCOPED_TRACE(mode.name);
        Barrier barrier;
        init_barrier(&barrier, 2);
        barrier.look_yields = mode.yields;
        barrier.look_limit_nanoseconds = LIMIT;
        barrier.look_nanoseconds = LIMIT;
        held_in_handler = false;
        std::thread waiter([&] { wait(&barrier); });
        while (barrier.arrived.load() != 1) std::this_thread::yield();
        ASSERT_EQ(0, pthread_kill(waiter.native_handle(), SIGUSR1));
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!held_in_handler.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::yield();
        EXPECT_TRUE(held_in_handler.load());
        // The last party: opens the use while the waiter is held.
        wait(&barrier);
        waiter.join();
        EXPECT_EQ(LIMIT, barrier.look_nanoseconds.load());
        expect_at_rest(&barrier);
    }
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

    void start_workers(bool sleep_at_once = false) {
        init_barrier(&start, WORKERS + 1);
        init_barrier(&finish, WORKERS + 1);
        if (sleep_at_once) {
            never_look(&start);
            never_look(&finish);
        }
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

// The workers only arrive at `finish` and go on to wait at `start`; the coordinator must still see every
// worker's step of the frame once it leaves `finish`, and a worker must never step twice in one frame. Every
// party sleeps at every meeting, so each frame goes through the futex wake-ups.
TEST(FrameWorkerLoop, CoordinatorSeesEveryStepWhileWorkersOnlyArriveAtFinish) {
    Frame_Workers workers;
    workers.start_workers(true);
    constexpr u64 FRAMES = 20000;
    u64 behind = 0;
    for (u64 f = 1; f <= FRAMES; f += 1) {
        workers.run_frame();
        for (u32 i = 0; i < Frame_Workers::WORKERS; i += 1) behind += workers.steps[i] != f || workers.seen_frame[i] != f;
    }
    workers.stop_workers();
    EXPECT_EQ(0u, behind);
    expect_at_rest(&workers.start);
    expect_at_rest(&workers.finish);
}

TEST(Barrier, ArrivingReturnsAtOnceAndTheWaiterStillWaitsForEveryParty) {
    Barrier barrier;
    init_barrier(&barrier, 3);
    std::atomic<bool> waiter_returned{false};
    std::thread waiter([&] {
        wait(&barrier);
        waiter_returned = true;
    });
    while (barrier.arrived.load() != 1) std::this_thread::yield();
    arrive(&barrier);  // the second of three: returns without the third
    for (int i = 0; i < 100; i += 1) std::this_thread::yield();
    EXPECT_FALSE(waiter_returned.load());
    arrive(&barrier);  // the last: opens the use for the waiter
    waiter.join();
    EXPECT_TRUE(waiter_returned.load());
    expect_at_rest(&barrier);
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
