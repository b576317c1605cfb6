#include "engine/threading/barrier.h"

#include <memory>

void init_barrier(Barrier* barrier, u32 parties) {
    barrier->parties = parties;
    barrier->arrived = 0;
    // A semaphore cannot be set back to a count; building it anew gives both turnstiles 0 units even if
    // an earlier life of the barrier ended part-way through a use.
    std::destroy_at(&barrier->turnstile1);
    std::construct_at(&barrier->turnstile1, 0);
    std::destroy_at(&barrier->turnstile2);
    std::construct_at(&barrier->turnstile2, 0);
}

void phase1(Barrier* barrier) {
    {
        std::lock_guard lock(barrier->mutex);
        barrier->arrived += 1;
        if (barrier->arrived == barrier->parties) {
            for (u32 i = 0; i < barrier->parties; i += 1) barrier->turnstile1.release();
        }
    }
    barrier->turnstile1.acquire();
}

void phase2(Barrier* barrier) {
    {
        std::lock_guard lock(barrier->mutex);
        barrier->arrived -= 1;
        if (barrier->arrived == 0) {
            for (u32 i = 0; i < barrier->parties; i += 1) barrier->turnstile2.release();
        }
    }
    barrier->turnstile2.acquire();
}

void wait(Barrier* barrier) {
    phase1(barrier);
    phase2(barrier);
}
