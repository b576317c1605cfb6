#include "engine/threading/barrier.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <time.h>

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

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

// The word's address as the kernel sees it; std::atomic<u32> is a plain lock-free 32-bit word.
u32* futex_word(std::atomic<u32>& word) {
    static_assert(sizeof(std::atomic<u32>) == sizeof(u32) && std::atomic<u32>::is_always_lock_free);
    return reinterpret_cast<u32*>(&word);
}

// Sleeps while the word holds `seen`. The kernel compares the word with `seen` under its own lock before
// sleeping, so a change made before the sleep returns at once (EAGAIN); a signal or a spurious wake-up
// returns too, and the caller looks at the word again.
void futex_wait(std::atomic<u32>& word, u32 seen) {
    syscall(SYS_futex, futex_word(word), FUTEX_WAIT_PRIVATE, seen, nullptr, nullptr, 0);
}

void futex_wake_all(std::atomic<u32>& word) {
    syscall(SYS_futex, futex_word(word), FUTEX_WAKE_PRIVATE, INT_MAX, nullptr, nullptr, 0);
}

// Waits until the generation differs from `seen`: looks for at most the barrier's learnt time, then sleeps.
// A wait that ended within the look limit says a longer look would have caught the change, so the next
// party looks twice as long (up to the limit); a longer wait says the change comes with the next frame,
// not with a handover, so the look is halved towards none. An idle server's group threads thus sleep
// through the main thread's frame at once, while the handovers inside a frame stay on the cores.
void wait_for_next_generation(Barrier* barrier, u32 seen) {
    const u32 look = barrier->look_nanoseconds.load(std::memory_order_relaxed);
    const u64 start = monotonic_nanoseconds();
    if (look > 0) {
        for (;;) {
            if (barrier->generation.load(std::memory_order_acquire) != seen) return;
            for (int i = 0; i < 16; i += 1) relax_core();
            if (monotonic_nanoseconds() - start >= look) break;
        }
    }
    // Counted before the last look at the word (both sequentially consistent): either the last party's
    // read of the count sees this party, or this look sees the new generation.
    barrier->sleepers.fetch_add(1, std::memory_order_seq_cst);
    while (barrier->generation.load(std::memory_order_seq_cst) == seen) futex_wait(barrier->generation, seen);
    barrier->sleepers.fetch_sub(1, std::memory_order_relaxed);
    if (barrier->look_limit_nanoseconds == 0) return;
    const u64 waited = monotonic_nanoseconds() - start;
    const u32 next = waited <= barrier->look_limit_nanoseconds
                             ? std::min<u32>(barrier->look_limit_nanoseconds, std::max<u32>(look * 2, 1'000))
                             : look / 2;
    if (next != look) barrier->look_nanoseconds.store(next, std::memory_order_relaxed);
}

// One use of the barrier; a party that does not `wait_here` only counts itself in.
void meet(Barrier* barrier, bool wait_here) {
    // Read before counting in: the generation cannot move on until this party has counted itself, so the
    // value read is the one of this use. Read after, it could already be the next one, and the party would
    // wait a whole use too long.
    const u32 seen = barrier->generation.load(std::memory_order_acquire);
    if (barrier->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 != barrier->parties) {
        if (wait_here) wait_for_next_generation(barrier, seen);
        return;
    }
    // The count is set back before the generation moves on: a party that sees the new generation and comes
    // straight back counts into the next use from 0.
    barrier->arrived.store(0, std::memory_order_relaxed);
    barrier->generation.store(seen + 1, std::memory_order_seq_cst);
    if (barrier->sleepers.load(std::memory_order_seq_cst) != 0) futex_wake_all(barrier->generation);
}

}  // namespace

u32 barrier_available_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) != 0) return 1;
    return std::max(1, CPU_COUNT(&set));
}

void init_barrier(Barrier* barrier, u32 parties) {
    barrier->parties = parties;
    barrier->arrived.store(0);
    barrier->sleepers.store(0);
    barrier->look_limit_nanoseconds = barrier_available_cores() >= parties ? BARRIER_LOOK_LIMIT_NANOSECONDS : 0;
    barrier->look_nanoseconds.store(std::min(BARRIER_LOOK_START_NANOSECONDS, barrier->look_limit_nanoseconds));
}

void phase1(Barrier* barrier) { meet(barrier, true); }

void phase2(Barrier* barrier) { meet(barrier, true); }

void wait(Barrier* barrier) { meet(barrier, true); }

void arrive(Barrier* barrier) { meet(barrier, false); }
