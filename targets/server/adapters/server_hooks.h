#pragma once

// The server's sequences: start-up, shutdown, and the per-frame hooks that the frame stages call, stage by
// stage. Every hook runs on the main thread. The work of each step lives in the room of its concern
// (network/, world/, replication/, projections/, database/) and the game's rules are installed by the
// game's own installer (game/behaviour/game_rules.h); this header names, beside each stage, where its hooks
// are and includes them, so that the frame loop reads its stages from one place.

#include "definitions/types.h"
#include "engine/math/vec3.h"
#include "game/server_config/server_config.h"
#include "targets/server/adapters/network/network_events.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/network/persistent_state_load.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/network/rpc_debug_clear_world.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/debug_group_stats.h"
#include "targets/server/adapters/world/block_persistence.h"
#include "targets/server/adapters/world/generated_chunk_integration.h"
#include "targets/server/adapters/world/player_camera.h"
#include "targets/server/adapters/world/player_timetable_port.h"
#include "targets/server/adapters/world/world_clock_hooks.h"
#include "targets/server/database/connection/main_database.h"
#include "targets/server/runtime_state.h"

// The start-up sequence. A failed step logs why and returns through `server_fail_startup`, so that no
// frame runs, the normal shutdown follows and the process exits with code 1; a failed schema migration
// ends the process itself (exit code 1). A stop request ends the start-up before its next step, and the
// database waits of the start-up give up when one comes.
void init(const Server_Config& config);

// The shutdown sequence: clears `server_running`, takes down what `init` brought up, in reverse order.
// Safe after a start-up that failed at any step.
void shutdown_server();

// The start-up's load of what the server keeps between runs is `load_persistent_server_state`
// (network/persistent_state_load); `bind_server_world_runtime` (runtime_state) points the game at the
// server's step, seed, clock and id counters.

// The server's own steps of the debug world clear (network/rpc_debug_clear_world) after its memory reset:
// the schema statements, the migrations, the persistent-state load, the economy load, the id counters and
// the generation workers. `init` installs them.
World_Clear_Steps server_world_clear_steps();

// Resets the frame's temporary storage: the copies of the frame's packets and every other per-frame
// allocation.
void end_of_frame();

// The frame's writes handed to the main database connection (its state and pump are
// database/connection/main_database).
void server_db_flush_frame();

// Begin stage: the world clock (`update_world_clock`, world/world_clock_hooks), then the economy's day
// rollover, which is the game's own (game/economy/economy_days).
void economy_advance_day(f64 world_clock_seconds);

// The counts of the heartbeat line.
s64 server_active_group_count();
s64 server_loaded_chunk_count();
s64 server_authoritative_player_count();

// Receive stage: the client host's events (network/network_events) into the packet queue
// (network/packet_queue); a disconnect's logout is player_login's `handle_logout_request`. The node host is
// serviced without waiting by network/node_discovery's `server_nodes_update`.
void server_nodes_update();

// Process-commands stage: the timetable pass is the game's `reconcile_all_player_timetables`
// (game/simulation/player_timetable); `process_server_commands` (network/packet_queue) dispatches the queued packets;
// the login reply and the peers' login records are player_login's, the saved camera world/player_camera's.
// The craft scheduling after the drain is the game's `schedule_authoritative_workshop_crafts`
// (game/simulation/authoritative_craft_scheduling).

// Integrate stage: `pre_update` (world/generated_chunk_integration). The snapshots and the CHUNK_READY
// events are sent by `flush_pending_chunk_snapshots` and `flush_pending_init_acks`
// (targets/server/adapters/replication/chunk_snapshots). (The starter states are tried by player_bootstrap's
// `process_pending_starter_states`.)

// Simulate stage (the groups' own steps are game/simulation's `migrate_group_crossers` and `run_chunk_groups`):
// the consumer of the frame's changes and `retry_pending_server_destroys` (world_change_consumers,
// pending_destroys).

// Publish stage. `send_replication_update` publishes the server replication journal; the debug group
// statistics are replication/debug_group_stats, the client host's flush replication/client_host.
void send_replication_update();
// The creature sweep is `persist_dirty_entities` (entity_persistence). The block pass and the checkpoint
// are `persist_dirty_blocks` and `checkpoint_generated_blocks` (targets/server/adapters/world/block_persistence),
// the timetables' retries `flush_player_timetable_persistence_retries` (world/player_timetable_port).
void flush_economy_persistence_retries();
