#pragma once

// The debug request that wipes the world and its database and starts afresh without a restart: the
// in-memory world is reset (network/world_reset), the database's schema is dropped and built again by the
// migrations, and the fresh state is loaded as at a first start. The caller is answered by its disconnect,
// like every other logged-in client. Main thread, command stage.
//
// Nothing is reset while the main connection is down or reconnecting. A failure once memory was reset
// stops the server (exit code 1) with nothing more written: the id counters start at 1 again while the
// database may still hold the old rows, so new objects would overwrite stored rows by id.

#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"

#include <string_view>

// The database steps after the memory reset, as procedures. The reload of the persistent state is a
// sequence of the server's start-up, above this room, so the start-up installs the server's own steps
// (`server_world_clear_steps`, adapters/server_hooks); a test replaces one to make its step fail.
struct World_Clear_Steps {
    bool (*exec_schema_statement)(PostgresBackend& backend, std::string_view sql);
    DbResult (*run_migrations)(PostgresBackend& backend);
    bool (*load_persistent_state)();
    bool (*load_economy_state)();
    DbResult (*initialize_ids)(PostgresBackend& backend, Server_Runtime_State& state);
    bool (*start_chunk_generation)(std::string_view database_url);
};

extern World_Clear_Steps world_clear_steps;

// The three schema statements, run in one transaction so that a refused one leaves the database whole.
inline constexpr std::string_view WORLD_CLEAR_SCHEMA_STATEMENTS[] = {
    "DROP SCHEMA public CASCADE", "CREATE SCHEMA public", "GRANT ALL ON SCHEMA public TO public"};

// DEBUG_CLEAR_WORLD. Reads nothing of its caller after the reset: the caller's player is gone with the world.
void rpc_debug_clear_world();
