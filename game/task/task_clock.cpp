/*
 * Task time is read through a replaceable pointer, falling back to the platform clock when it is
 * null.
 */
#include "game/task/task_clock.h"

#include "engine/platform/clock.h"

namespace {

// Not owned: the value must outlive its use here.
const f64* clock_source = nullptr;

}  // namespace

f64 task_clock_now() { return clock_source ? *clock_source : clock_seconds(); }

void set_task_clock_source(const f64* source) { clock_source = source; }
