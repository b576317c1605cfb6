#pragma once

#include "definitions/types.h"

#include <string_view>

// The process's monotonic clock as the database layer reads it, and the millisecond helpers of its trace
// lines.
f64 db_clock_seconds();

// Milliseconds from `start` (a db_clock_seconds reading) to now; 0 when `start` lies in the future.
f64 db_elapsed_ms(f64 start);

// `ms` with exactly three digits after the point ("1.500"), in the frame's temporary storage.
std::string_view db_format_ms(f64 ms);
