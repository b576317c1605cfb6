#include "engine/threading/barrier.h"

#include <algorithm>
#include <memory>
#include <time.h>

namespace {

u64 monotonic_nanoseconds() {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<u64>(now.tv_sec) * 1'000'000'000ull + static_cast<u64>(now.tv_nsec);
}

void relax_core() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// Takes one unit of a turnstile: looks for it for at most the turnstile's learnt time, then sleeps on the
// semaphore. A wait that ended within the look limit says a longer look would have caught the unit, so
// the next party looks twice as long (up to the limit); a longer wait says the unit comes with the next
// frame, not with a handover, so the look is halved towards none. An idle server's group threads thus
// sleep through the main thread's frame at once, while the handovers inside a frame stay on the cores.
void pass_turnstile(Semaphore& turnstile, std::atomic<u32>& look_nanoseconds) {
    const u32 look = look_nanoseconds.load(std::memory_order_relaxed);
    const u64 start = monotonic_nanoseconds();
    if (look > 0) {
        for (;;) {
            if (turnstile.try_acquire()) return;
            for (int i = 0; i < 16; i += 1) relax_core();
            if (monotonic_nanoseconds() - start >= look) break;
        }
    }
    turnstile.acquire();
    const u64 waited = monotonic_nanoseconds() - start;
    const u32 next = waited <= BARRIER_LOOK_LIMIT_NANOSECONDS
                             ? std::min<u32>(BARRIER_LOOK_LIMIT_NANOSECONDS, std::max<u32>(look * 2, 1'000))
                             : look / 2;
    if (next != look) look_nanoseconds.store(next, std::memory_order_relaxed);
}

}  // namespace

void init_barrier(Barrier* barrier, u32 parties) {
    barrier->parties = parties;
    barrier->arrived.store(0);
    barrier->look_nanoseconds1.store(BARRIER_LOOK_START_NANOSECONDS);
    barrier->look_nanoseconds2.store(BARRIER_LOOK_START_NANOSECONDS);
    // A semaphore cannot be set back to a count; building it anew gives both turnstiles 0 units even if
    // an earlier life of the barrier ended part-way through a use.
    std::destroy_at(&barrier->turnstile1);
    std::construct_at(&barrier->turnstile1, 0);
    std::destroy_at(&barrier->turnstile2);
    std::construct_at(&barrier->turnstile2, 0);
}

void phase1(Barrier* barrier) {
    const bool last = barrier->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 == barrier->parties;
    // The last party opens the turnstile for the others, all with one release, and goes straight
    // through itself: a unit it would only take back at once costs a semaphore operation for nothing.
    // No party can reach this turnstile's next use before every unit of this one is taken (phase 2 opens
    // only when all have left phase 1), so no unit can leak into the next use.
    if (last) barrier->turnstile1.release(barrier->parties - 1);
    else pass_turnstile(barrier->turnstile1, barrier->look_nanoseconds1);
}

void phase2(Barrier* barrier) {
    const bool last = barrier->arrived.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (last) barrier->turnstile2.release(barrier->parties - 1);
    else pass_turnstile(barrier->turnstile2, barrier->look_nanoseconds2);
}

void wait(Barrier* barrier) {
    phase1(barrier);
    phase2(barrier);
}
