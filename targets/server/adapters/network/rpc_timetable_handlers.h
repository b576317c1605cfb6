#pragma once

// The handlers of the timetable requests. The query answers the caller at once with its timetable
// snapshot at the world clock's current time; the change queues the timetable exactly as it arrived (the
// host checks it, and its verdict reaches the caller as PLAYER_TIMETABLE_UPDATE_RESULT). Main thread,
// command stage.

#include "game/object/records/player_timetable.h"

void rpc_get_player_timetable();
void rpc_set_player_timetable(PlayerTimetable timetable);
