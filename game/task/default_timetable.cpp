#include "game/task/default_timetable.h"

PlayerTimetable make_default_player_timetable() {
    using enum FOBBLE_TIMETABLE_ACTIVITY;
    PlayerTimetable timetable;
    timetable.schema_version = 1;
    for (int hour = 0; hour < TIMETABLE_HOURS; ++hour) {
        FOBBLE_TIMETABLE_ACTIVITY activity = SLEEP;
        if ((hour >= 6 && hour <= 11) || (hour >= 13 && hour <= 17)) activity = WORK;
        if (hour == 12 || hour == 18) activity = EAT;
        if (hour >= 19 && hour <= 21) activity = FREE_TIME;
        timetable.slots[hour] = activity;
    }
    return timetable;
}
