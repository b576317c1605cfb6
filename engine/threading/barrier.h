#pragma once

#include "definitions/types.h"

#include <mutex>
#include <semaphore>

// Largest number of units a turnstile can hold.
constexpr s32 BARRIER_SEMAPHORE_MAX = 0x7FFFFFFF;

// libstdc++ builds its counting semaphore on a futex wait that re-checks and waits again when a signal
// interrupts it (EINTR), so a party never leaves a turnstile without a unit; a test pins this by
// delivering signals to parties blocked in the barrier.
using Barrier_Semaphore = std::counting_semaphore<BARRIER_SEMAPHORE_MAX>;

// A reusable rendezvous of a fixed number of distinct threads. Phase 1 lets no party through until all
// have arrived; phase 2 lets no party through until all have left phase 1, so a fast party that comes
// straight back for the next use cannot take a unit meant for a slow party of the previous one.
struct Barrier {
    u32 parties = 0;
    u32 arrived = 0;
    std::mutex mutex;
    Barrier_Semaphore turnstile1{0};
    Barrier_Semaphore turnstile2{0};
};

// Sets the number of parties and empties both turnstiles. Only while no thread uses the barrier.
void init_barrier(Barrier* barrier, u32 parties);

void phase1(Barrier* barrier);
void phase2(Barrier* barrier);

// Returns once all parties have called it; the barrier is ready for its next use at once.
void wait(Barrier* barrier);
