#include "engine/threading/barrier.h"

#include <memory>
#include <thread>

namespace {

// Takes one unit of a turnstile. The unit usually comes within microseconds (the last party is already
// on its way), so a party first yields its core, looking again after each yield, before it sleeps in the
// kernel: a sleep and its wake cost more than the whole rendezvous, and the releaser wakes sleepers one
// by one. On an idle core a yield returns at once, so the looking lasts some tens of microseconds; on a
// busy machine it hands the core to whoever needs it. Busy spinning instead was measured far slower once
// the machine has more runnable threads than cores, and fewer yields (8, 32) left the round trip up to
// twice as slow under load. The sleep itself is the semaphore's, so a unit released at any moment is
// never missed.
void pass_turnstile(Semaphore& turnstile) {
    for (int i = 0; i < 128; i += 1) {
        if (turnstile.try_acquire()) return;
        std::this_thread::yield();
    }
    turnstile.acquire();
}

}  // namespace

void init_barrier(Barrier* barrier, u32 parties) {
    barrier->parties = parties;
    barrier->arrived.store(0);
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
    else pass_turnstile(barrier->turnstile1);
}

void phase2(Barrier* barrier) {
    const bool last = barrier->arrived.fetch_sub(1, std::memory_order_acq_rel) == 1;
    if (last) barrier->turnstile2.release(barrier->parties - 1);
    else pass_turnstile(barrier->turnstile2);
}

void wait(Barrier* barrier) {
    phase1(barrier);
    phase2(barrier);
}
