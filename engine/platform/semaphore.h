#pragma once

#include "definitions/types.h"

#include <chrono>
#include <semaphore.h>

// A counting semaphore whose waits survive signals: a signal delivered to a waiting thread (Ctrl+C
// handled on that thread, a profiler's timer) interrupts the underlying wait, and the wait simply
// resumes, so `acquire` returns only after a real release.
class Semaphore {
public:
    explicit Semaphore(u32 initial_count = 0);
    ~Semaphore();
    Semaphore(const Semaphore&) = delete;
    Semaphore& operator=(const Semaphore&) = delete;

    // Waits without a time limit until the count is above 0, then takes one.
    void acquire();
    // Takes one when the count is above 0; never waits.
    bool try_acquire();
    // Waits at most `limit` (on the monotonic clock) for the count to be above 0; true when one was taken.
    bool try_acquire_for(std::chrono::microseconds limit);
    // Adds `count`, waking up to that many waiters.
    void release(u32 count = 1);

private:
    sem_t sem_;
};
