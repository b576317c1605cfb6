#include "engine/platform/semaphore.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <pthread.h>
#include <thread>

namespace {

std::atomic<int> signals_handled{0};

void count_signal(int) { signals_handled.fetch_add(1); }

TEST(Semaphore, CountsReleasesAndAcquires) {
    Semaphore semaphore(2);
    EXPECT_TRUE(semaphore.try_acquire());
    EXPECT_TRUE(semaphore.try_acquire());
    EXPECT_FALSE(semaphore.try_acquire());
    semaphore.release(3);
    for (int i = 0; i < 3; i++) semaphore.acquire();
    EXPECT_FALSE(semaphore.try_acquire());
}

// A bounded wait takes a release that is there or that comes while it waits, and gives up without taking
// anything when none comes.
TEST(Semaphore, BoundedWaitTakesAReleaseOrGivesUp) {
    Semaphore semaphore(1);
    EXPECT_TRUE(semaphore.try_acquire_for(std::chrono::microseconds(0)));
    EXPECT_FALSE(semaphore.try_acquire_for(std::chrono::microseconds(0)));
    EXPECT_FALSE(semaphore.try_acquire_for(std::chrono::milliseconds(20)));

    std::atomic<bool> waiting{false};
    std::atomic<bool> taken{false};
    std::thread waiter([&] {
        waiting = true;
        taken = semaphore.try_acquire_for(std::chrono::seconds(60));
    });
    while (!waiting.load()) std::this_thread::yield();
    semaphore.release();
    waiter.join();
    EXPECT_TRUE(taken.load());
    EXPECT_FALSE(semaphore.try_acquire());
}

// A signal that interrupts a waiting thread must not count as a release: the waiter keeps waiting and
// takes exactly the one release that follows.
TEST(Semaphore, WaitSurvivesSignals) {
    struct sigaction action{};
    struct sigaction previous{};
    action.sa_handler = count_signal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no SA_RESTART: the wait really is interrupted
    ASSERT_EQ(0, sigaction(SIGUSR1, &action, &previous));

    Semaphore semaphore;
    std::atomic<bool> acquired{false};
    std::thread waiter([&] {
        semaphore.acquire();
        acquired = true;
    });

    signals_handled = 0;
    for (int i = 1; i <= 20 && !acquired.load(); i++) {
        pthread_kill(waiter.native_handle(), SIGUSR1);
        // A sanitizer runtime may hold a signal back that arrived while the thread was not yet waiting; it
        // is sent again until its handler has run, and the wait for it is bounded so that a signal held
        // back for good fails the test instead of hanging it.
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        auto resend = std::chrono::steady_clock::now() + std::chrono::milliseconds(50);
        while (signals_handled.load() < i && !acquired.load() && std::chrono::steady_clock::now() < deadline) {
            if (std::chrono::steady_clock::now() >= resend) {
                pthread_kill(waiter.native_handle(), SIGUSR1);
                resend += std::chrono::milliseconds(50);
            }
            std::this_thread::yield();
        }
        if (signals_handled.load() < i) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_FALSE(acquired.load());
    EXPECT_GT(signals_handled.load(), 0);

    semaphore.release();
    waiter.join();
    EXPECT_TRUE(acquired.load());
    // The waiter took the release; a waiter that had returned on a signal would have left it here.
    EXPECT_FALSE(semaphore.try_acquire());

    sigaction(SIGUSR1, &previous, nullptr);
}

}  // namespace
