#pragma once

#include "definitions/types.h"
#include "targets/server/database/connection/postgres_backend.h"

struct DbWorldClockRead {
    bool ok = false;
    f64 elapsed_game_seconds = 0.0;
    std::string error;
};

// The single `world_clock` row (id 1): read once at start-up, written by the clock hook and at shutdown.
DbWorldClockRead db_read_world_clock(PostgresBackend& backend);
// Queued with the frame's writes while the pipeline is on (ok means queued), else run at once.
DbResult db_upsert_world_clock(PostgresBackend& backend, f64 elapsed_game_seconds);
