#include "targets/server/adapters/world/player_camera.h"

#include "definitions/logger.h"
#include "game/player/authoritative_players.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_accounts.h"

bool save_player_camera_position(player_id id, vec2 position) {
    // The position counts for this run at once, whatever the database makes of it.
    if (Player* player = get_player(id)) {
        player->saved_camera_pos = position;
        player->saved_camera_pos_set = true;
    }
    DbResult written = db_update_player_camera_position(main_db_backend, id, position);
    if (!written.ok) {
        log(LOG_ERROR, LOG_TOPIC_DATABASE, "Failed to persist camera position for player %: %", id, written.error);
        return false;
    }
    return true;
}
