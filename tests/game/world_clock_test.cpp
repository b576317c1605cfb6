// The world clock: its advance, the day arithmetic, the calendar and tint the clients draw, and the
// client-side clock between snapshots.

#include "game/world_clock/world_clock.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace {

// NaN compares unequal to everything, itself included, so if one ever got into the clock the
// EXPECT_EQ on the elapsed time below would fail instead of passing by chance.
constexpr f64 NaN = std::numeric_limits<f64>::quiet_NaN();

// The time added is dt * rate * 60, so rate 2 over half a second gives the same 60 as rate 1 over
// a whole one. A zero, negative or NaN rate or dt must add nothing: the clock neither runs back
// nor turns into NaN. Each case starts from the default 21600, which is 06:00 on day 1.
TEST(World_Clock, AdvancesSixtyGameSecondsPerRealSecondTimesTheRateOnly) {
    struct Case {
        f64 rate;
        f64 dt;
        f64 added;
    };
    const Case cases[] = {{1.0, 1.0, 60.0}, {2.0, 0.5, 60.0}, {1.0, 0.0, 0.0}, {0.0, 1.0, 0.0},
                          {1.0, -1.0, 0.0}, {-1.0, 1.0, 0.0}, {1.0, NaN, 0.0}, {NaN, 1.0, 0.0}};
    for (const Case& c : cases) {
        WorldClock clock;
        clock.rate = c.rate;
        world_clock_advance(clock, c.dt);
        EXPECT_EQ(clock.elapsed_game_seconds, 21600.0 + c.added) << "rate " << c.rate << " dt " << c.dt;
    }
    WorldClock minute;
    for (int i = 0; i < 600; ++i) world_clock_advance(minute, 0.1);
    // 0.1 has no exact binary form and 600 steps add up the rounding, so this one comparison needs
    // a tolerance while the single steps above are exact.
    EXPECT_NEAR(minute.elapsed_game_seconds, 21600.0 + 3600.0, 1e-6) << "60 real seconds are one game hour";
}

// Wrapping a negative time counts back from the end of a day, so -1 becomes 86399, but the day
// number stops at 1 and never reaches 0. Day 3 starts at 172800, hence 172800.5 wraps to 0.5.
TEST(World_Clock, WrapsIntoTheDayAndCountsDaysFromOne) {
    struct Case {
        f64 t;
        f64 wrapped;
        s64 day;
    };
    const Case cases[] = {{0.0, 0.0, 1},           {86399.0, 86399.0, 1}, {86400.0, 0.0, 2},       {-1.0, 86399.0, 1},
                          {-3600.0, 82800.0, 1},   {-86400.0, 0.0, 1},    {172800.5, 0.5, 3},      {21600.0, 21600.0, 1}};
    for (const Case& c : cases) {
        EXPECT_EQ(world_clock_wrap_day(c.t), c.wrapped) << c.t;
        EXPECT_EQ(world_clock_day_number(c.t), c.day) << c.t;
    }
}

// The result is the start of the current day plus the wrapped phase. 100000 lies in day 2, which
// starts at 86400, and phase 90000 wraps to 3600, giving 90000. The time may therefore step back,
// but stays within its day. For 200000 the day starts at 172800 and -3600 wraps to 82800.
TEST(World_Clock, SettingTheDayPhaseKeepsTheDayAndTheRate) {
    struct Case {
        f64 elapsed;
        f64 phase;
        f64 result;
    };
    const Case cases[] = {{100000.0, 90000.0, 90000.0},  // day 2, 01:00
                          {100000.0, 0.0, 86400.0},      {21600.0, 43200.0, 43200.0},
                          {-5000.0, 3600.0, 3600.0},     // a negative time lands on day 1
                          {200000.0, -3600.0, 172800.0 + 82800.0}};
    for (const Case& c : cases) {
        WorldClock clock{c.elapsed, 3.0};
        world_clock_set_day_phase(clock, c.phase);
        EXPECT_EQ(clock.elapsed_game_seconds, c.result) << c.elapsed << " " << c.phase;
        EXPECT_EQ(clock.rate, 3.0);
    }
}

