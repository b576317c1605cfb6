#pragma once

#include "game/object/records/player_timetable.h"

// The day of a new player: hours 0 to 5 SLEEP, 6 to 11 WORK, 12 EAT, 13 to 17 WORK, 18 EAT, 19 to 21
// FREE_TIME, 22 and 23 SLEEP; schema version 1.
PlayerTimetable make_default_player_timetable();

struct Player;

// The default timetable for a player the sequences that create players set up; `timetable_revision` 0
// becomes 1. Publishes nothing. Nothing for null.
void initialize_player_timetable(Player* player);

// The day and hour of t; with a player also its timetable (the default one when the stored one is
// invalid), that timetable's activity at t and the player's timetable revision. Without a player the rest
// stays zero.
PlayerTimetableSnapshot player_timetable_snapshot(const Player* player, f64 t);
