/*
 * Writes a player's timetable to the main database and retries refused writes through the same
 * function, whose result decides whether a player still found stays listed.
 */
#include "targets/server/adapters/world/player_timetable_port.h"

#include "game/player/authoritative_players.h"
#include "targets/server/database/rows/db_accounts.h"
#include "targets/server/database/connection/postgres_backend.h"

bool player_timetable_persist_authoritative(Player* player) {
    if (!player || !player_timetable_valid(player->timetable)) return false;
    // Counts as success, so a retry pass without a connection drops the player instead of keeping
    // the entry.
    if (!main_db_backend.conn) return true;
    DbResult written = db_update_player_timetable(main_db_backend, player->id, player->timetable);
    if (!written.ok) queue_player_timetable_persistence_retry(player->id);
    return written.ok;
}

void flush_player_timetable_persistence_retries() {
    std::vector<player_id>& list = player_timetable_retry_ids;
    std::size_t position = 0;
    while (position < list.size()) {
        Player* player = get_player(list[position]);
        if (!player || player_timetable_persist_authoritative(player)) {
            // The next id slides into this position, so it stays: erasing 7 from [7, 8] leaves 8
            // at 0.
            list.erase(list.begin() + static_cast<std::ptrdiff_t>(position));
        } else {
            // Also reached when the timetable is invalid: that entry stays listed.
            position += 1;
        }
    }
}

void reset_player_timetable_persistence_retries() { player_timetable_retry_ids.clear(); }
