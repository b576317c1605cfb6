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
// `arrived_at` is when this party counted itself in. Between glances a party pauses its core when every
// party has a core of its own; otherwise it yields it, since the party it waits for may be queued for that
// very core.
//
// The look is learnt from how long the wait really was: from this party's arrival to the last party's, as
// the last party stamps it, not to the moment this party noticed. A yield or a preemption can keep a party
// off its core for a long while, so a glance may come late, and a woken sleeper runs only when the
// scheduler lets it; neither changes the figure, so a frame-long wait always counts as long and a handover
// as short, however either ended. A long wait (beyond the look limit) says the change comes with the next
// frame, not with a handover: the look is halved, and below its floor dropped, so an idle server's group
// threads soon sleep through the main thread's frame at once. A wait that had to sleep and still ended
// within the limit says a longer look would have caught it: the next party looks twice as long, up to the
// limit. A wait that a glance caught within the limit keeps the look as it is.
void wait_for_next_generation(Barrier* barrier, u32 seen, u64 arrived_at) {
    const u32 look = barrier->look_nanoseconds.load(std::memory_order_relaxed);
    bool slept = true;
    if (look > 0) {
        for (;;) {
            if (barrier->generation.load(std::memory_order_acquire) != seen) {
                slept = false;
                break;
            }
            if (barrier->look_yields) sched_yield();
            else for (int i = 0; i < 16; i += 1) relax_core();
            if (monotonic_nanoseconds() - arrived_at >= look) break;
        }
    }
    if (slept) {
        // Counted before the last look at the word (both sequentially consistent): either the last party's
        // read of the count sees this party, or this look sees the new generation.
        barrier->sleepers.fetch_add(1, std::memory_order_seq_cst);
        while (barrier->generation.load(std::memory_order_seq_cst) == seen) futex_wait(barrier->generation, seen);
        barrier->sleepers.fetch_sub(1, std::memory_order_relaxed);
    }
    const u32 limit = barrier->look_limit_nanoseconds;
    if (limit == 0) return;
    // The stamp of this use: the next use cannot open before this party has counted itself in again.
    const u64 opened_at = barrier->opened_at.load(std::memory_order_relaxed);
    const u64 waited = opened_at > arrived_at ? opened_at - arrived_at : 0;
    u32 next = look;
    if (waited > limit) next = look / 2 >= BARRIER_LOOK_FLOOR_NANOSECONDS ? look / 2 : 0;
    else if (slept) next = std::min<u32>(limit, std::max<u32>(look * 2, BARRIER_LOOK_FLOOR_NANOSECONDS));
    if (next != look) barrier->look_nanoseconds.store(next, std::memory_order_relaxed);
}

// One use of the barrier; a party that does not `wait_here` only counts itself in.
void meet(Barrier* barrier, bool wait_here) {
    // Read before counting in: the generation cannot move on until this party has counted itself, so the
    // value read is the one of this use. Read after, it could already be the next one, and the party would
    // wait a whole use too long.
    const u32 seen = barrier->generation.load(std::memory_order_acquire);
    const u64 arrived_at = monotonic_nanoseconds();
    if (barrier->arrived.fetch_add(1, std::memory_order_acq_rel) + 1 != barrier->parties) {
        if (wait_here) wait_for_next_generation(barrier, seen, arrived_at);
        return;
    }
    // The count is set back before the generation moves on: a party that sees the new generation and comes
    // straight back counts into the next use from 0. The stamp too is written before, so the new generation
    // publishes it to every waiter.
    barrier->arrived.store(0, std::memory_order_relaxed);
    barrier->opened_at.store(arrived_at, std::memory_order_relaxed);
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
    barrier->look_yields = barrier_available_cores() < parties;
    barrier->look_limit_nanoseconds = BARRIER_LOOK_LIMIT_NANOSECONDS;
    barrier->look_nanoseconds.store(BARRIER_LOOK_START_NANOSECONDS);
}

void phase1(Barrier* barrier) { meet(barrier, true); }

void phase2(Barrier* barrier) { meet(barrier, true); }

void wait(Barrier* barrier) { meet(barrier, true); }

void arrive(Barrier* barrier) { meet(barrier, false); }
