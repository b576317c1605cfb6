#pragma once

// The handlers of the requests by which a client drives the server for testing. Their rows are debug
// rows: they run only while debug requests are on. Neither answers its caller directly: the caller sees
// the effect like every other client. Main thread, command stage.

#include "definitions/types.h"

// Sets the time of day (game seconds, 0 through 86400, the day kept) and the clock's rate (0 through 10;
// 0 stops it), writes the clock and sends WORLD_CLOCK_SNAPSHOT to every logged-in player. A phase or rate
// out of range or not a number is refused with its Warning and changes nothing; the phase is judged first.
void rpc_debug_set_world_clock(f64 phase, f64 rate);
