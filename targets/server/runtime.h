#pragma once

// The frame loop and the console control handler of the server.
//
// One frame is seven stages in a fixed order: begin, receive, process commands, integrate, simulate,
// publish, finish. The receive stage starts with a non-blocking pump of the database pipeline and the
// sending of the last frame's output, all within its wait. The stages decide what runs,
// in which order, on which step and at which interval; the work itself is done by the hooks of the
// other subsystems, which the stages reach through `server_frame_hooks`.
//
// Two clocks come out of each frame's measured step: the unclamped step drives `elapsed_seconds` (the
// heartbeat, the persistence intervals, the world-clock broadcast and write); the step clamped to
// SERVER_MAX_FRAME_STEP drives the world (the replication accumulator, the world clock, the chunk
// groups, the "ups" line), so one long frame moves the world by at most that much.

#include "definitions/types.h"

#include <enet/enet.h>

#include <string>

// The longest step, in seconds, that one frame may move the world by.
constexpr f64 SERVER_MAX_FRAME_STEP = 0.25;
// How long the receive stage waits for network events, counted from its start; this wait paces the loop.
// Once it is spent the stage reads nothing more from the network (beyond the late read below when sending
// spent it all). The stage first sends the previous
// frame's writes and packets (with what the begin stage wrote in between): time spent sending is time the
// loop would otherwise spend waiting, so it comes out of the wait rather than on top of it, and nothing
// leaves later than it did at the end of the publish stage.
constexpr u32 SERVER_RECEIVE_WAIT_MS = 10;
// How long the receive stage goes on reading, without waiting, when sending the output took its whole wait.
constexpr f64 SERVER_RECEIVE_LATE_READ_MS = 1.0;
// Seconds of `elapsed_seconds` between the full persistence passes and between the creature passes.
constexpr f64 SERVER_FULL_PERSIST_INTERVAL = 300.0;
constexpr f64 SERVER_ENTITY_PERSIST_INTERVAL = 10.0;
// The "ups" line comes once per this many frames.
constexpr u64 SERVER_UPS_LINE_FRAMES = 1000000;

// What the begin stage hands to the later stages of the same frame.
struct Server_Frame_Info {
    f64 dt = 0;              // the clamped step of this frame, in seconds
    bool heartbeat = false;  // the heartbeat line was due in this frame
};

// The hooks of the other subsystems that the stages call, in the order each stage calls them. The
// defaults (`server_default_frame_hooks`) are the server's own; tests put recording hooks in their
// place to watch the stages at work.
struct Server_Frame_Hooks {
    // The main database connection: connected, in pipeline mode, and the pipeline's non-blocking pump.
    bool (*database_connected)();
    bool (*database_pipeline_active)();
    void (*db_async_pump)();

    // Begin.
    void (*update_world_clock)(f64 step);
    void (*economy_advance_day)(f64 world_clock_seconds);
    // The line of the database's batches written with each heartbeat line while connected.
    void (*log_database_heartbeat)();
    // The counts the heartbeat line shows.
    s64 (*active_group_count)();
    s64 (*loaded_chunk_count)();
    s64 (*authoritative_player_count)();
    u64 (*logged_in_player_count)();

    // Receive. `service_client_host` services the client host with a wait of at most `wait_seconds` (the
    // server's own also lets held packets go the moment the database answers for their writes);
    // `check_client_host_events` hands out an event already received without reading the network.
    // Both return 1 with an event, 0 without one and a negative value on an error, like ENet.
    s32 (*service_client_host)(ENetEvent& event, f64 wait_seconds);
    s32 (*check_client_host_events)(ENetEvent& event);
    void (*process_network)(ENetEvent& event);
    void (*server_nodes_update)();

    // Process commands.
    void (*reconcile_all_player_timetables)(f64 world_clock_seconds);
    void (*process_server_commands)();
    void (*drain_authoritative_game_commands)();
    void (*schedule_authoritative_workshop_crafts)();

    // Integrate.
    void (*pre_update)();
    void (*flush_pending_chunk_snapshots)();
    void (*flush_pending_init_acks)();
    void (*process_pending_starter_states)();

    // Simulate.
    void (*migrate_group_crossers)();
    void (*run_chunk_groups)(f64 dt);
    void (*commit_authoritative_world_changes)();
    void (*retry_pending_server_destroys)();

    // Publish.
    void (*send_replication_update)();
    void (*send_debug_group_stats)();
    void (*persist_dirty_blocks)(bool force);
    void (*persist_dirty_entities)(bool force);
    void (*checkpoint_generated_blocks)();
    // The publish stage's output, which leaves at the start of the next receive stage: the retries, the
    // frame's writes, then its packets.
    void (*flush_pending_starting_bundle_markers)();
    void (*flush_economy_persistence_retries)();
    void (*flush_player_timetable_persistence_retries)();
    void (*db_flush_frame)();
    void (*flush_client_host)();

    // Finish.
    void (*end_of_frame)();
};

Server_Frame_Hooks server_default_frame_hooks();

// The hooks the stages call; the server's own unless a test has put others in place.
extern Server_Frame_Hooks server_frame_hooks;

// One frame. `frame_clock` is the monotonic time at which the previous frame began (or, for the
// first frame, the reading the entry point took right before the loop); the frame replaces it.
void server_run_frame(f64& frame_clock);

Server_Frame_Info server_begin_frame(f64& frame_clock);
// Sends what the last publish stage made: the writes owed, the frame's pipeline batch, then the client
// packets, which the outbox holds until that batch is stored. The first step of the receive stage.
void server_send_frame_output();
void server_receive_frame();
// The receive stage's events: serviced and handled until SERVER_RECEIVE_WAIT_MS after `start`, and read
// without waiting for up to SERVER_RECEIVE_LATE_READ_MS when that time was spent before.
void server_receive_events(f64 start);
void server_process_frame_commands();
void server_integrate_frame();
void server_simulate_frame(f64 dt);
void server_publish_frame();
void server_finish_frame(const Server_Frame_Info& info);

// The console control handler: stores the event number, then clears the running flag; for the events
// that end the process (close, logoff, shutdown) it then waits for the finished shutdown. A second stop
// request, of any event, ends the process at once with exit code 1 after draining the log. Runs on a
// thread of its own for each event, so a waiting handler never holds back the next event. Always
// returns 1 (handled).
s32 console_control_handler(u32 event);

// The wait of the handler: sleeps of 10 ms while the shutdown is not complete, counting 10 per sleep
// until the count reaches `limit_ms`. Returns the count.
u32 server_wait_for_shutdown_complete(u32 limit_ms = 5000);

// Registers `console_control_handler`; a failure is a warning and the server goes on.
void install_server_signal_handlers();

// Says why the main loop stopped when a stop request (a signal) stopped it, naming the signal.
void server_log_shutdown_reason();

// The signal an event number stands for by its name ("SIGTERM"), or "console control event N" for an event
// no signal raises.
std::string server_stop_request_name(u32 event);
