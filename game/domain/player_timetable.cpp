#include "game/domain/player_timetable.h"

bool timetable_activity_valid(FOBBLE_TIMETABLE_ACTIVITY activity) {
    using enum FOBBLE_TIMETABLE_ACTIVITY;
    return activity == SLEEP || activity == FREE_TIME || activity == EAT || activity == WORK;
}

bool player_timetable_valid(const PlayerTimetable& timetable) {
    if (timetable.schema_version != 1) return false;
    for (FOBBLE_TIMETABLE_ACTIVITY slot : timetable.slots)
        if (!timetable_activity_valid(slot)) return false;
    return true;
}
