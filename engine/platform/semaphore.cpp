#include "engine/platform/semaphore.h"

#include "definitions/logger.h"

#include <cerrno>
#include <ctime>

Semaphore::Semaphore(u32 initial_count) {
    if (sem_init(&sem_, 0, initial_count) != 0) fatal_assertion("sem_init failed: errno=%", errno);
}

Semaphore::~Semaphore() { sem_destroy(&sem_); }

void Semaphore::acquire() {
    while (sem_wait(&sem_) != 0) {
        // EINTR is the only failure of a wait on a valid semaphore: a signal, not a release.
        if (errno != EINTR) fatal_assertion("sem_wait failed: errno=%", errno);
    }
}

bool Semaphore::try_acquire() {
    while (sem_trywait(&sem_) != 0) {
        if (errno == EAGAIN) return false;
        if (errno != EINTR) fatal_assertion("sem_trywait failed: errno=%", errno);
    }
    return true;
}

bool Semaphore::try_acquire_for(std::chrono::microseconds limit) {
    timespec deadline{};
    clock_gettime(CLOCK_MONOTONIC, &deadline);
    const long long micros = limit.count() < 0 ? 0 : limit.count();
    deadline.tv_sec += static_cast<time_t>(micros / 1000000);
    deadline.tv_nsec += static_cast<long>(micros % 1000000) * 1000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    // The deadline is absolute, so a wait that a signal interrupted resumes without stretching the limit.
    while (sem_clockwait(&sem_, CLOCK_MONOTONIC, &deadline) != 0) {
        if (errno == ETIMEDOUT) return false;
        if (errno != EINTR) fatal_assertion("sem_clockwait failed: errno=%", errno);
    }
    return true;
}

void Semaphore::release(u32 count) {
    for (u32 i = 0; i < count; i++) {
        if (sem_post(&sem_) != 0) fatal_assertion("sem_post failed: errno=%", errno);
    }
}
