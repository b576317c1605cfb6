#pragma once

#include "definitions/types.h"

#include <atomic>

// A reusable rendezvous of a fixed number of distinct threads: `wait` returns once all parties have called
// it, and the barrier is ready for its next use at once.
//
// The parties meet on one 32-bit generation word. Each party reads the generation before it counts itself
// in; the last party to arrive sets the count back to 0, moves the generation on and, when a party sleeps,
// wakes every sleeper with one futex wake. A waiting party leaves when the generation differs from the one
// it read, and sleeps in a futex wait on exactly the value it read, which the kernel compares again under
// its own lock before it puts the thread to sleep: a generation moved on before the sleep makes the wait
// return at once, so no wake-up is ever lost. A fast party that comes straight back for the next use reads
// the new generation and waits for the one after it, so it can never slip through with the slow parties of
// the previous use, and one meeting per use is enough.
//
// The word is not `std::counting_semaphore` nor `std::atomic::wait`: the toolchain's counting semaphore was
// seen to lose a wake-up under contention (every party asleep on a count that was already 1), which freezes
// every frame. The futex calls here are the kernel's own, made on the word the parties compare.
//
// The last party makes the wake call only when the count of sleepers says a party sleeps or is about to
// (a party counts itself before its last look at the generation, the last party moves the generation on
// before it reads the count; both in one total order, so one of the two sees the other).
//
// A party that finds the barrier closed first looks at the generation for a short while (a handover between
// running threads takes microseconds, far less than a sleep and its wake-up), then sleeps. How long it
// looks is learnt per barrier from the waits seen, each timed from the party's arrival to the last party's
// (which that party stamps before it moves the generation on), not to the moment the waiter noticed: a
// barrier whose waits end within a handover keeps looking, one whose waits last a frame (the group threads
// waiting for the main thread's next frame) soon stops looking and sleeps at once, so waiting costs no CPU,
// however late a loaded machine lets a waiter see the change. Between glances a party pauses its core when
// the process has a core for every party; with fewer cores than parties it yields the core instead, since
// the party it waits for may be queued for that very core and a yield hands it over at once, where a sleep
// costs a wake-up of tens of microseconds. The look only reads the generation, so the sleep and the wake
// stay exactly as above.
struct Barrier {
    u32 parties = 0;
    // Parties of the current use that have arrived; 0 between uses.
    std::atomic<u32> arrived{0};
    // The futex word: moved on by the last party of each use.
    std::atomic<u32> generation{0};
    // Parties in (or on their way into) a futex wait; the wake call is skipped while it is 0.
    std::atomic<u32> sleepers{0};
    // How long, in nanoseconds, a party looks at the generation before it sleeps. Only a hint: any value
    // is safe, since the sleep compares the generation again in the kernel.
    std::atomic<u32> look_nanoseconds{0};
    // When the last party of the latest use arrived (monotonic clock, nanoseconds): the waiters time their
    // wait against it when they learn the look.
    std::atomic<u64> opened_at{0};
    // The longest look (BARRIER_LOOK_LIMIT_NANOSECONDS); 0 makes every party sleep at once.
    u32 look_limit_nanoseconds = 0;
    // Whether a looking party yields its core between glances instead of pausing it: set when the thread
    // that made the barrier may run on fewer cores than there are parties.
    bool look_yields = false;
};

// The longest a party looks at a closed barrier before sleeping, and where a fresh barrier starts; the same
// for pausing and yielding looks. Measured on this machine with the round-trip benchmark
// (bench/barrier_bench.cpp): with nine running parties a handover reaches the last waiter within 2-10 us,
// nine parties yielding on four cores of a quiet machine pass two uses in 14-20 us, and a sleeping
// waiter's wake-up takes 20-60 us.
inline constexpr u32 BARRIER_LOOK_LIMIT_NANOSECONDS = 40'000;
inline constexpr u32 BARRIER_LOOK_START_NANOSECONDS = 10'000;
// The shortest look worth making: a look learnt below it is dropped to none, and a look grows from none to it.
inline constexpr u32 BARRIER_LOOK_FLOOR_NANOSECONDS = 1'000;

// The cores the calling thread may run on (its affinity), at least 1.
u32 barrier_available_cores();

// Sets the number of parties, forgets any unfinished use and what the waits taught and, from the cores the
// calling thread may run on, whether a looking party pauses or yields between glances. Only while no thread
// uses the barrier.
void init_barrier(Barrier* barrier, u32 parties);

// The two halves of a use for a caller that wants them apart: `phase1` returns once all parties have
// arrived, `phase2` once all parties have left phase 1. Each is a whole meeting of its own; `wait` is one.
void phase1(Barrier* barrier);
void phase2(Barrier* barrier);

// Returns once all parties have called it; the barrier is ready for its next use at once.
void wait(Barrier* barrier);

// Counts the calling party into the current use and returns at once, without waiting for the others; the
// parties that call `wait` still return only once all have arrived. For a party that has nothing to wait
// for here: a worker whose next step is to wait at another barrier anyway. The caller must not come back
// to this barrier before the use it arrived at is over; in the frame protocol the start barrier holds it,
// which cannot open before the coordinator has left this one.
void arrive(Barrier* barrier);
