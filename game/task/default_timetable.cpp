/*
 * Fills the standard day hour by hour and gives it out in two ways: written into a player's record
 * at set-up, or put into a snapshot in place of a stored timetable that fails its validity test.
 */
#include "game/task/default_timetable.h"

#include "game/object/records/player.h"
#include "game/world_clock/world_clock.h"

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

PlayerTimetableSnapshot player_timetable_snapshot(const Player* player, f64 t) {
    PlayerTimetableSnapshot snapshot{};
    snapshot.game_day = world_clock_day_number(t);
    snapshot.hour = player_timetable_hour(t);
    if (!player) return snapshot;
    // The substitute goes into the snapshot only; the player's record is const here and keeps what
    // it has stored.
    snapshot.timetable = player_timetable_valid(player->timetable) ? player->timetable : make_default_player_timetable();
    snapshot.current_activity = player_timetable_activity_at(snapshot.timetable, t);
    snapshot.revision = player->timetable_revision;
    return snapshot;
}

void initialize_player_timetable(Player* player) {
    if (!player) return;
    player->timetable = make_default_player_timetable();
    // Only 0 is raised, so a revision that is already counting stays put.
    if (player->timetable_revision == 0) player->timetable_revision = 1;
}
