#include "engine/platform/clock.h"

#include <time.h>

namespace {

s64 monotonic_nanoseconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return s64(now.tv_sec) * 1000000000 + now.tv_nsec;
}

}  // namespace

f64 clock_seconds() {
    // A function-local static is initialised exactly once even when several threads arrive together.
    static const s64 origin = monotonic_nanoseconds();
    // Subtracting in integers first keeps the nanoseconds exact however long the process runs.
    return f64(monotonic_nanoseconds() - origin) / 1e9;
}
