#pragma once

// The server's global state: one `Server_Runtime_State`, `server_runtime_state`, whose initial values
// below are its contents from process start (nothing assigns them at start-up), and the process-wide values
// beside it that the entry point and the frame loop share with the console handler.

#include "engine/math/vec2l.h"
#include "game/object/id_counter.h"
#include "game/object/ids.h"
#include "game/world_clock/world_clock.h"
#include "targets/server/chunk_subscription_list.h"

#include <enet/enet.h>

#include <atomic>
#include <vector>

// One client packet received in this frame; `data` is a copy in the frame's temporary storage.
struct Queued_Server_Packet {
    ENetPeer* peer = nullptr;  // not owned
    u8* data = nullptr;
    s64 count = 0;
};

// A player still waiting for the first creature, the starting bundle and the camera. Once an attempt has
// spawned the Fobble, the entry remembers it and its tile, so that a later attempt does not spawn another.
// The entry stays when its player logs out, and is not tried while the player is away; the next login
// resumes it. The database's word on the start is asked once per login, and a spawn search that found
// no tile is repeated only once a chunk near the home chunk became READY or lost a block.
struct PendingStarterState {
    ::player_id player_id = 0;
    chunk_key home_chunk;
    entity_id fobble_id = 0;
    world_tile fobble_tile;
    bool start_flag_read = false;   // this login asked the database already: the start was not given
    bool search_waiting = false;    // the last search found no tile; nothing near has changed since
    bool waiting_logged = false;
};

struct Server_Runtime_State {
    f32 fixed_step = 1.0f / 240.0f;     // the chunk groups' step, times `time_scale`
    f64 elapsed_seconds = 0;            // sum of the unclamped frame steps
    f64 time_scale = 1.0;
    f64 replication_accumulator = 0;    // clamped steps not yet spent on a replication flush
    f64 replication_interval = 0.1;
    u64 frame_counter = 0;              // frames finished
    WorldClock clock;
    f64 last_world_clock_broadcast = 0;
    f64 last_world_clock_persist = 0;

    // Plain id counters: every take and raise is atomic (see Id_Counter), so the chunk-group threads and
    // the generation workers may take and raise them beside the main thread.
    Id_Counter next_entity_id;
    Id_Counter next_block_id;
    Id_Counter next_item_id;
    Id_Counter next_task_id;
    // Taken only through allocate_player_id / allocate_subscription_id; primed from the database at start-up.
    std::atomic<s64> next_player_id{1};
    std::atomic<s64> next_subscription_id{1};
    Id_Counter next_craft_order_id;
    s64 live_craft_order_count = 0;

    s64 world_seed = 1337;
    // The configuration's switch of the debug requests, copied by the start-up; a world reset keeps it.
    bool debug_requests = false;
    std::vector<Queued_Server_Packet> incoming_packets;
    Chunk_Subscription_List chunk_subscriptions;
    std::vector<PendingStarterState> pending_starter_states;
    // Chunks that became READY or lost a block since the starter states were last tried.
    std::vector<chunk_key> starter_chunks_changed;
    std::vector<player_id> starting_bundle_marker_retries;
};

extern Server_Runtime_State server_runtime_state;

// Shared with the console handler's thread; each is read and written as one indivisible value.
extern std::atomic<bool> server_running;
extern std::atomic<bool> server_shutdown_complete;
extern std::atomic<u32> server_console_event;
// Console stop requests taken so far; the second one ends the process at once.
extern std::atomic<u32> server_stop_requests;

// The exit codes of the process.
constexpr int SERVER_EXIT_STOPPED = 0;        // a requested stop, or "--help"
constexpr int SERVER_EXIT_FAILED = 1;         // a start-up that failed before its first frame, a failed
                                              // migration, dropped writes at shutdown, a second stop request
constexpr int SERVER_EXIT_CONFIGURATION = 2;  // an invalid configuration

// Set by a start-up step that failed (through `server_fail_startup`); the exit code is then
// SERVER_EXIT_FAILED, so that a service manager sees the failure and may start the server again.
extern std::atomic<bool> server_startup_failed;

// What a failed start-up step calls after its own line: clears `server_running`, so that no frame runs
// and the normal shutdown follows, and marks the start-up failed. A step that failed because a stop
// request abandoned its wait is no failure: the stop came first, and the exit stays that of a stop.
void server_fail_startup();

// Set by a shutdown that had to drop writes it could not store (its error line names them).
extern std::atomic<bool> server_shutdown_dropped_writes;

// Set when a debug world clear failed after the in-memory world was reset: the database may still hold
// rows whose ids the new world hands out again, so the server stops and writes nothing more.
extern std::atomic<bool> server_world_reset_failed;

// The exit code of a process whose shutdown has run: SERVER_EXIT_FAILED after a failed start-up, a
// shutdown that dropped writes or a failed world clear, SERVER_EXIT_STOPPED otherwise.
int server_exit_code();

// Values of `elapsed_seconds` at the frame loop's last heartbeat line and persistence passes.
extern f64 last_heartbeat_time;
extern f64 last_full_persist_time;
extern f64 last_entity_persist_time;

// The world clock's game seconds; a plain read.
f64 server_world_clock_seconds();

// Atomic fetch-and-add; an id of 0 or below is a broken invariant.
player_id allocate_player_id();
s64 allocate_subscription_id();

// Points the game's step, seed, clock and id counters at the server's runtime state: the start-up does it
// first, and the shutdown before it resets the world storage.
void bind_server_world_runtime();
