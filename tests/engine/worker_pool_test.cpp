// The worker pool: hand-over in turn, stealing, completed jobs held until taken, jobs handed back to be
// tried again, and a stop that finishes running jobs and leaves the unstarted ones to the owner.

#include "engine/platform/semaphore.h"
#include "engine/threading/worker_pool.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

namespace {

struct Job {
    s64 number = 0;
    std::atomic<s64> ran_on{-1};
    std::atomic<s32> tries{0};
    s32 hand_backs = 0;      // how many times the procedure hands it back before doing it
    Semaphore* gate = nullptr;  // when set, the procedure waits for it before finishing the job
    Semaphore* entered = nullptr;  // released when the procedure starts the job
};

using Pool = Worker_Pool<Job>;

std::atomic<s64> data_seen_sum{0};

WORKER_POOL_STATUS run_job(Pool& pool, s64 worker, Job* job) {
    if (job->entered) job->entered->release();
    if (job->gate) job->gate->acquire();
    data_seen_sum += reinterpret_cast<std::intptr_t>(pool.data(worker));
    if (job->tries.fetch_add(1) < job->hand_backs) return WORKER_POOL_STATUS::RETRY_LATER;
    job->ran_on = worker;
    return WORKER_POOL_STATUS::CONTINUE;
}

// Takes completed jobs until `count` have come back (the owner never waits on the pool itself).
std::vector<Job*> take_until(Pool& pool, std::size_t count) {
    std::vector<Job*> taken;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (taken.size() < count && std::chrono::steady_clock::now() < deadline) {
        std::vector<Job*> more = pool.take_completed();
        taken.insert(taken.end(), more.begin(), more.end());
        if (taken.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return taken;
}

TEST(Worker_Pool, RunsEveryJobOnceAndHoldsItUntilTaken) {
    Pool pool;
    pool.create({.worker_count = 4, .procedure = run_job, .work_stealing = true, .temporary_storage_bytes = 16384});
    for (s64 i = 0; i < 4; ++i) pool.set_data(i, reinterpret_cast<void*>(i + 1));
    EXPECT_TRUE(pool.created());
    EXPECT_FALSE(pool.started());
    data_seen_sum = 0;
    pool.start();
    std::vector<Job> jobs(40);
    for (s64 i = 0; i < 40; ++i) {
        jobs[static_cast<std::size_t>(i)].number = i;
        pool.add(&jobs[static_cast<std::size_t>(i)]);
    }
    std::vector<Job*> done = take_until(pool, 40);
    ASSERT_EQ(done.size(), 40u);
    std::sort(done.begin(), done.end());
    EXPECT_EQ(std::adjacent_find(done.begin(), done.end()), done.end()) << "a job came back twice";
    for (const Job& job : jobs) {
        EXPECT_EQ(job.tries.load(), 1);
        EXPECT_GE(job.ran_on.load(), 0);
    }
    EXPECT_GE(data_seen_sum.load(), 40) << "every run saw its worker's data slot";
    EXPECT_TRUE(pool.take_completed().empty()) << "taken jobs are gone from the lists";
    pool.stop();
    EXPECT_TRUE(pool.take_unstarted().empty());
    pool.destroy();
    EXPECT_FALSE(pool.created());
}

TEST(Worker_Pool, AnIdleWorkerStealsWhatABusyOneWasHanded) {
    Pool pool;
    pool.create({.worker_count = 2, .procedure = run_job, .work_stealing = true});
    pool.start();
    Semaphore gate, entered;
    // Round robin: the blocker goes to worker 0, the next to worker 1, the third to worker 0 again, where
    // it can only be run by worker 1 taking it.
    Job blocker;
    blocker.gate = &gate;
    blocker.entered = &entered;
    pool.add(&blocker);
    entered.acquire();
    Job second, third;
    pool.add(&second);
    pool.add(&third);
    std::vector<Job*> done = take_until(pool, 2);
    gate.release();  // before any check can end the test: a stop would wait for the blocked job forever
    ASSERT_EQ(done.size(), 2u);
    EXPECT_EQ(third.ran_on.load(), second.ran_on.load()) << "both ran on the idle worker";
    EXPECT_NE(third.ran_on.load(), -1);
    EXPECT_EQ(take_until(pool, 1).size(), 1u);
    pool.stop();
    pool.destroy();
}

TEST(Worker_Pool, AJobForABusyWorkerWakesAWorkerThatWentToSleep) {
    Pool pool;
    pool.create({.worker_count = 2, .procedure = run_job, .work_stealing = true});
    pool.start();
    Semaphore gate, entered;
    Job blocker;
    blocker.gate = &gate;
    blocker.entered = &entered;
    pool.add(&blocker);  // worker 0's turn (or stolen by worker 1): one worker is held
    entered.acquire();
    Job first;
    pool.add(&first);  // run by the free worker, which then finds nothing more and goes to sleep
    const bool first_done = take_until(pool, 1).size() == 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));  // let worker 1 reach its sleep
    Job late;
    pool.add(&late);  // worker 0's turn again: when worker 0 is the held one, only the sleeper can run it
    const std::vector<Job*> done = take_until(pool, 1);
    gate.release();
    EXPECT_TRUE(first_done);
    ASSERT_EQ(done.size(), 1u) << "the sleeping worker was never woken to take the job";
    EXPECT_EQ(done[0], &late);
    EXPECT_EQ(take_until(pool, 1).size(), 1u);
    EXPECT_NE(late.ran_on.load(), blocker.ran_on.load());
    pool.stop();
    pool.destroy();
}

TEST(Worker_Pool, AJobHandedBackIsTriedAgainUntilDone) {
    Pool pool;
    pool.create({.worker_count = 1, .procedure = run_job, .work_stealing = false});
    pool.start();
    Job stubborn;
    stubborn.hand_backs = 3;
    pool.add(&stubborn);
    std::vector<Job*> done = take_until(pool, 1);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(stubborn.tries.load(), 4);
    pool.stop();
    pool.destroy();
}

TEST(Worker_Pool, AStopFinishesTheRunningJobAndLeavesTheUnstartedToTheOwner) {
    Pool pool;
    pool.create({.worker_count = 2, .procedure = run_job, .work_stealing = false});
    pool.start();
    Semaphore gate, entered;
    Job running_a, running_b;
    running_a.gate = running_b.gate = &gate;
    running_a.entered = running_b.entered = &entered;
    pool.add(&running_a);
    pool.add(&running_b);
    entered.acquire();
    entered.acquire();
    std::vector<Job> queued(5);
    for (Job& job : queued) pool.add(&job);

    // The stop waits for both running jobs, which finish only when the gate opens.
    std::thread stopper([&] { pool.stop(); });
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gate.release(2);
    stopper.join();

    std::vector<Job*> completed = pool.take_completed();
    std::vector<Job*> unstarted = pool.take_unstarted();
    EXPECT_EQ(completed.size(), 2u);
    EXPECT_EQ(unstarted.size(), 5u);
    for (const Job& job : queued) EXPECT_EQ(job.tries.load(), 0) << "a stopped pool starts no job";
    EXPECT_TRUE(pool.take_unstarted().empty()) << "each job is handed over once";
    pool.destroy();

    // A pool that was never created or started stops without effect; a stop may be repeated.
    Pool idle;
    idle.stop();
    idle.create({.worker_count = 3, .procedure = run_job});
    idle.stop();
    idle.stop();
    idle.destroy();
}

TEST(Worker_Pool, AStopEndsABackOffEarly) {
    Pool pool;
    pool.create({.worker_count = 1, .procedure = run_job, .work_stealing = false});
    pool.start();
    Job never;
    never.hand_backs = 1000000;
    pool.add(&never);
    while (never.tries.load() < 6) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    const auto before = std::chrono::steady_clock::now();
    pool.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, std::chrono::milliseconds(500));
    std::vector<Job*> unstarted = pool.take_unstarted();
    ASSERT_EQ(unstarted.size(), 1u) << "the job handed back waits at the front of its queue";
    EXPECT_EQ(unstarted[0], &never);
    pool.destroy();
}

}  // namespace
