#pragma once

#include "definitions/types.h"
#include "engine/platform/semaphore.h"

#include <atomic>

// A reusable rendezvous of a fixed number of distinct threads. Phase 1 lets no party through until all
// have arrived; phase 2 lets no party through until all have left phase 1, so a fast party that comes
// straight back for the next use cannot take a unit meant for a slow party of the previous one.
//
// The turnstiles are the project's POSIX `Semaphore`, not `std::counting_semaphore`: the toolchain's
// counting semaphore was seen to lose a wake-up under contention (every party asleep, one of them in a
// futex wait on a count that was already 1), which freezes every frame. A POSIX semaphore's wait
// re-checks its count in the kernel's futex wait, and the project's wrapper resumes after EINTR, so a
// party never leaves a turnstile without a unit and never sleeps on a unit that is there.
//
// A party that finds its turnstile closed first looks at it for a short while (a handover between
// running threads takes microseconds, far less than a sleep and its wake-up), then sleeps on the
// semaphore. How long it looks is learnt per turnstile from the waits it has seen: a turnstile whose
// waits end within a handover keeps looking, one whose waits last a frame (the group threads waiting
// for the main thread's next frame) soon stops looking and sleeps at once, so waiting costs no CPU.
struct Barrier {
    u32 parties = 0;
    // Parties in the current use that have arrived and not yet left phase 2; 0 between uses. One atomic
    // read-modify-write per phase takes the place of a mutex around the count: the count is all the
    // mutex would guard, and the last party is the one whose change reaches the end of the count.
    std::atomic<u32> arrived{0};
    Semaphore turnstile1{0};
    Semaphore turnstile2{0};
    // How long, in nanoseconds, a party looks at each turnstile before it sleeps. Only a hint: any value
    // is safe, since the sleep is the semaphore's and a unit released at any moment is never missed.
    std::atomic<u32> look_nanoseconds1{0};
    std::atomic<u32> look_nanoseconds2{0};
};

// The longest a party looks at a closed turnstile before sleeping, and where a fresh barrier starts.
// Measured on this machine with the round-trip benchmark (bench/barrier_bench.cpp): with nine running
// parties a handover reaches the last waiter within 2-10 us; a sleeping waiter's wake-up takes 20-60 us.
inline constexpr u32 BARRIER_LOOK_LIMIT_NANOSECONDS = 40'000;
inline constexpr u32 BARRIER_LOOK_START_NANOSECONDS = 10'000;

// Sets the number of parties and empties both turnstiles. Only while no thread uses the barrier.
void init_barrier(Barrier* barrier, u32 parties);

void phase1(Barrier* barrier);
void phase2(Barrier* barrier);

// Returns once all parties have called it; the barrier is ready for its next use at once.
void wait(Barrier* barrier);
