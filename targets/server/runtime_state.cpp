/*
 * Defines the storage for the state that the frame loop and the console handler share, with the
 * few operations on it that carry a rule. Ids are taken from atomic counters, the failure flags
 * are folded into one exit code, and the game code is handed addresses into the same state object.
 */
#include "targets/server/runtime_state.h"

#include "definitions/logger.h"
#include "game/world_runtime/world_runtime_binding.h"

// constinit makes the compiler reject an initial value that needs code at start-up, so other
// globals' initializers can't find this state unconstructed.
constinit Server_Runtime_State server_runtime_state;

constinit std::atomic<bool> server_running{true};
constinit std::atomic<bool> server_shutdown_complete{false};
constinit std::atomic<bool> server_shutdown_dropped_writes{false};
constinit std::atomic<u32> server_console_event{0};
constinit std::atomic<u32> server_stop_requests{0};
constinit std::atomic<bool> server_startup_failed{false};
constinit std::atomic<bool> server_world_reset_failed{false};

// Starting from 0, the first creature pass falls due at 10 elapsed seconds and the first full pass
// at 300, not on the first frame.
constinit f64 last_heartbeat_time = 0;
constinit f64 last_full_persist_time = 0;
constinit f64 last_entity_persist_time = 0;

f64 server_world_clock_seconds() { return server_runtime_state.clock.elapsed_game_seconds; }

player_id allocate_player_id() {
    // fetch_add returns the value before the increment: a counter at 1 gives id 1 and is left at
    // 2. Past the largest s64 it wraps to negative, which the check below catches.
    s64 id = server_runtime_state.next_player_id.fetch_add(1);
    if (id <= 0) fatal_assertion("allocate_player_id: next player id % is not positive", id);
    return static_cast<player_id>(id);
}

s64 allocate_subscription_id() {
    s64 id = server_runtime_state.next_subscription_id.fetch_add(1);
    if (id <= 0) fatal_assertion("allocate_subscription_id: next subscription id % is not positive", id);
    return id;
}

void server_fail_startup() {
    // A stop request clears the flag before the step it abandons reports back.
    if (server_stop_requests.load() == 0) server_startup_failed.store(true);
    // Cleared last, so a thread that sees the loop stopped also sees the failure mark.
    server_running.store(false);
}

int server_exit_code() {
    return server_startup_failed.load() || server_shutdown_dropped_writes.load() || server_world_reset_failed.load()
               ? SERVER_EXIT_FAILED : SERVER_EXIT_STOPPED;
}

void bind_server_world_runtime() {
    // The game code lives below the server and reads the step, the seed and the id counters from here.
    Server_Runtime_State& state = server_runtime_state;
    bind_world_runtime({.fixed_step = &state.fixed_step,
                        .time_scale = &state.time_scale,
                        .world_seed = &state.world_seed,
                        .next_block_id = &state.next_block_id,
                        .next_entity_id = &state.next_entity_id,
                        .next_item_id = &state.next_item_id,
                        .next_craft_order_id = &state.next_craft_order_id,
                        .next_task_id = &state.next_task_id,
                        .world_clock = &state.clock,
                        .live_craft_order_count = &state.live_craft_order_count});
}
