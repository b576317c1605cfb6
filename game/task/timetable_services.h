#pragma once

// What task selection and hunger ask of the timetable and of game time.
//
// Threads: called from the chunk-group threads while they step and from the main thread. They read the
// players table, a player's timetable and the world clock, which only the main thread changes, while the
// groups are parked; so they take no hold.

#include "definitions/types.h"

struct Fobble;
struct Player;

// Whether the fobble may take queued work now: true for null, an unowned fobble, an owner not in the
// players table or one whose timetable is invalid; otherwise whether the owner's timetable says WORK at
// the world clock's current time.
bool fobble_timetable_allows_work(const Fobble* fobble);
// The same for a fobble whose owner the caller has already looked up (null: not in the players table).
bool owner_timetable_allows_work(const Player* owner);

// The game seconds a real step is worth: 0 for a step of 0 or less, else step × 60 × rate in 32-bit
// floats, the rate being the world clock's (a negative one counting as 0).
f32 authoritative_game_delta(f32 real_step);
