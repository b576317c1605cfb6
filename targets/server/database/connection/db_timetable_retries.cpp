/*
 * Searches the whole list before each append, so queueing an id twice leaves its first place
 * unchanged.
 */
#include "targets/server/database/connection/db_timetable_retries.h"

#include <algorithm>

std::vector<player_id> player_timetable_retry_ids;

void queue_player_timetable_persistence_retry(player_id id) {
    if (std::find(player_timetable_retry_ids.begin(), player_timetable_retry_ids.end(), id) ==
        player_timetable_retry_ids.end()) {
        player_timetable_retry_ids.push_back(id);
    }
}
