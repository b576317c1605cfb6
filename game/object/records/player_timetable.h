#pragma once

#include "engine/reflect/reflect.h"
#include "engine/reflect/reflect_enum.h"

enum class FOBBLE_TIMETABLE_ACTIVITY : u8 { NONE = 0, SLEEP = 1, FREE_TIME = 2, EAT = 3, WORK = 4 };
REFLECT_ENUM(FOBBLE_TIMETABLE_ACTIVITY, NONE, SLEEP, FREE_TIME, EAT, WORK);

inline constexpr int TIMETABLE_HOURS = 24;

// A player's day: slot h is what the player's fobbles do in hour h. 25 bytes with no gaps, so it travels as
// its raw bytes.
struct PlayerTimetable {
    u8 schema_version = 0;
    FOBBLE_TIMETABLE_ACTIVITY slots[TIMETABLE_HOURS] = {};
};
REFLECT(PlayerTimetable, MEMBER(schema_version), MEMBER(slots));

// SLEEP, FREE_TIME, EAT and WORK; NONE and any other value are no activity a slot may hold.
bool timetable_activity_valid(FOBBLE_TIMETABLE_ACTIVITY activity);
// Schema version exactly 1 and every one of the 24 slots a valid activity.
bool player_timetable_valid(const PlayerTimetable& timetable);

// The hour of the game day at game time t (seconds): the time wrapped into one day, then whole hours. A
// time just below 0 wraps to exactly 86400 in doubles (t = -1e-13), one past the last slot; the hour is
// therefore kept within 0 to 23.
s32 player_timetable_hour(f64 t);
// The slot of the hour of t; WORK for an invalid timetable, whose slots are not read.
FOBBLE_TIMETABLE_ACTIVITY player_timetable_activity_at(const PlayerTimetable& timetable, f64 t);
// The same for an hour already worked out (`player_timetable_hour`), for a caller that asks of many
// timetables at one time; an hour outside 0 to 23 is kept within it.
FOBBLE_TIMETABLE_ACTIVITY player_timetable_activity_in_hour(const PlayerTimetable& timetable, s32 hour);

// What a client is sent about its timetable.
struct PlayerTimetableSnapshot {
    PlayerTimetable timetable{};
    s64 game_day = 0;
    s32 hour = 0;
    FOBBLE_TIMETABLE_ACTIVITY current_activity = FOBBLE_TIMETABLE_ACTIVITY::NONE;
    u64 revision = 0;
};
REFLECT(PlayerTimetableSnapshot, MEMBER(timetable), MEMBER(game_day), MEMBER(hour), MEMBER(current_activity),
        MEMBER(revision));

// How a player's request to change its timetable ended; NONE is never sent.
enum class PLAYER_TIMETABLE_UPDATE_RESULT : u8 {
    NONE = 0,
    OK = 1,
    INVALID_TIMETABLE = 2,
    MISSING_PLAYER = 3,
    PERSISTENCE_FAILED = 4,
};
REFLECT_ENUM(PLAYER_TIMETABLE_UPDATE_RESULT, NONE, OK, INVALID_TIMETABLE, MISSING_PLAYER, PERSISTENCE_FAILED);
