#pragma once

#include "definitions/types.h"

// Seconds on the monotonic clock, counted from the process's first reading, so readings start near 0
// and keep full sub-microsecond precision for the life of the process. Never goes backwards; unaffected
// by changes of the wall clock. Threads that read the clock for the first time at once agree on one
// origin.
f64 clock_seconds();
