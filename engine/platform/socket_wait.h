#pragma once

#include "definitions/types.h"

// Waits at most `seconds` (to the microsecond, not rounded to milliseconds) for datagrams to read on the
// socket `fd`. True once there is something to read; false when the time ran out, `seconds` is not above
// zero, or the wait failed (a bad descriptor, a signal), after which the caller reads what there is anyway.
bool platform_socket_wait_readable(int fd, f64 seconds);