// The expected dates follow from 7-day weeks, 28-day months and 12-month years of 336 days, with
// every field counted from 1. Weeks restart with the month: after 28 full days the date is month
// 2, day 1, week 1. Seconds are cut off and not rounded, so 59.9 s is still minute 0. At -1 the
// time of day reads 23:59 while the date stays on the first day.
TEST(World_Clock, ReadsAsPhaseHourMinuteAndCalendarDate) {
    struct Case {
        f64 t;
        f32 phase;
        s32 hour, minute;
        WorldCalendarDate date;
    };
    const Case cases[] = {
        {0.0, 0.0f, 0, 0, {1, 1, 1, 1, 1}},
        {21600.0, 0.25f, 6, 0, {1, 1, 1, 1, 1}},
        {86400.0, 0.0f, 0, 0, {1, 1, 2, 1, 2}},
        {86400.0 * 7 + 59.9, static_cast<f32>(59.9 / 86400.0), 0, 0, {1, 1, 8, 2, 1}},
        {86400.0 * 28 + 3600 * 23 + 60 * 59, static_cast<f32>((3600.0 * 23 + 60 * 59) / 86400.0), 23, 59, {1, 2, 1, 1, 1}},
        {86400.0 * 336, 0.0f, 0, 0, {2, 1, 1, 1, 1}},
        {-1.0, static_cast<f32>(86399.0 / 86400.0), 23, 59, {1, 1, 1, 1, 1}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(world_clock_phase(c.t), c.phase) << c.t;
        WorldClockHourMinute hm = world_clock_hour_minute(c.t);
        EXPECT_EQ(hm.hour, c.hour) << c.t;
        EXPECT_EQ(hm.minute, c.minute) << c.t;
        WorldCalendarDate d = world_clock_calendar_date(c.t);
        EXPECT_EQ(d.year, c.date.year) << c.t;
        EXPECT_EQ(d.month, c.date.month) << c.t;
        EXPECT_EQ(d.day, c.date.day) << c.t;
        EXPECT_EQ(d.week, c.date.week) << c.t;
        EXPECT_EQ(d.weekday, c.date.weekday) << c.t;
    }
}

// Compares each channel with a small tolerance, as blended tints are rounded floats; the phase is
// printed to tell which case failed.
void expect_tint(vec3 tint, vec3 expected, f32 phase) {
    EXPECT_NEAR(tint.x, expected.x, 1e-6f) << phase;
    EXPECT_NEAR(tint.y, expected.y, 1e-6f) << phase;
    EXPECT_NEAR(tint.z, expected.z, 1e-6f) << phase;
}

TEST(World_Clock, TheSkyTintBlendsByTheHour) {
    const vec3 night{0.3f, 0.36f, 0.56f}, dawn{0.82f, 0.66f, 0.56f}, day{1, 1, 1}, dusk{0.86f, 0.62f, 0.5f},
        evening{0.38f, 0.42f, 0.62f};
    struct Case {
        f32 phase;
        vec3 tint;
    };
    // A phase is a fraction of the day: 0.25 is 06:00, 0.7083333 is 17:00, 0.7916667 is 19:00 and
    // 0.875 is 21:00. For -0.75 the fraction is taken upwards from -1, which gives 0.25 and so
    // dawn. Full day is already reached at 0.4 and still holds at 17:00.
    const Case cases[] = {
        {0.0f, night},  {0.25f, dawn},  {0.5f, day},    {0.7083333f, day}, {0.7916667f, dusk}, {0.875f, evening},
        {1.0f, night},  {1.25f, dawn},  {-0.75f, dawn},  // only the fraction counts
        {0.125f, world_clock_lerp_tint(night, dawn, 0.5f)},  // halfway: smoothstep 0.5
        {0.4f, day},
    };
    for (const Case& c : cases) expect_tint(world_clock_tint(c.phase), c.tint, c.phase);

    EXPECT_EQ(world_clock_smoothstep(0.0f, 1.0f, -1.0f), 0.0f);
    EXPECT_EQ(world_clock_smoothstep(0.0f, 1.0f, 2.0f), 1.0f);
    EXPECT_EQ(world_clock_smoothstep(0.0f, 1.0f, 0.5f), 0.5f);
    // 3 * 0.25^2 - 2 * 0.25^3 = 0.1875 - 0.03125 = 0.15625; outside the two edges the result is
    // held at 0 or 1.
    EXPECT_NEAR(world_clock_smoothstep(0.0f, 1.0f, 0.25f), 0.15625f, 1e-7f);
}

TEST(World_Clock, TheClientClockRunsOnFromItsSnapshotAndNeverBackwards) {
    ClientWorldClock clock;
    EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 500.0), 21600.0) << "no snapshot yet";

    // The arguments are the elapsed game time, the rate and the client's own time of arrival. Five
    // seconds after arrival the clock reads 1000 + 5 * 60 * 2 = 1600; asked about a moment before
    // arrival it stays at 1000. This first snapshot also starts the render members.
    client_world_clock_apply_snapshot(clock, 1000.0, 2.0, 10.0);
    EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 15.0), 1600.0);
    EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 5.0), 1000.0);
    EXPECT_TRUE(clock.render_initialized);
    EXPECT_EQ(clock.render_day_seconds, 1000.0);
    EXPECT_EQ(clock.render_rate, 2.0);

    // Later snapshots leave the render members; negatives are taken as 0.
    client_world_clock_apply_snapshot(clock, -50.0, -1.0, 20.0);
    EXPECT_EQ(clock.elapsed_game_seconds, 0.0);
    EXPECT_EQ(clock.rate, 0.0);
    EXPECT_EQ(clock.render_day_seconds, 1000.0);
    EXPECT_EQ(clock.render_rate, 2.0);
    // With the rate taken as 0 the clock stands still, however long ago the snapshot came.
    EXPECT_EQ(client_world_clock_authoritative_elapsed(clock, 100.0), 0.0);

    // A fixed phase shows that time of day on the current day.
    ClientWorldClock fixed;
    // Three full days and 500 s in, the current day starts at 86400 * 3. The fixed phase replaces
    // only the time within that day; switched off, the clock runs on again from the snapshot, 500
    // + 1 * 60 = 560.
    client_world_clock_apply_snapshot(fixed, 86400.0 * 3 + 500.0, 1.0, 0.0);
    fixed.fixed_day_phase = true;
    fixed.fixed_day_seconds = 43200.0;
    EXPECT_EQ(client_world_clock_render_elapsed(fixed, 1.0), 86400.0 * 3 + 43200.0);
    fixed.fixed_day_phase = false;
    EXPECT_EQ(client_world_clock_render_elapsed(fixed, 1.0), 86400.0 * 3 + 560.0);
}

}  // namespace
