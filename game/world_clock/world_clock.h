#pragma once

// The world's clock in game seconds (86400 per game day, 60 per real second at rate 1) with its arithmetic,
// and the presentation the game's clients draw from it: the time of day, the calendar (7-day weeks, 28-day
// months, 336-day years, all counted from 1), the sky tint of the hour, and a client-side clock that runs
// on between the server's snapshots. The server uses only the arithmetic.
//
// Threads: the server's clock is written on the main thread only (the begin stage, the debug request);
// the chunk-group threads read it while the main thread waits at the frame barrier. The rest is pure.

#include "definitions/types.h"
#include "engine/math/vec3.h"

inline constexpr f64 WORLD_CLOCK_SECONDS_PER_DAY = 86400.0;
inline constexpr f64 WORLD_CLOCK_GAME_SECONDS_PER_REAL_SECOND = 60.0;
inline constexpr f64 WORLD_CLOCK_INITIAL_SECONDS = 21600.0;  // 06:00 of day 1
inline constexpr s64 WORLD_CLOCK_DAYS_PER_WEEK = 7;
inline constexpr s64 WORLD_CLOCK_DAYS_PER_MONTH = 28;
inline constexpr s64 WORLD_CLOCK_DAYS_PER_YEAR = 336;

// Only `elapsed_game_seconds` is stored; the rate is 1.0 after every start.
struct WorldClock {
    f64 elapsed_game_seconds = WORLD_CLOCK_INITIAL_SECONDS;
    f64 rate = 1.0;
};

struct WorldCalendarDate {
    s64 year = 1;
    s32 month = 1;
    s32 day = 1;
    s32 week = 1;
    s32 weekday = 1;
};

// A client's clock between two snapshots of the server's. Elapsed time and rates are never negative.
struct ClientWorldClock {
    f64 elapsed_game_seconds = WORLD_CLOCK_INITIAL_SECONDS;
    f64 rate = 1.0;
    f64 snapshot_local_seconds = 0.0;  // the client's own clock when the last snapshot was applied
    bool has_snapshot = false;
    bool fixed_day_phase = false;  // the rendered time shows `fixed_day_seconds` of the current day
    f64 fixed_day_seconds = WORLD_CLOCK_INITIAL_SECONDS;
    bool render_initialized = false;  // the two members below come from the first snapshot
    f64 render_day_seconds = WORLD_CLOCK_INITIAL_SECONDS;
    f64 render_rate = 1.0;
};

// Adds dt * 60 * rate when dt > 0 and the rate > 0; a zero, negative or NaN step or rate changes nothing.
void world_clock_advance(WorldClock& clock, f64 dt);
// The time of day in [0, 86400); a negative time wraps into the previous day (-1 is 86399).
f64 world_clock_wrap_day(f64 t);
// 1 for t <= 0, else floor(t / 86400) + 1.
s64 world_clock_day_number(f64 t);
// The time of day becomes the (wrapped) phase on the current day; a negative elapsed time counts as day 1.
// The rate stays.
void world_clock_set_day_phase(WorldClock& clock, f64 day_seconds);
// The fraction of the day, in f32.
f32 world_clock_phase(f64 t);

struct WorldClockHourMinute {
    s32 hour = 0;
    s32 minute = 0;
};
WorldClockHourMinute world_clock_hour_minute(f64 t);
WorldCalendarDate world_clock_calendar_date(f64 t);

// s * s * (3 - 2 * s), s the position of x between the edges clamped to [0, 1]; all in f32.
f32 world_clock_smoothstep(f32 e0, f32 e1, f32 x);
vec3 world_clock_lerp_tint(vec3 a, vec3 b, f32 t);
// The sky tint of a phase (its fraction part): night, dawn, day, dusk and evening blended by hour.
vec3 world_clock_tint(f32 phase);

void client_world_clock_apply_snapshot(ClientWorldClock& clock, f64 elapsed, f64 rate, f64 local_seconds);
// The snapshot's time run on at its rate; a local clock that runs backwards never goes behind the snapshot.
f64 client_world_clock_authoritative_elapsed(const ClientWorldClock& clock, f64 local_seconds);
// As above, or the fixed time of day on the current day when the phase is fixed.
f64 client_world_clock_render_elapsed(const ClientWorldClock& clock, f64 local_seconds);
