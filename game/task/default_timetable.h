#pragma once

#include "game/domain/player_timetable.h"

// The day of a new player: hours 0 to 5 SLEEP, 6 to 11 WORK, 12 EAT, 13 to 17 WORK, 18 EAT, 19 to 21
// FREE_TIME, 22 and 23 SLEEP; schema version 1.
PlayerTimetable make_default_player_timetable();
