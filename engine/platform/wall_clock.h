#pragma once

// The wall-clock time value: a signed 128-bit count of femtoseconds since 1969-07-20 20:17:39 UTC, read
// from the system's precise wall clock. Orders and fills carry it; the database stores instants as
// microseconds since 2000-01-01 00:00:00 UTC, which convert to it exactly.

#include "engine/math/s128.h"

S128 wall_clock_now();

// The instant that many microseconds after 2000-01-01 00:00:00 UTC (before it when negative).
S128 wall_clock_from_postgres_microseconds(s64 microseconds);

// Femtoseconds between the two epochs' own counts, as a plain 128-bit value, for arithmetic and tests.
__int128 wall_clock_femtoseconds(S128 time);
S128 wall_clock_from_femtoseconds(__int128 femtoseconds);
