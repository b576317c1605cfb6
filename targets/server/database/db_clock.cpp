/*
 * Reads the engine clock and turns its seconds into millisecond figures and text for log lines.
 */
#include "targets/server/database/db_clock.h"

#include "definitions/format.h"
#include "engine/platform/clock.h"

#include <cstdio>

f64 db_clock_seconds() { return clock_seconds(); }

f64 db_elapsed_ms(f64 start) {
    f64 now = clock_seconds();
    return start > now ? 0.0 : (now - start) * 1000.0;
}

std::string_view db_format_ms(f64 ms) {
    char text[64];
    int size = std::snprintf(text, sizeof text, "%.3f", ms);
    if (size < 0) size = 0;
    // snprintf returns the length it wanted, which can exceed the 63 characters that fit.
    if (size >= int(sizeof text)) size = int(sizeof text) - 1;
    return tprint("%", std::string_view(text, static_cast<std::size_t>(size)));
}
