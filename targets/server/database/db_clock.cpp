#include "targets/server/database/db_clock.h"

#include "definitions/format.h"

#include <chrono>
#include <cstdio>

namespace {

std::chrono::steady_clock::time_point clock_origin() {
    // A function-local static: its initialisation is guarded, so threads that read the clock for the
    // first time at once agree on one origin.
    static const std::chrono::steady_clock::time_point origin = std::chrono::steady_clock::now();
    return origin;
}

}  // namespace

f64 db_clock_seconds() {
    auto origin = clock_origin();
    return std::chrono::duration<f64>(std::chrono::steady_clock::now() - origin).count();
}

f64 db_elapsed_ms(f64 start) {
    f64 now = db_clock_seconds();
    return start > now ? 0.0 : (now - start) * 1000.0;
}

std::string_view db_format_ms(f64 ms) {
    char text[64];
    int size = std::snprintf(text, sizeof text, "%.3f", ms);
    if (size < 0) size = 0;
    if (size >= int(sizeof text)) size = int(sizeof text) - 1;
    return tprint("%", std::string_view(text, static_cast<std::size_t>(size)));
}
