#include "targets/server/adapters/world/player_camera.h"

#include "definitions/logger.h"
#include "game/player/authoritative_players.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_accounts.h"
#include "game/chunk/chunk_geometry.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"

#include <cmath>

bool camera_position_in_world(vec2 position) {
    // Written as positive tests, so that a NaN fails them; the chunk is reckoned in f64, where every f32
    // divides exactly, and only for a finite value.
    constexpr f64 CHUNK_UNITS = static_cast<f64>(TILE_SIZE * CHUNK_TILES);
    auto in_world = [](f32 v) {
        if (!std::isfinite(v)) return false;
        const f64 chunk = std::floor(static_cast<f64>(v) / CHUNK_UNITS);
        return chunk > -static_cast<f64>(CHUNK_SUBSCRIPTION_KEY_LIMIT) && chunk < static_cast<f64>(CHUNK_SUBSCRIPTION_KEY_LIMIT);
    };
    return in_world(position.x) && in_world(position.y);
}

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
