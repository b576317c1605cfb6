#pragma once

// The server's runtime hooks: the start-up and shutdown sequences, the client host, and the per-frame
// hooks that the frame stages call. Every hook runs on the main thread.
//
// Several hooks stand for work of subsystems that the server does not have yet (the world with its
// chunk groups, tasks and timetables, game commands, replication, the economy, node discovery,
// persistence passes). Each of those is the place its subsystem's work is called from; until that
// subsystem exists there is nothing for it to do, and it says so beside its body.

#include "definitions/types.h"
#include "engine/math/vec2.h"
#include "engine/wire/packet_type.h"
#include "game/object/ids.h"
#include "engine/math/vec3.h"
#include "game/server_config/server_config.h"

#include <enet/enet.h>

// The ENet host of the clients: created by `init`, serviced by the receive stage, flushed by the publish
// stage, destroyed by `shutdown_server`; null outside that span.
extern ENetHost* client_host;

// Logged-in players; kept by the login and logout handlers, set to 0 by `init` and `shutdown_server`.
extern u64 logged_in_player_count;

// Clients the client host serves at once, and its channels per client.
constexpr std::size_t SERVER_MAX_CLIENTS = 32;
constexpr std::size_t SERVER_CLIENT_CHANNELS = 2;

// The start-up sequence. A failed step logs why and returns through `server_fail_startup`, so that no
// frame runs, the normal shutdown follows and the process exits with code 1; a failed schema migration
// ends the process itself (exit code 1). A stop request ends the start-up before its next step, and the
// database waits of the start-up give up when one comes.
void init(const Server_Config& config);

// The shutdown sequence: clears `server_running`, takes down what `init` brought up, in reverse order.
// Safe after a start-up that failed at any step.
void shutdown_server();

// Reads what the server keeps between runs apart from the chunks (world clock, kind registries and caches,
// one logged-out player per account, home-chunk claims), blocking, before the pipeline runs. False at the
// first failed read, after its error line; what earlier steps loaded stays.
bool load_persistent_server_state();
// The packed colour of an account: red in bits 24-31, green 16-23, blue 8-15, each channel / 255.
vec3 decode_packed_colour(u32 packed);

// Resets the frame's temporary storage: the copies of the frame's packets and every other per-frame
// allocation.
void end_of_frame();

// The main database connection, as the frame loop sees it.
bool server_database_connected();
bool server_database_pipeline_active();
void server_db_async_pump();
void server_db_flush_frame();

// Seconds of `elapsed_seconds` between two broadcasts and two writes of the world clock.
constexpr f64 WORLD_CLOCK_BROADCAST_INTERVAL = 10.0;
constexpr f64 WORLD_CLOCK_PERSIST_INTERVAL = 30.0;

// Begin stage. `update_world_clock` advances the world clock by the clamped step, then broadcasts it and
// writes it once each interval has passed (counted in real time, equality included).
void update_world_clock(f64 step);
// WORLD_CLOCK_SNAPSHOT (game seconds, rate) to every logged-in player; restarts the broadcast interval.
void broadcast_world_clock_snapshot();
// WORLD_CLOCK_SNAPSHOT to one peer (nothing for null); the broadcast interval stays.
void send_world_clock_snapshot(ENetPeer* peer);
// Writes the world clock's game seconds to the database (queued with the frame's writes while the
// pipeline runs). False without a connection, or with its error line when the write is refused.
bool persist_world_clock();
void economy_advance_day(f64 world_clock_seconds);

// Sets the player's saved camera (when the player exists), then writes it to the player's row (queued with
// the frame's writes while the pipeline runs). False, after its error line, when the write is refused; the
// position in memory stays.
bool save_player_camera_position(player_id id, vec2 position);

// The counts of the heartbeat line.
s64 server_active_group_count();
s64 server_loaded_chunk_count();
s64 server_authoritative_player_count();

// Receive stage. Without a client host there is never an event.
s32 service_client_host(ENetEvent& event, u32 timeout_ms);
s32 check_client_host_events(ENetEvent& event);
// Handles one event of the client host: a connect is traced and logged, a received packet with a type
// byte is queued for the command stage (an empty one answered with ERROR 1, 1, 0), a disconnect is traced,
// drops the peer's packets queued so far and logs the peer's player out.
void process_network(ENetEvent& event);
// Appends a copy of the bytes, in the frame's temporary storage, to the incoming packet queue; nothing
// for a count of 0 or less.
void queue_server_packet(ENetPeer* peer, const void* data, s64 count);
// Removes the peer's entries from the incoming packet queue.
void drop_queued_server_packets(ENetPeer* peer);
// Frees the peer's login record, if it has one, and clears its user data.
void free_peer_login_record(ENetPeer* peer);
// (A disconnect's logout is player_login's `handle_logout_request`.)
void server_nodes_update();

// Process-commands stage.
void reconcile_all_player_timetables(f64 world_clock_seconds);
// Dispatches every queued packet in arrival order by its type (none of a connection being closed), then
// empties the queue and closes the connections that were idle too long or refused too often.
void process_server_commands();
// Ends a client connection from the server's side: its queued packets dropped, its player logged out, the
// peer reset at once (ENet reports no disconnect event for it).
void close_client_connection(ENetPeer* peer);
// LOGIN_REPLY: the result, and for OK the player id and the camera; logs the reply and sends it.
void send_login_reply(ENetPeer* peer, LOGIN_RESULT result, player_id id, vec2 camera);
void schedule_authoritative_workshop_crafts();

// Integrate stage. The snapshots and the CHUNK_READY events are sent by `flush_pending_chunk_snapshots`
// and `flush_pending_init_acks` (targets/server/adapters/chunk_snapshots).
void pre_update();
// (The starter states are tried by player_bootstrap's `process_pending_starter_states`.)

// Simulate stage (the groups' own steps are game/chunk's `migrate_group_crossers` and `run_chunk_groups`):
// the consumer of the frame's changes and `retry_pending_server_destroys` (world_change_consumers,
// pending_destroys).

// Publish stage. `send_replication_update` publishes the server replication journal.
void send_replication_update();
// DEBUG_GROUP_STATS of the active groups to every logged-in player.
void send_debug_group_stats();
// The creature sweep is `persist_dirty_entities` (entity_persistence).
// The block pass (every owned live block when forced, else the dirty ones; dirty generated ones either
// way) returns the blocks written or accepted; the checkpoint returns the generated bushes it marked
// (targets/server/adapters/block_persistence).
s64 persist_dirty_blocks(bool force);
s64 checkpoint_generated_blocks();
void flush_economy_persistence_retries();
void flush_player_timetable_persistence_retries();
void flush_client_host();
