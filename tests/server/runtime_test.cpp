#include "targets/server/runtime.h"

#include "definitions/logger.h"
#include "engine/platform/clock.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <thread>
#include <unistd.h>
#include <string>
#include <vector>

namespace {

using testing::ElementsAre;
using testing::ElementsAreArray;

// What the recording hooks saw, and what they answer.
struct Recorder {
    std::vector<std::string> trace;
    std::vector<f64> steps;  // the step given to every hook that takes one, in call order
    bool connected = false;
    bool pipeline_active = false;
    // Results of the client host's service calls, in order; 0 once they run out.
    std::vector<s32> service_results;
    std::vector<s32> check_results;
    std::vector<f64> service_waits;  // seconds
};

Recorder recorder;

void record(const char* name) { recorder.trace.emplace_back(name); }

s32 next_result(std::vector<s32>& results) {
    if (results.empty()) return 0;
    s32 result = results.front();
    results.erase(results.begin());
    return result;
}

Server_Frame_Hooks recording_hooks() {
    return {
        .database_connected = [] { return recorder.connected; },
        .database_pipeline_active = [] { return recorder.pipeline_active; },
        .db_async_pump = [] { record("db_async_pump"); },
        .update_world_clock =
            [](f64 step) {
                record("update_world_clock");
                recorder.steps.push_back(step);
            },
        .economy_advance_day = [](f64) { record("economy_advance_day"); },
        .log_database_heartbeat = [] { record("log_database_heartbeat"); },
        .active_group_count = [] { return s64(3); },
        .loaded_chunk_count = [] { return s64(17); },
        .authoritative_player_count = [] { return s64(2); },
        .logged_in_player_count = [] { return u64(1); },
        .service_client_host =
            [](ENetEvent&, f64 wait_seconds) {
                record("service_client_host");
                recorder.service_waits.push_back(wait_seconds);
                return next_result(recorder.service_results);
            },
        .check_client_host_events =
            [](ENetEvent&) {
                record("check_client_host_events");
                return next_result(recorder.check_results);
            },
        .process_network = [](ENetEvent&) { record("process_network"); },
        .server_nodes_update = [] { record("server_nodes_update"); },
        .reconcile_all_player_timetables = [](f64) { record("reconcile_all_player_timetables"); },
        .process_server_commands = [] { record("process_server_commands"); },
        .drain_authoritative_game_commands = [] { record("drain_authoritative_game_commands"); },
        .schedule_authoritative_workshop_crafts = [] { record("schedule_authoritative_workshop_crafts"); },
        .pre_update = [] { record("pre_update"); },
        .flush_pending_chunk_snapshots = [] { record("flush_pending_chunk_snapshots"); },
        .flush_pending_init_acks = [] { record("flush_pending_init_acks"); },
        .process_pending_starter_states = [] { record("process_pending_starter_states"); },
        .migrate_group_crossers = [] { record("migrate_group_crossers"); },
        .run_chunk_groups =
            [](f64 dt) {
                record("run_chunk_groups");
                recorder.steps.push_back(dt);
            },
        .commit_authoritative_world_changes = [] { record("commit_authoritative_world_changes"); },
        .retry_pending_server_destroys = [] { record("retry_pending_server_destroys"); },
        .send_replication_update = [] { record("send_replication_update"); },
        .send_debug_group_stats = [] { record("send_debug_group_stats"); },
        .persist_dirty_blocks = [](bool force) { record(force ? "persist_dirty_blocks force" : "persist_dirty_blocks"); },
        .persist_dirty_entities =
            [](bool force) { record(force ? "persist_dirty_entities force" : "persist_dirty_entities"); },
        .checkpoint_generated_blocks = [] { record("checkpoint_generated_blocks"); },
        .flush_pending_starting_bundle_markers = [] { record("flush_pending_starting_bundle_markers"); },
        .flush_economy_persistence_retries = [] { record("flush_economy_persistence_retries"); },
        .flush_player_timetable_persistence_retries = [] { record("flush_player_timetable_persistence_retries"); },
        .db_flush_frame = [] { record("db_flush_frame"); },
        .flush_client_host = [] { record("flush_client_host"); },
        .end_of_frame = [] { record("end_of_frame"); },
    };
}

// Every test starts from the runtime state's values at load, with the recording hooks in place, and
// leaves the server's own hooks and values behind.
class Frame : public testing::Test {
protected:
    void SetUp() override {
        reset_frame_state();
        recorder = Recorder{};
        server_frame_hooks = recording_hooks();
    }
    void TearDown() override {
        server_frame_hooks = server_default_frame_hooks();
        reset_frame_state();
    }

