#pragma once

// "Now" for task selection: the monotonic clock's seconds since start-up, the time base of deferrals and
// retry slots. Tests put a clock of their own in (a value they step), so that deferrals and slots can be
// run out without waiting.
//
// Threads: read from the main thread and the group threads; the source is replaced only while the groups
// are parked.

#include "definitions/types.h"

f64 task_clock_now();

// Reads `*source` from now on; null puts the monotonic clock back.
void set_task_clock_source(const f64* source);
