#include "game/object/records/player_timetable.h"

#include "game/world_clock/world_clock.h"

#include <algorithm>
#include <cmath>

bool timetable_activity_valid(FOBBLE_TIMETABLE_ACTIVITY activity) {
    using enum FOBBLE_TIMETABLE_ACTIVITY;
    return activity == SLEEP || activity == FREE_TIME || activity == EAT || activity == WORK;
}

bool player_timetable_valid(const PlayerTimetable& timetable) {
    // Asked for every fobble that seeks work, so the slots are tested without a branch each: the valid
    // activities are 1 to 4, and one less than each is below 4 as an unsigned byte.
    u8 bad = 0;
    for (FOBBLE_TIMETABLE_ACTIVITY slot : timetable.slots)
        bad |= static_cast<u8>(static_cast<u8>(static_cast<u8>(slot) - 1u) >= 4u);
    return timetable.schema_version == 1 && bad == 0;
}

s32 player_timetable_hour(f64 t) {
    const s32 hour = static_cast<s32>(std::floor(world_clock_wrap_day(t) / 3600.0));
    return std::clamp(hour, 0, TIMETABLE_HOURS - 1);
}

FOBBLE_TIMETABLE_ACTIVITY player_timetable_activity_at(const PlayerTimetable& timetable, f64 t) {
    return player_timetable_activity_in_hour(timetable, player_timetable_hour(t));
}

FOBBLE_TIMETABLE_ACTIVITY player_timetable_activity_in_hour(const PlayerTimetable& timetable, s32 hour) {
    if (!player_timetable_valid(timetable)) return FOBBLE_TIMETABLE_ACTIVITY::WORK;
    return timetable.slots[std::clamp(hour, 0, TIMETABLE_HOURS - 1)];
}
