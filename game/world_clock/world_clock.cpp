/*
 * Keeps all time as one count of game seconds and derives the rest from it: the time of day by
 * wrapping, the date by counting whole days, and the tint by looking the day's fraction up in a
 * table of spans. The client half anchors a snapshot to the local clock and extrapolates from
 * there, so reading it changes nothing and needs no tick.
 */
#include "game/world_clock/world_clock.h"

#include <algorithm>
#include <cmath>

namespace {

// One span of the day, with bounds as fractions of it, so 0.25 is 06:00. Rows are picked by
// `upper` alone, so they must stay in ascending order and end at 1.
struct TintRow {
    f32 lower;
    f32 upper;
    vec3 from;
    vec3 to;
    bool blends;
};

constexpr vec3 NIGHT{0.3f, 0.36f, 0.56f};
constexpr vec3 DAWN{0.82f, 0.66f, 0.56f};
constexpr vec3 DAY{1.0f, 1.0f, 1.0f};
constexpr vec3 DUSK{0.86f, 0.62f, 0.5f};
constexpr vec3 EVENING{0.38f, 0.42f, 0.62f};

// Rows by the hour: 00-06, 06-08, 08-17 (constant day), 17-19, 19-21, 21-24.
constexpr TintRow TINT_ROWS[] = {
    {0.0f, 0.25f, NIGHT, DAWN, true},          {0.25f, 0.3333333f, DAWN, DAY, true},
    {0.3333333f, 0.7083333f, DAY, DAY, false}, {0.7083333f, 0.7916667f, DAY, DUSK, true},
    {0.7916667f, 0.875f, DUSK, EVENING, true}, {0.875f, 1.0f, EVENING, NIGHT, true},
};

}  // namespace

void world_clock_advance(WorldClock& clock, f64 dt) {
    // Written as positive tests so that a NaN step or rate fails them.
    if (dt > 0 && clock.rate > 0) clock.elapsed_game_seconds += dt * WORLD_CLOCK_GAME_SECONDS_PER_REAL_SECOND * clock.rate;
}

f64 world_clock_wrap_day(f64 t) {
    // Floor, not truncation, carries negative times back a day: -1 gives floor -1, hence -1 +
    // 86400 = 86399.
    f64 r = t - std::floor(t / WORLD_CLOCK_SECONDS_PER_DAY) * WORLD_CLOCK_SECONDS_PER_DAY;
    if (r < 0) r += WORLD_CLOCK_SECONDS_PER_DAY;
    return r;
}

s64 world_clock_day_number(f64 t) {
    if (t <= 0) return 1;
    return static_cast<s64>(std::floor(t / WORLD_CLOCK_SECONDS_PER_DAY)) + 1;
}

void world_clock_set_day_phase(WorldClock& clock, f64 day_seconds) {
    // Only the time of day is replaced, so the clock may step backwards: at 100000 (day 2) a phase
    // of 3600 gives 86400 + 3600 = 90000.
    const f64 day_start = std::floor(std::max(clock.elapsed_game_seconds, 0.0) / WORLD_CLOCK_SECONDS_PER_DAY) * WORLD_CLOCK_SECONDS_PER_DAY;
    clock.elapsed_game_seconds = day_start + world_clock_wrap_day(day_seconds);
}

// The last instants of a day can round up to 1.0 in f32; world_clock_tint takes the fraction, so
// they read as 0.
f32 world_clock_phase(f64 t) { return static_cast<f32>(world_clock_wrap_day(t) / WORLD_CLOCK_SECONDS_PER_DAY); }

WorldClockHourMinute world_clock_hour_minute(f64 t) {
    const s64 minutes = static_cast<s64>(std::floor(world_clock_wrap_day(t) / 60.0));
    return {static_cast<s32>(minutes / 60), static_cast<s32>(minutes % 60)};
}

WorldCalendarDate world_clock_calendar_date(f64 t) {
    // Zero-based for the divisions, with 1 added back to each field. Day 400 gives b = 399 and d =
    // 63: year 2, month 3, day 8, week 2, weekday 1.
    const s64 b = world_clock_day_number(t) - 1;
    const s64 d = b % WORLD_CLOCK_DAYS_PER_YEAR;
    WorldCalendarDate date;
    date.year = b / WORLD_CLOCK_DAYS_PER_YEAR + 1;
    date.month = static_cast<s32>(d / WORLD_CLOCK_DAYS_PER_MONTH + 1);
    date.day = static_cast<s32>(d % WORLD_CLOCK_DAYS_PER_MONTH + 1);
    date.week = static_cast<s32>((d % WORLD_CLOCK_DAYS_PER_MONTH) / WORLD_CLOCK_DAYS_PER_WEEK + 1);
    date.weekday = static_cast<s32>(b % WORLD_CLOCK_DAYS_PER_WEEK + 1);
    return date;
}

f32 world_clock_smoothstep(f32 e0, f32 e1, f32 x) {
    // The edges must differ, as their difference is the divisor.
    const f32 s = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
    return s * s * (3.0f - 2.0f * s);
}

vec3 world_clock_lerp_tint(vec3 a, vec3 b, f32 t) { return a + (b - a) * t; }

vec3 world_clock_tint(f32 phase) {
    const f32 p = phase - std::floor(phase);
    for (const TintRow& row : TINT_ROWS) {
        // The first row ending after p wins. Phase 0.75 (18:00) lands in the 17-19 row at its
        // midpoint, halfway from DAY to DUSK.
        if (!(row.upper > p)) continue;
        if (!row.blends) return DAY;
        return world_clock_lerp_tint(row.from, row.to, world_clock_smoothstep(row.lower, row.upper, p));
    }
    // Only a NaN phase passes every row.
    return NIGHT;
}

void client_world_clock_apply_snapshot(ClientWorldClock& clock, f64 elapsed, f64 rate, f64 local_seconds) {
    clock.elapsed_game_seconds = std::max(elapsed, 0.0);
    clock.rate = std::max(rate, 0.0);
    clock.snapshot_local_seconds = local_seconds;
    clock.has_snapshot = true;
    // The render fields are seeded once; later snapshots move the authoritative time and leave
    // them alone.
    if (!clock.render_initialized) {
        clock.render_day_seconds = world_clock_wrap_day(elapsed);
        clock.render_rate = std::max(rate, 0.0);
        clock.render_initialized = true;
    }
}

f64 client_world_clock_authoritative_elapsed(const ClientWorldClock& clock, f64 local_seconds) {
    if (!clock.has_snapshot) return clock.elapsed_game_seconds;
    // With a snapshot of 1000 at rate 1, a local clock 2 seconds further on gives 1000 + 2 × 60 =
    // 1120.
    return clock.elapsed_game_seconds +
           std::max(local_seconds - clock.snapshot_local_seconds, 0.0) * WORLD_CLOCK_GAME_SECONDS_PER_REAL_SECOND * clock.rate;
}

f64 client_world_clock_render_elapsed(const ClientWorldClock& clock, f64 local_seconds) {
    const f64 a = client_world_clock_authoritative_elapsed(clock, local_seconds);
    if (!clock.fixed_day_phase) return a;
    return std::floor(std::max(a, 0.0) / WORLD_CLOCK_SECONDS_PER_DAY) * WORLD_CLOCK_SECONDS_PER_DAY + world_clock_wrap_day(clock.fixed_day_seconds);
}
