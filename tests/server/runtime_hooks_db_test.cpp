#include "targets/server/adapters/server_hooks.h"

#include "targets/server/adapters/world/player_bootstrap.h"
#include "targets/server/adapters/replication/player_sessions.h"

#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/startup/db_startup.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_client.h"
#include "tests/support/udp_port.h"

#include "game/economy/economy_ledger.h"
#include "game/object/records/item.h"
#include "game/item/item_ids.h"
#include "game/object/default_objects.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace {

const std::string READY_LINE =
    "[Info] [Database] Database async persistence ready: one main-thread nonblocking pipeline connection.\n";
const std::string FLUSHING_LINE = "[Info] Shutdown: flushing dirty persistent state.\n";
const std::string DISCONNECTED_LINE = "[Info] [Database] Shutdown: database disconnected after persistence drain.\n";

// The start-up and shutdown hooks against a database of the test's own, on a free client port.
class Runtime_Hooks_Database : public Fresh_Database_Test {
protected:
    Scoped_Game_Root root_;
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // The start-up hook writes the default-object files once per process; they go to a root of the
        // test's own, before any output is captured.
        register_default_objects();
        server_running = true;
        Bound_Udp_Port free_port;
        config.port = free_port.port();
        config.database_url = database().url();
    }
    void TearDown() override {
        // The connection must be closed before the test's database can be dropped.
        shutdown_server();
        server_runtime_state.incoming_packets.clear();
        server_runtime_state.clock = WorldClock{};
        server_runtime_state.elapsed_seconds = 0;
        server_runtime_state.last_world_clock_persist = 0;
        server_running = true;
        Fresh_Database_Test::TearDown();
    }

    // Where a line stands among the captured lines; the count of lines when it is not there.
    static std::size_t position_of(const std::vector<std::string>& lines, const std::string& line) {
        return std::size_t(std::find(lines.begin(), lines.end(), line) - lines.begin());
    }

    Server_Config config;
};

TEST_F(Runtime_Hooks_Database, InitBringsUpTheHostAndThePipelinedConnectionAndShutdownTakesThemDown) {
    logged_in_player_count = 4;
    // The stored clock replaces whatever the process held, and the rate is not stored.
    server_runtime_state.clock = WorldClock{5.0, 3.0};

    Log_Capture capture;
    init(config);
    ASSERT_TRUE(server_running.load()) << capture.text();
    ASSERT_NE(nullptr, client_host);
    EXPECT_EQ(config.port, client_host->address.port);
    EXPECT_EQ(CLIENT_HOST_PEERS, client_host->peerCount) << "the sessions and room for handshakes";
    EXPECT_EQ(SERVER_CLIENT_CHANNELS, client_host->channelLimit);
    EXPECT_EQ(0u, logged_in_player_count);
    EXPECT_TRUE(server_database_connected());
    EXPECT_TRUE(server_database_pipeline_active());
    EXPECT_EQ(21600.0, server_runtime_state.clock.elapsed_game_seconds);
    EXPECT_EQ(1.0, server_runtime_state.clock.rate);
    EXPECT_TRUE(main_db_backend.entity_types.loaded);
    EXPECT_TRUE(main_db_backend.caches_loaded);
    // Item code takes its ids from the server's primed counter.
    u64 next_item = server_runtime_state.next_item_id.peek();
    EXPECT_EQ(next_item, allocate_item_id());
    EXPECT_EQ(next_item + 1, server_runtime_state.next_item_id.peek());
    std::vector<std::string> lines = capture.lines();
    ASSERT_GE(lines.size(), 2u);
    // The pipeline's line, then the start-up's last: the server is ready, on its port, with its database.
    EXPECT_EQ(READY_LINE, lines[lines.size() - 2]);
    EXPECT_EQ("[Info] Server ready: UDP port " + std::to_string(config.port) + ", database " + database().name() + " on " +
                  server_database_host() + ", 2 players and 0 chunks loaded.\n",
              lines.back());
    // The migrations run before the ids are primed.
    EXPECT_LT(position_of(lines, "[Info] [Database] Database migrations: applied 14 (schema now at version 14).\n"),
              lines.size() - 1);
    EXPECT_TRUE(capture.contains("db application IDs initialized next_player=2 next_subscription=2"));
    EXPECT_EQ(0u, capture.matching("[Error]").size()) << capture.text();

    capture.clear();
    logged_in_player_count = 2;
    server_runtime_state.clock.elapsed_game_seconds = 30000.5;
    shutdown_server();
    EXPECT_FALSE(server_running.load());
    EXPECT_EQ(nullptr, client_host);
    EXPECT_FALSE(server_database_connected());
    EXPECT_EQ(0u, logged_in_player_count);
    lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(FLUSHING_LINE, lines.front());
    EXPECT_EQ(DISCONNECTED_LINE, lines.back());
    EXPECT_TRUE(capture.contains("db pipeline shutdown drain complete"));
    // The shutdown wrote the world clock before it drained the pipeline.
    EXPECT_EQ("30000.5", database().query_value("SELECT elapsed_game_seconds FROM world_clock WHERE id = 1"));
}

TEST_F(Runtime_Hooks_Database, AStartingBundleMarkerStillOwedIsWrittenByTheShutdown) {
    init(config);
    ASSERT_TRUE(server_running.load());
    // The seeded admin account's marker was refused earlier in the run; the list must not die with the
    // process, or the next run would start the account a second time.
    server_runtime_state.starting_bundle_marker_retries = {1};
    queue_starter_state_if_needed(1, chunk_key(0, 0));
    shutdown_server();
    EXPECT_EQ("t", database().query_value("SELECT starting_bundle_issued FROM users WHERE id = 1"));
    EXPECT_TRUE(server_runtime_state.starting_bundle_marker_retries.empty());
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
}

