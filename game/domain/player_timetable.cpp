/*
 * Finds which activity a player's timetable gives for a time, and builds the snapshot that reports
 * it. Slots are read only after the whole timetable has passed validation.
 */
#include "game/domain/player_timetable.h"

#include "game/player/player.h"
#include "game/task/default_timetable.h"
#include "game/world_clock/world_clock.h"

#include <algorithm>
#include <cmath>

bool timetable_activity_valid(FOBBLE_TIMETABLE_ACTIVITY activity) {
    using enum FOBBLE_TIMETABLE_ACTIVITY;
    // An enum variable can hold a number that names no enumerator, so the accepted values are
    // listed.
    return activity == SLEEP || activity == FREE_TIME || activity == EAT || activity == WORK;
}

bool player_timetable_valid(const PlayerTimetable& timetable) {
    if (timetable.schema_version != 1) return false;
    for (FOBBLE_TIMETABLE_ACTIVITY slot : timetable.slots)
        if (!timetable_activity_valid(slot)) return false;
    return true;
}

s32 player_timetable_hour(f64 t) {
    // A wrapped time of 27000 seconds gives 7.5, floored to hour 7; the clamp keeps the result
    // usable as a slot index.
    const s32 hour = static_cast<s32>(std::floor(world_clock_wrap_day(t) / 3600.0));
    return std::clamp(hour, 0, TIMETABLE_HOURS - 1);
}

FOBBLE_TIMETABLE_ACTIVITY player_timetable_activity_at(const PlayerTimetable& timetable, f64 t) {
    if (!player_timetable_valid(timetable)) return FOBBLE_TIMETABLE_ACTIVITY::WORK;
    return timetable.slots[player_timetable_hour(t)];
}

PlayerTimetableSnapshot player_timetable_snapshot(const Player* player, f64 t) {
    PlayerTimetableSnapshot snapshot{};
    snapshot.game_day = world_clock_day_number(t);
    snapshot.hour = player_timetable_hour(t);
    // Without a player the day and hour are still filled in, and the rest keeps its defaults.
    if (!player) return snapshot;
    // The activity below is read from the timetable chosen here, so the two agree even when the
    // player's own was replaced.
    snapshot.timetable = player_timetable_valid(player->timetable) ? player->timetable : make_default_player_timetable();
    snapshot.current_activity = player_timetable_activity_at(snapshot.timetable, t);
    snapshot.revision = player->timetable_revision;
    return snapshot;
}