    static void reset_frame_state() {
        Server_Runtime_State& state = server_runtime_state;
        state.elapsed_seconds = 0;
        state.replication_accumulator = 0;
        state.frame_counter = 0;
        state.clock = WorldClock{};
        last_heartbeat_time = 0;
        last_full_persist_time = 0;
        last_entity_persist_time = 0;
        server_running = true;
        server_shutdown_complete = false;
        server_console_event = 0;
        server_stop_requests = 0;
        server_startup_failed = false;
        server_shutdown_dropped_writes = false;
    }
};

// The hooks a frame calls when nothing is due: no database, no heartbeat, nothing to replicate.
const std::vector<std::string> QUIET_FRAME = {
    "update_world_clock", "economy_advance_day",
    // The previous frame's output leaves first in the receive stage, before its wait.
    "flush_pending_starting_bundle_markers", "flush_economy_persistence_retries",
    "flush_player_timetable_persistence_retries", "db_flush_frame", "flush_client_host",
    "service_client_host", "server_nodes_update",
    "reconcile_all_player_timetables", "process_server_commands", "drain_authoritative_game_commands",
    "schedule_authoritative_workshop_crafts",
    "pre_update", "flush_pending_chunk_snapshots", "flush_pending_init_acks", "process_pending_starter_states",
    "migrate_group_crossers", "run_chunk_groups", "commit_authoritative_world_changes", "retry_pending_server_destroys",
    "end_of_frame",
};

// The same with everything due: the pipeline pumped, one replication flush, the full and the
// creature persistence passes (so the creatures are written twice) and the checkpoint.
const std::vector<std::string> BUSY_FRAME = {
    "log_database_heartbeat",
    "update_world_clock", "economy_advance_day",
    // The pipeline's answers are taken and the previous frame's output leaves first in the receive stage,
    // before its wait.
    "db_async_pump",
    "flush_pending_starting_bundle_markers", "flush_economy_persistence_retries",
    "flush_player_timetable_persistence_retries", "db_flush_frame", "flush_client_host",
    "service_client_host", "server_nodes_update",
    "reconcile_all_player_timetables", "process_server_commands", "drain_authoritative_game_commands",
    "schedule_authoritative_workshop_crafts",
    "pre_update", "flush_pending_chunk_snapshots", "flush_pending_init_acks", "process_pending_starter_states",
    "migrate_group_crossers", "run_chunk_groups", "commit_authoritative_world_changes", "retry_pending_server_destroys",
    "send_replication_update", "send_debug_group_stats",
    "persist_dirty_blocks", "persist_dirty_entities",
    "persist_dirty_entities",
    "checkpoint_generated_blocks",
    "end_of_frame",
};

TEST_F(Frame, RunsTheStagesAndTheirHooksInOrder) {
    struct Case {
        const char* name;
        bool connected;
        bool pipeline_active;
        f64 elapsed_before;
        f64 accumulator_before;
        const std::vector<std::string>& expected;
    };
    const Case cases[] = {
        {"quiet", false, false, 0.0, 0.0, QUIET_FRAME},
        {"busy", true, true, 400.0, 0.15, BUSY_FRAME},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        reset_frame_state();
        recorder = Recorder{};
        recorder.connected = c.connected;
        recorder.pipeline_active = c.pipeline_active;
        server_runtime_state.elapsed_seconds = c.elapsed_before;
        server_runtime_state.replication_accumulator = c.accumulator_before;

        f64 frame_clock = clock_seconds();
        server_run_frame(frame_clock);

        EXPECT_THAT(recorder.trace, ElementsAreArray(c.expected));
        EXPECT_EQ(1u, server_runtime_state.frame_counter);
        // The world clock and the chunk groups move by the same clamped step.
        ASSERT_EQ(2u, recorder.steps.size());
        EXPECT_EQ(recorder.steps[0], recorder.steps[1]);
        // One wait, of what is left of the stage's (whatever a loaded machine took of it first).
        ASSERT_EQ(1u, recorder.service_waits.size());
        EXPECT_GT(recorder.service_waits[0], 0.0);
        EXPECT_LE(recorder.service_waits[0], SERVER_RECEIVE_WAIT_MS / 1000.0);
    }
    // The busy frame's passes moved their timers to the frame's elapsed time and spent one interval.
    EXPECT_EQ(server_runtime_state.elapsed_seconds, last_full_persist_time);
    EXPECT_EQ(server_runtime_state.elapsed_seconds, last_entity_persist_time);
    EXPECT_EQ(server_runtime_state.elapsed_seconds, last_heartbeat_time);
    EXPECT_NEAR(0.05 + recorder.steps[0], server_runtime_state.replication_accumulator, 1e-12);
}

TEST_F(Frame, HeartbeatLineIsFollowedByTheForcedMetricsReport) {
    // Everything due, so that every timing site of the frame runs.
    recorder.connected = true;
    server_runtime_state.elapsed_seconds = 400.0;
    server_runtime_state.replication_accumulator = 0.2;
    server_runtime_state.frame_counter = 41;
    Log_Capture capture;
    f64 frame_clock = clock_seconds();
    server_run_frame(frame_clock);

    std::vector<std::string> lines = capture.lines();
    ASSERT_EQ(2u, lines.size()) << capture.text();
    EXPECT_THAT(lines[0], testing::MatchesRegex(R"(\[Info\] heartbeat frame=41 t=400(\.[0-9e-]+)? )"
                                                R"(active_groups=3 chunks=17 players=2 logged_in=1)" "\n"));
    EXPECT_THAT(lines[1], testing::StartsWith("[Info] [Perf] metrics avg:"));
    // Every stage but begin is one timing site of its own, and the publish stage has four.
    for (const char* site : {"server_receive_frame", "server_process_frame_commands", "server_integrate_frame",
                             "server_simulate_frame", "server_finish_frame"}) {
        EXPECT_THAT(lines[1], testing::HasSubstr(std::string(" runtime.cpp:") + site + ":")) << site;
    }
    EXPECT_THAT(lines[1], testing::ContainsRegex(R"(( runtime\.cpp:server_publish_frame:[0-9]+=.*){4})"));

    // The heartbeat line is for verbose logging only.
    Log_Capture quiet(NORMAL);
    server_runtime_state.elapsed_seconds = 1000.0;
    server_run_frame(frame_clock);
    EXPECT_EQ("", quiet.text());
}

TEST_F(Frame, HeartbeatComesOnlyWhenMoreThanASecondHasPassed) {
    struct Case {
        f64 elapsed_before;
        f64 last_heartbeat;
        bool due;
    };
    // The frame's own step is at least a microsecond, so an elapsed time of exactly one second past the
    // last heartbeat before the frame is more than a second past it after.
    const Case cases[] = {{0.0, 0.0, false}, {0.5, 0.0, false}, {1.0, 0.0, true}, {3.0, 2.5, false}, {3.0, 1.9, true}};
    for (const Case& c : cases) {
        server_runtime_state.elapsed_seconds = c.elapsed_before;
        last_heartbeat_time = c.last_heartbeat;
        f64 frame_clock = clock_seconds() - 0.000001;
        Server_Frame_Info info = server_begin_frame(frame_clock);
        EXPECT_EQ(c.due, info.heartbeat) << c.elapsed_before << " " << c.last_heartbeat;
        EXPECT_EQ(c.due ? server_runtime_state.elapsed_seconds : c.last_heartbeat, last_heartbeat_time);
    }
}

TEST_F(Frame, LongStepMovesElapsedTimeFullyButTheWorldByAtMostAQuarterSecond) {
    server_frame_hooks.update_world_clock = update_world_clock;
    struct Case {
        f64 step;
        bool clamped;
    };
    for (const Case& c : {Case{2.0, true}, Case{0.25, true}, Case{0.1, false}}) {
        SCOPED_TRACE(c.step);
        reset_frame_state();
        f64 before = clock_seconds();
        f64 frame_clock = before - c.step;
        Server_Frame_Info info = server_begin_frame(frame_clock);

        // From zero, the elapsed time is exactly the unclamped step.
        f64 step = server_runtime_state.elapsed_seconds;
        EXPECT_GE(step, c.step);
        EXPECT_GE(frame_clock, before);
        EXPECT_EQ(c.clamped ? SERVER_MAX_FRAME_STEP : step, info.dt);
        EXPECT_EQ(info.dt, server_runtime_state.replication_accumulator);
        EXPECT_EQ(21600.0 + info.dt * 60.0, server_world_clock_seconds());
    }
}

TEST_F(Frame, ReplicationFlushesOnlyAboveTheIntervalAndAtMostOncePerFrame) {
    auto flushes = [] {
        recorder.trace.clear();
        server_publish_frame();
        s64 count = 0;
        for (const std::string& call : recorder.trace) count += call == "send_replication_update";
        return count;
    };
    struct Case {
        f64 accumulator;
        s64 flushes;
        f64 remainder;
    };
    // A remainder above one interval is cut to one interval, so it makes only the next frame flush too.
    const Case cases[] = {{0.0, 0, 0.0}, {0.1, 0, 0.1}, {0.1000001, 1, 0.0000001}, {0.25, 1, 0.1}, {0.35, 1, 0.1}, {1800.0, 1, 0.1}};
    for (const Case& c : cases) {
        server_runtime_state.replication_accumulator = c.accumulator;
        EXPECT_EQ(c.flushes, flushes()) << c.accumulator;
        EXPECT_NEAR(c.remainder, server_runtime_state.replication_accumulator, 1e-12) << c.accumulator;
    }

    // Frames of exactly 0.05 s: two reach 0.1 without a flush, the third flushes and leaves 0.05.
    server_runtime_state.replication_accumulator = 0;
    std::vector<s64> per_frame;
    for (int frame = 0; frame < 3; ++frame) {
        server_runtime_state.replication_accumulator += 0.05;
        per_frame.push_back(flushes());
    }
    EXPECT_EQ((std::vector<s64>{0, 0, 1}), per_frame);
    EXPECT_NEAR(0.05, server_runtime_state.replication_accumulator, 1e-12);
}

// After an hour of 0.2 s frames the server goes back to 10 ms frames: it flushes at most twice in a row,
// then once per 0.1 s of frames, instead of every frame until an hour's backlog is spent.
TEST_F(Frame, ReplicationCatchUpAfterALongStallIsBounded) {
    auto run_frame = [](f64 step) {
        recorder.trace.clear();
        server_runtime_state.replication_accumulator += step;
        server_publish_frame();
        return std::count(recorder.trace.begin(), recorder.trace.end(), std::string("send_replication_update"));
    };
    for (int frame = 0; frame < 3600 * 5; ++frame) ASSERT_EQ(1, run_frame(0.2));

    std::vector<s64> flushes;
    for (int frame = 0; frame < 2000; ++frame) flushes.push_back(run_frame(0.01));
    s64 run = 0;
    s64 longest_run = 0;
    for (s64 flushed : flushes) {
        run = flushed ? run + 1 : 0;
        longest_run = std::max(longest_run, run);
    }
    EXPECT_LE(longest_run, 2);
    // Once the remainder is spent, one flush per 0.1 s: every tenth or eleventh frame of 10 ms (the sum
    // of ten 0.01 steps may fall a hair short of 0.1).
    std::vector<std::size_t> flushed_frames;
    for (std::size_t i = 0; i < flushes.size(); ++i) {
        if (flushes[i]) flushed_frames.push_back(i);
    }
    ASSERT_GT(flushed_frames.size(), 100u);
    for (std::size_t i = 3; i < flushed_frames.size(); ++i) {
        std::size_t gap = flushed_frames[i] - flushed_frames[i - 1];
        ASSERT_TRUE(gap == 10 || gap == 11) << "gap " << gap << " before frame " << flushed_frames[i];
    }
}

TEST_F(Frame, PersistencePassesRunOnceTheirIntervalHasFullyPassed) {
    struct Case {
        bool connected;
        f64 elapsed;
        f64 last_full;
        f64 last_entity;
        std::vector<std::string> passes;  // the persistence calls of the publish stage
    };
    const Case cases[] = {
        {true, 9.999, 0, 0, {"checkpoint_generated_blocks"}},
        {true, 10.0, 0, 0, {"persist_dirty_entities", "checkpoint_generated_blocks"}},
        {true, 299.999, 0, 290.0, {"checkpoint_generated_blocks"}},
        {true, 300.0, 0, 295.0, {"persist_dirty_blocks", "persist_dirty_entities", "checkpoint_generated_blocks"}},
        {true, 300.0, 0, 0,
         {"persist_dirty_blocks", "persist_dirty_entities", "persist_dirty_entities", "checkpoint_generated_blocks"}},
        {true, 610.0, 300.0, 600.0, {"persist_dirty_blocks", "persist_dirty_entities", "persist_dirty_entities",
                                     "checkpoint_generated_blocks"}},
        {false, 300.0, 0, 0, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.connected << " " << c.elapsed);
        recorder.trace.clear();
        recorder.connected = c.connected;
        server_runtime_state.elapsed_seconds = c.elapsed;
        last_full_persist_time = c.last_full;
        last_entity_persist_time = c.last_entity;

        server_publish_frame();

        std::vector<std::string> passes;
        for (const std::string& call : recorder.trace) {
            if (call.starts_with("persist_") || call.starts_with("checkpoint_")) passes.push_back(call);
        }
        EXPECT_EQ(c.passes, passes);
        bool full = c.connected && c.elapsed - c.last_full >= 300.0;
        bool entity = c.connected && c.elapsed - c.last_entity >= 10.0;
        EXPECT_EQ(full ? c.elapsed : c.last_full, last_full_persist_time);
        EXPECT_EQ(entity ? c.elapsed : c.last_entity, last_entity_persist_time);
        // The retries and the frame's batch go out every frame, connected or not, before the host flush, and
        // all of them before the next receive stage waits for anything.
        const std::size_t published = recorder.trace.size();
        server_receive_frame();
        ASSERT_LE(published + 6, recorder.trace.size());
        std::vector<std::string> output(recorder.trace.begin() + static_cast<std::ptrdiff_t>(published),
                                        recorder.trace.begin() + static_cast<std::ptrdiff_t>(published + 6));
        // The network is read next, by a wait or (when sending took the stage's whole wait, as on a slow
        // machine) by a read that does not wait.
        EXPECT_THAT(output, ElementsAre("flush_pending_starting_bundle_markers", "flush_economy_persistence_retries",
                                        "flush_player_timetable_persistence_retries", "db_flush_frame", "flush_client_host",
                                        "service_client_host"));
    }
}

TEST_F(Frame, UpsLineEveryMillionFrames) {
    Log_Capture capture;
    for (u64 counter : {u64(999998), u64(999999), u64(1999999)}) {
        server_runtime_state.frame_counter = counter;
        server_finish_frame({0.008, false});
        EXPECT_EQ(counter + 1, server_runtime_state.frame_counter);
    }
    EXPECT_EQ((std::vector<std::string>{"[Info] ups: 125\n", "[Info] ups: 125\n"}), capture.matching("ups:"));
    // The frame's storage is reset before the frame is counted.
    EXPECT_EQ(std::vector<std::string>(3, "end_of_frame"), recorder.trace);
}

TEST_F(Frame, ReceiveStageHandlesEveryEventAndStopsWhenTheHostHasNoneOrFails) {
    struct Case {
        std::vector<s32> service_results;
        s64 handled;
    };
    const Case cases[] = {{{}, 0}, {{1, 1, 1, 0}, 3}, {{1, -1, 1}, 1}};
    for (const Case& c : cases) {
        recorder = Recorder{};
        recorder.service_results = c.service_results;
        server_receive_frame();
        s64 handled = 0;
        for (const std::string& call : recorder.trace) handled += call == "process_network";
        EXPECT_EQ(c.handled, handled);
        EXPECT_EQ("server_nodes_update", recorder.trace.back());
    }
}

TEST_F(Frame, ReceiveStageStopsReadingTheNetworkOnceItsBudgetIsSpent) {
    // A client host that always has another event: the stage must still end, handling the events already
    // received once its budget is spent and reading nothing more.
    server_frame_hooks.service_client_host = [](ENetEvent&, f64) {
        record("service_client_host");
        return s32(1);
    };
    recorder.check_results = {1, 1, 0};
    server_receive_frame();

    auto first_check = std::find(recorder.trace.begin(), recorder.trace.end(), "check_client_host_events");
    ASSERT_NE(recorder.trace.end(), first_check);
    std::vector<std::string> after_budget(first_check, recorder.trace.end());
    EXPECT_THAT(after_budget, ElementsAreArray({"check_client_host_events", "process_network", "check_client_host_events",
                                                "process_network", "check_client_host_events", "server_nodes_update"}));
    // Before the budget ran out, every serviced event was handled; the previous frame's output went first.
    auto output_sent = std::find(recorder.trace.begin(), first_check, "flush_client_host");
    ASSERT_NE(first_check, output_sent);
    std::vector<std::string> before_budget(output_sent + 1, first_check);
    ASSERT_EQ(0u, before_budget.size() % 2);
    for (std::size_t i = 0; i < before_budget.size(); i += 2) {
        ASSERT_EQ("service_client_host", before_budget[i]);
        ASSERT_EQ("process_network", before_budget[i + 1]);
    }
}

// Sending the output may take the stage's whole wait (a flush to every client of a busy world). The
// network must be read all the same: a socket left unread for frames overflows, the clients'
// acknowledgements are dropped, and ENet at last drops the clients as gone.
TEST_F(Frame, ReceiveStageReadsTheNetworkEvenWhenSendingTookItsWholeWait) {
    server_frame_hooks.flush_client_host = [] {
        record("flush_client_host");
        std::this_thread::sleep_for(std::chrono::milliseconds(SERVER_RECEIVE_WAIT_MS + 5));
    };
    struct Case {
        const char* name;
        std::vector<s32> service_results;
        s64 handled;
    };
    const Case cases[] = {
        {"nothing came", {}, 0},
        {"what came is read and handled until a read finds no event", {1, 1, 0}, 2},
        {"a failed read ends it", {1, -1, 1}, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        recorder = Recorder{};
        recorder.service_results = c.service_results;
        server_receive_frame();
        const auto flushed = std::find(recorder.trace.begin(), recorder.trace.end(), "flush_client_host");
        ASSERT_NE(recorder.trace.end(), flushed);
        ASSERT_NE(recorder.trace.end(), flushed + 1);
        EXPECT_EQ("service_client_host", *(flushed + 1));
        ASSERT_FALSE(recorder.service_waits.empty());
        for (const f64 wait : recorder.service_waits) EXPECT_EQ(0.0, wait) << "nothing is waited for past the deadline";
        EXPECT_EQ(c.handled, std::count(recorder.trace.begin(), recorder.trace.end(), "process_network"));
        EXPECT_EQ("server_nodes_update", recorder.trace.back());
    }

    // A client host that always has another event holds the late read no longer than its own short time.
    server_frame_hooks.service_client_host = [](ENetEvent&, f64) {
        record("service_client_host");
        return s32(1);
    };
    recorder = Recorder{};
    recorder.check_results = {1, 0};
    const f64 start = clock_seconds();
    server_receive_frame();
    const f64 late = clock_seconds() - start - (SERVER_RECEIVE_WAIT_MS + 5) / 1000.0;
    EXPECT_LT(late, 1.0) << "the stage ends";
    EXPECT_GE(std::count(recorder.trace.begin(), recorder.trace.end(), "service_client_host"), 1);
    EXPECT_THAT(std::vector<std::string>(recorder.trace.end() - 4, recorder.trace.end()),
                ElementsAre("check_client_host_events", "process_network", "check_client_host_events", "server_nodes_update"));
}

TEST_F(Frame, AnEventPartWayThroughTheReceiveWaitLeavesOnlyWhatIsLeftOfIt) {
    // Each event arrives a few milliseconds into the call that returns it; a wait restarted by every event
    // would hold the stage ten milliseconds past the last one, and clients pinging would slow the loop.
    static std::vector<f64> call_times, return_times;
    call_times.clear();
    return_times.clear();
    server_frame_hooks.service_client_host = [](ENetEvent&, f64 wait_seconds) {
        call_times.push_back(clock_seconds());
        recorder.service_waits.push_back(wait_seconds);
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
        return_times.push_back(clock_seconds());
        return next_result(recorder.service_results);
    };
    recorder.service_results = {1, 1, 0};
    server_receive_frame();

    // A loaded machine may spend the budget before the third call.
    ASSERT_FALSE(recorder.service_waits.empty());
    const f64 budget = SERVER_RECEIVE_WAIT_MS / 1000.0;
    EXPECT_LE(recorder.service_waits[0], budget);
    for (std::size_t i = 1; i < recorder.service_waits.size(); ++i) {
        // The stage began no later than its first call and asked for this wait after the last one returned,
        // so at least this much of its wait was spent.
        const f64 spent = return_times[i - 1] - call_times[0];
        EXPECT_LE(recorder.service_waits[i], budget - spent) << i;
        EXPECT_LT(recorder.service_waits[i], recorder.service_waits[i - 1]) << i;
    }
}

// True while the thread sleeps in the kernel (state S in /proc), as the handler does between its polls.
bool thread_is_sleeping(pid_t tid) {
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const std::size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
}

// Every event is stored and stops the loop. Interrupt and break return without waiting (well inside the
// handler's 5 s limit, with the shutdown never completing); close, logoff and shutdown are still inside
// the handler, asleep, until the shutdown completes, and return once it has.
TEST_F(Frame, ConsoleHandlerStoresTheEventAndWaitsOnlyForTheEndingEvents) {
    for (u32 event : {0u, 1u, 7u, 2u, 5u, 6u}) {
        SCOPED_TRACE(event);
        reset_frame_state();
        const bool waits = event == 2 || event == 5 || event == 6;
        std::atomic<pid_t> tid{0};
        std::atomic<bool> returned{false};
        f64 start = clock_seconds();
        std::thread handler([&] {
            tid = static_cast<pid_t>(gettid());
            EXPECT_EQ(1, console_control_handler(event));
            returned = true;
        });
        if (waits) {
            while (server_running.load() || !thread_is_sleeping(tid.load())) std::this_thread::yield();
            EXPECT_FALSE(returned.load());
            server_shutdown_complete = true;
            handler.join();
        } else {
            handler.join();
            EXPECT_LT(clock_seconds() - start, 4.0) << "the handler waited for a shutdown that never completed";
        }
        EXPECT_TRUE(returned.load());
        EXPECT_EQ(event, server_console_event.load());
        EXPECT_FALSE(server_running.load());
    }
}

// The second stop request, whatever its event and whatever the first was still doing, ends the process
// at once with exit code 1, after a line that names it.
TEST_F(Frame, SecondStopRequestEndsTheProcessAtOnceNamingIt) {
    struct Case {
        u32 second;
        const char* name;
    };
    for (const Case& c : {Case{0, "SIGINT"}, Case{6, "SIGTERM"}, Case{5, "console control event 5"}}) {
        const std::string line = std::string("\\[Warning\\] Second stop request \\(") + c.name +
                                 "\\): ending at once without finishing the shutdown; unsaved writes are lost\\.";
        EXPECT_EXIT(
            {
                // The line is an ordinary one, written to standard output; the death test reads standard error.
                dup2(STDERR_FILENO, STDOUT_FILENO);
                install_project_logger();
                server_shutdown_complete = false;
                std::thread([] { console_control_handler(6); }).detach();
                while (server_stop_requests.load() == 0) std::this_thread::yield();
                console_control_handler(c.second);
            },
            testing::ExitedWithCode(SERVER_EXIT_FAILED), line)
            << c.second;
    }
}

TEST_F(Frame, StartupFailureExitsOneUnlessAStopRequestCameFirst) {
    EXPECT_EQ(SERVER_EXIT_STOPPED, server_exit_code());
    server_fail_startup();
    EXPECT_FALSE(server_running.load());
    EXPECT_EQ(SERVER_EXIT_FAILED, server_exit_code());

    reset_frame_state();
    server_stop_requests = 1;
    server_running = false;
    server_fail_startup();
    EXPECT_EQ(SERVER_EXIT_STOPPED, server_exit_code());

    reset_frame_state();
    server_shutdown_dropped_writes = true;
    EXPECT_EQ(SERVER_EXIT_FAILED, server_exit_code());
}

TEST_F(Frame, ShutdownWaitCountsSleepsUntilTheShutdownCompletesOrTheLimit) {
    EXPECT_EQ(30u, server_wait_for_shutdown_complete(30));
    EXPECT_EQ(30u, server_wait_for_shutdown_complete(25));
    server_shutdown_complete = true;
    EXPECT_EQ(0u, server_wait_for_shutdown_complete(5000));
}

// The reason names the signal as this system does, SIGINT included; a loop that stopped without a stop
// request (a failed start-up) gives none.
TEST_F(Frame, ShutdownReasonNamesTheSignalOfTheStopRequest) {
    struct Case {
        u32 event;
        u32 stop_requests;
        std::string expected;
    };
    const Case cases[] = {
        {0, 1, "[Info] Server main loop stopping after SIGINT.\n"},
        {1, 1, "[Info] Server main loop stopping after SIGQUIT.\n"},
        {2, 1, "[Info] Server main loop stopping after SIGHUP.\n"},
        {6, 1, "[Info] Server main loop stopping after SIGTERM.\n"},
        {5, 1, "[Info] Server main loop stopping after console control event 5.\n"},
        {0, 0, ""},
        {6, 0, ""},
    };
    for (const Case& c : cases) {
        Log_Capture capture;
        server_console_event = c.event;
        server_stop_requests = c.stop_requests;
        server_log_shutdown_reason();
        EXPECT_EQ(c.expected, capture.text()) << c.event;
    }
}

}  // namespace