TEST_F(Runtime_Hooks_Database, WorldClockIsWrittenOnceThirtySecondsHavePassedSinceTheLastWrite) {
    init(config);
    ASSERT_TRUE(server_running.load());
    Server_Runtime_State& state = server_runtime_state;
    struct Case {
        f64 elapsed;
        f64 stored_after;  // what the row holds once the frame's batch has been committed
    };
    // The clock moves 15 game seconds per quarter-second step; the interval counts from the last write.
    const Case cases[] = {{29.9, 21600.0}, {30.0, 21630.0}, {59.9, 21630.0}, {60.0, 21660.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.elapsed);
        state.elapsed_seconds = c.elapsed;
        update_world_clock(0.25);
        server_db_flush_frame();
        ASSERT_TRUE(db_async_drain(main_db_backend));
        EXPECT_EQ(c.stored_after, std::stod(database().query_value("SELECT elapsed_game_seconds FROM world_clock WHERE id = 1")));
    }
    EXPECT_EQ(60.0, state.last_world_clock_persist);
}

TEST_F(Runtime_Hooks_Database, AFailedStepAfterTheConnectStopsTheStartUpButTheShutdownStillFlushes) {
    init(config);
    ASSERT_TRUE(server_running.load());
    shutdown_server();
    ASSERT_EQ("", database().exec("DELETE FROM world_clock"));
    server_running = true;

    Log_Capture capture;
    init(config);
    EXPECT_FALSE(server_running.load());
    EXPECT_TRUE(capture.contains(
        "[Error] [Database] Failed to load world clock: read.world_clock expected 1 row, got 0\n"));
    EXPECT_FALSE(capture.contains(READY_LINE));
    EXPECT_TRUE(server_database_connected());
    EXPECT_FALSE(server_database_pipeline_active());
    // What the completed steps brought up stays until the shutdown.
    EXPECT_NE(nullptr, client_host);

    capture.clear();
    shutdown_server();
    EXPECT_EQ(nullptr, client_host);
    EXPECT_FALSE(server_database_connected());
    // The clock was never read, so its initial value does not replace what the database should hold.
    EXPECT_EQ("0", database().query_value("SELECT count(*) FROM world_clock"));
    std::vector<std::string> lines = capture.lines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(FLUSHING_LINE, lines.front());
    EXPECT_EQ(DISCONNECTED_LINE, lines.back());
}

// A production event stored by an earlier run keeps its id: the next start raises the counter past it, so
// the next event is stored with its own row and lines rather than dropped against the stored row.
TEST_F(Runtime_Hooks_Database, AfterARestartTheNextEventTakesAnIdAboveTheStoredOnesAndIsStored) {
    init(config);
    ASSERT_TRUE(server_running.load());
    shutdown_server();
    ASSERT_EQ("", database().exec("INSERT INTO economic_production_events(id, producer_id, game_created, game_day, "
                                  "location_x, location_y, kind, source_id) VALUES (41, 1, 5, 1, 0, 0, 0, 0)"));
    server_running = true;

    Log_Capture capture;
    init(config);
    ASSERT_TRUE(server_running.load()) << capture.text();
    EconomicProductionEvent event;
    event.id = economy_allocate_event_id();
    event.producer_id = 1;
    event.game_created = 21600.5;
    ASSERT_TRUE(add_production_event_line(&event, type_of<Log>(), 3, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    EXPECT_EQ(42u, event.id);
    EXPECT_TRUE(economy_accept_production_event(event, true));
    // The shutdown drains the pipeline the write went to.
    shutdown_server();
    EXPECT_EQ("42:21600.5 day 1 lines 1", database().query_value(
                                              "SELECT e.id || ':' || e.game_created || ' day ' || e.game_day || ' lines ' || "
                                              "(SELECT count(*) FROM economic_production_lines l WHERE l.event_id = e.id) "
                                              "FROM economic_production_events e WHERE e.id = 42"));
    EXPECT_EQ(0u, capture.matching("[Error]").size()) << capture.text();
}

TEST_F(Runtime_Hooks_Database, ReceiveStageQueuesCopiesOfClientPacketsUntilTheCommandStage) {
    init(config);
    ASSERT_NE(nullptr, client_host);

    Test_Client client;
    ASSERT_TRUE(client.connect(config.port, server_receive_frame));
    const std::string payloads[] = {std::string("\x07hello", 6), std::string("\x02", 1)};
    for (const std::string& payload : payloads) ASSERT_TRUE(client.send(Bytes(payload.begin(), payload.end())));
    // Each server pass waits at most its receive budget, so the bound only matters when something is broken.
    ASSERT_TRUE(client.wait_until([] { return server_runtime_state.incoming_packets.size() >= 2; }, server_receive_frame));

    ASSERT_EQ(2u, server_runtime_state.incoming_packets.size());
    for (std::size_t i = 0; i < 2; ++i) {
        const Queued_Server_Packet& queued = server_runtime_state.incoming_packets[i];
        EXPECT_EQ(payloads[i], std::string(reinterpret_cast<const char*>(queued.data), static_cast<std::size_t>(queued.count)));
        EXPECT_NE(nullptr, queued.peer);
    }
    process_server_commands();
    EXPECT_TRUE(server_runtime_state.incoming_packets.empty());
    // A login record still held when the host goes is freed with it (a sanitized build reports a leak).
    ENetPeer* peer = nullptr;
    for (std::size_t i = 0; i < client_host->peerCount && !peer; ++i) {
        if (client_host->peers[i].state == ENET_PEER_STATE_CONNECTED) peer = &client_host->peers[i];
    }
    ASSERT_NE(nullptr, peer);
    peer->data = new Peer_Login_Record{3};
}

}  // namespace
