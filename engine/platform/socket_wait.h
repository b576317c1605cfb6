#pragma once

#include "definitions/types.h"

// Waits at most `seconds` (to the microsecond, not rounded to milliseconds) for something to read on either
// of two sockets, either of which may be -1 (never ready). Returns which became ready: SOCKET_WAIT_FIRST,
// SOCKET_WAIT_SECOND, both, or 0 when the time ran out, `seconds` is not above zero, or the wait failed (a
// bad descriptor, a signal), after which the caller reads what there is anyway. A socket whose peer hung
// up or that holds an error counts as ready, so that its reader finds out.
constexpr u32 SOCKET_WAIT_FIRST = 1;
constexpr u32 SOCKET_WAIT_SECOND = 2;
u32 platform_sockets_wait_readable(int first, int second, f64 seconds);
