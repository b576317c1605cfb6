// The clear-world request on a running server in this process, on a database of the test's own: who is
// disconnected and with what, what stays connected, the lists of the old world emptied, the tables left as a
// first start on an empty database leaves them, and the ways it ends without a fresh world: a connection
// that is down (nothing reset), and a failure at each database step after the memory reset (the server
// stops, the old rows stay when the schema was not replaced, and nothing more is written).

#include "game/chunk/tilemap.h"
#include "game/economy/economy_ledger.h"
#include "game/object/default_objects.h"
#include "game/player/authoritative_players.h"
#include "game/player_contract/player_contract_table.h"
#include "game/simulation/authoritative_host.h"
#include "game/stockpile/stockpile_table.h"
#include "targets/server/adapters/network/player_login.h"
#include "targets/server/adapters/network/rpc_debug_clear_world.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/world/pending_destroys.h"
#include "targets/server/adapters/network/world_reset.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/db_statement.h"
#include "targets/server/database/connection/db_timetable_retries.h"
#include "targets/server/database/connection/main_database.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime.h"
#include "targets/server/runtime_state.h"
#include "engine/platform/clock.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"
#include "tests/support/test_client.h"
#include "tests/support/udp_port.h"

#include <gtest/gtest.h>

#include <chrono>

#include <memory>
#include <sstream>
#include <string>
#include <vector>

namespace {

constexpr std::uint16_t DEBUG_CLEAR_WORLD_ID = 7;
constexpr std::uint16_t GET_PLAYER_TIMETABLE_ID = 17;
constexpr std::uint32_t RESET_DISCONNECT_DATA = 1163285075;

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::stringstream stream(text);
    for (std::string part; std::getline(stream, part, separator);) parts.push_back(part);
    return parts;
}

// Every table of the schema with its rows (timestamp columns left out: they tell when, not what), sorted,
// so that two states of the database compare as text.
std::string table_contents(const Db_Test_Database& db) {
    std::string out;
    const std::string tables = db.query_value(
        "SELECT string_agg(table_name, ',' ORDER BY table_name) FROM information_schema.tables WHERE table_schema = 'public'");
    for (const std::string& table : split(tables, ',')) {
        const std::string columns = db.query_value(
            "SELECT string_agg(quote_ident(column_name), ',' ORDER BY ordinal_position) FROM information_schema.columns "
            "WHERE table_schema = 'public' AND table_name = '" + table + "' AND data_type NOT LIKE 'timestamp%'");
        out += table + ": " +
               db.query_value("SELECT count(*)::text || E'\\n' || coalesce(string_agg(r, E'\\n' ORDER BY r), '') FROM (SELECT ROW(" +
                              columns + ")::text AS r FROM public." + table + ") s") +
               "\n";
    }
    return out;
}

class Clear_World : public Fresh_Database_Test {
protected:
    Scoped_Game_Root root_;
    Server_Config config;
    f64 frame_clock = 0;

    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        register_default_objects();
        server_running = true;
        Bound_Udp_Port free_port;
        config.port = free_port.port();
        config.database_url = database().url();
        config.debug_requests = true;
    }
    void TearDown() override {
        clients.clear();
        shutdown_server();
        capture_.reset();
        world_clear_steps = server_world_clear_steps();
        server_world_reset_failed = false;
        server_runtime_state.debug_requests = false;
        server_runtime_state.incoming_packets.clear();
        server_runtime_state.clock = WorldClock{};
        server_runtime_state.elapsed_seconds = 0;
        server_runtime_state.last_world_clock_persist = 0;
        server_running = true;
        Fresh_Database_Test::TearDown();
    }

    void start() {
        init(config);
        ASSERT_TRUE(server_running.load());
        frame_clock = clock_seconds();
    }
    // A whole server frame, then every client takes what arrived: a client left unserviced while another
    // one waits would miss its acknowledgements and be timed out by ENet.
    Test_Client::Step frame() {
        return [this] {
            server_run_frame(frame_clock);
            for (const std::unique_ptr<Test_Client>& client : clients) client->service_once();
        };
    }
    std::string users_plus(int more) {
        return std::to_string(std::stoi(database().query_value("SELECT count(*) FROM users")) + more);
    }
    static Test_Client::Step receive() {
        return [] { server_receive_frame(); };
    }
    Test_Client& connect() {
        clients.push_back(std::make_unique<Test_Client>());
        EXPECT_TRUE(clients.back()->connect(config.port, frame()));
        return *clients.back();
    }
    Test_Client& log_in(const std::string& name) {
        Test_Client& client = connect();
        EXPECT_EQ(client_wire::LOGIN_OK, client.log_in(name, frame()).result) << name;
        return client;
    }
    // Sends the packets and waits until the receive stage has queued them all, without a command stage.
    void queue(Test_Client& client, const std::vector<Bytes>& packets) {
        const std::size_t before = server_runtime_state.incoming_packets.size();
        for (const Bytes& bytes : packets) ASSERT_TRUE(client.send(bytes));
        ASSERT_TRUE(client.wait_until(
            [&] { return server_runtime_state.incoming_packets.size() == before + packets.size(); }, receive()));
    }
    // Frames until the rows the writes of the logins made are stored.
    void frames_until(const std::string& sql, const std::string& value) {
        Test_Client& any = *clients.front();
        ASSERT_TRUE(any.wait_until([&] { return database().query_value(sql) == value; }, frame())) << sql;
    }

    // A capture of the lines from here to the end of the test. A reset starts the generation workers again,
    // and each worker's context keeps the logger it was started with, so the capture lives until the
    // shutdown in TearDown has stopped them.
    Log_Capture& capture_until_shutdown() {
        capture_ = std::make_unique<Log_Capture>();
        return *capture_;
    }

    std::vector<std::unique_ptr<Test_Client>> clients;
    std::unique_ptr<Log_Capture> capture_;
};

TEST_F(Clear_World, DisconnectsEveryLoggedInClientAndLeavesTheTablesOfAFirstStart) {
    start();
    const std::string first_start = table_contents(database());
    const std::size_t first_players = authoritative_players.size();
    const std::vector<player_id> first_timetable_repairs = player_timetable_retry_ids;
    const std::string users_after = users_plus(2);
    Test_Client& ada = log_in("ada");
    Test_Client& bob = log_in("bob");
    frames_until("SELECT count(*) FROM users", users_after);
    // The home chunks and their starters are generated and stored meanwhile.
    frames_until("SELECT count(*) > 0 FROM entities", "t");
    ASSERT_NE(first_start, table_contents(database()));
    // Chunks to generate, so that the workers are busy when the clear stops them, beside the groups that
    // step the starters.
    for (std::int64_t x = 4; x < 12; ++x) ASSERT_TRUE(ada.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, Wire_Writer().s64(x).s64(7).bytes())));
    ASSERT_TRUE(ada.wait_for_sends_acknowledged(frame()));
    ASSERT_TRUE(ada.wait_until([] { return world_tilemap.chunk_table.size() > 2; }, frame()));
    // Connected last: a connection that never logs in is closed after its grace time.
    Test_Client& watcher = connect();
    const auto watcher_connected_at = std::chrono::steady_clock::now();
    // The reset never closes a connection that holds no login; only the grace time may, once it has passed
    // (a loaded machine can take that long over the reset), and then without the reset's data.
    auto expect_watcher_kept = [&] {
        if (std::chrono::steady_clock::now() - watcher_connected_at < std::chrono::seconds(9)) {
            EXPECT_TRUE(watcher.connected());
            EXPECT_FALSE(watcher.disconnected());
        } else if (watcher.disconnected()) {
            EXPECT_NE(RESET_DISCONNECT_DATA, watcher.disconnect_data());
        }
    };

    // The request and a later one of the same peer, handled in one command stage.
    queue(ada, {client_packet::rpc(DEBUG_CLEAR_WORLD_ID), client_packet::rpc(GET_PLAYER_TIMETABLE_ID)});
    Log_Capture& capture = capture_until_shutdown();
    process_server_commands();
    EXPECT_TRUE(capture.contains("[Info] [Database] debug_clear_world: resetting world state and schema.")) << capture.text();
    EXPECT_TRUE(capture.contains("[Info] [Database] debug_clear_world: reset complete.")) << capture.text();
    EXPECT_TRUE(capture.contains("[Warning] Dropping unauthenticated RPC.")) << capture.text();
    EXPECT_TRUE(capture.matching("[Error]").empty()) << capture.text();
    // The barrier is closed again: the main connection writes through its pipeline.
    EXPECT_TRUE(server_database_pipeline_active());
    EXPECT_TRUE(server_running.load());

    // What a first start on an empty database leaves, in the tables and in memory.
    EXPECT_EQ(first_start, table_contents(database()));
    EXPECT_EQ(0u, logged_in_player_count);
    EXPECT_TRUE(server_player_sessions.empty());
    for (const auto& [id, player] : authoritative_players) EXPECT_FALSE(player.logged_in) << id;
    EXPECT_EQ(first_players, authoritative_players.size());
    EXPECT_TRUE(world_tilemap.chunk_table.empty());
    EXPECT_TRUE(world_tilemap.active_groups.empty());
    EXPECT_TRUE(world_tilemap.entity_group_index.empty());
    EXPECT_TRUE(world_tilemap.block_chunk_index.empty());
    EXPECT_TRUE(server_runtime_state.chunk_subscriptions.empty());
    EXPECT_TRUE(server_runtime_state.starting_bundle_marker_retries.empty());
    EXPECT_TRUE(server_runtime_state.pending_starter_states.empty());
    EXPECT_TRUE(server_chunk_waiters.empty());
    EXPECT_TRUE(pending_chunk_snapshots.empty());
    EXPECT_TRUE(pending_init_acks.empty());
    EXPECT_TRUE(pending_server_destroys.empty());
    EXPECT_TRUE(authoritative_host.pending_commands.empty());
    EXPECT_TRUE(entity_persistence_states.empty());
    EXPECT_TRUE(block_persistence_states.empty());
    EXPECT_TRUE(item_persistence_states.empty());
    EXPECT_TRUE(task_persistence_states.empty());
    // The seeded accounts' timetables are repaired as at a first start; nothing of the old players is owed.
    EXPECT_EQ(first_timetable_repairs, player_timetable_retry_ids);
    EXPECT_TRUE(authoritative_stockpiles.empty());
    EXPECT_TRUE(player_contracts.empty());
    EXPECT_TRUE(economy_runtime.trades.empty());
    EXPECT_TRUE(economy_runtime.holdings.empty());
    EXPECT_TRUE(economy_runtime.events.empty());
    for (const ChunkGroup& group : world_tilemap.chunk_groups) {
        EXPECT_EQ(0u, group.entities.count);
        EXPECT_TRUE(group.item_pool.stacks.empty());
    }
    // The first new entity, block, item stack and task get id 1; the workers run again.
    EXPECT_EQ(1u, server_runtime_state.next_entity_id.peek());
    EXPECT_EQ(1u, server_runtime_state.next_block_id.peek());
    EXPECT_EQ(1u, server_runtime_state.next_item_id.peek());
    EXPECT_EQ(1u, server_runtime_state.next_task_id.peek());
    for (const PostgresBackend& worker : chunk_generation_connections) EXPECT_NE(nullptr, worker.conn);

    // Both players' clients are told with the reset's data; the one that never logged in stays.
    ASSERT_TRUE(ada.wait_for_disconnect(frame()));
    ASSERT_TRUE(bob.wait_for_disconnect(frame()));
    EXPECT_EQ(RESET_DISCONNECT_DATA, ada.disconnect_data());
    EXPECT_EQ(RESET_DISCONNECT_DATA, bob.disconnect_data());
    expect_watcher_kept();
    // The frames after it run on the new groups, and a new login is a new account of the fresh world.
    Test_Client& again = log_in("ada");
    (void)again;
    frames_until("SELECT count(*) FROM users WHERE username = 'ada'", "1");
    expect_watcher_kept();
}

TEST_F(Clear_World, WithoutAPipelineNoBarrierIsOpenedOrClosed) {
    start();
    ASSERT_TRUE(db_sync_barrier_begin(main_db_backend, "test"));
    Log_Capture& capture = capture_until_shutdown();
    rpc_debug_clear_world();
    EXPECT_TRUE(capture.contains("debug_clear_world: reset complete.")) << capture.text();
    // Had the clear opened a barrier of its own, its end would have entered pipeline mode.
    EXPECT_FALSE(server_database_pipeline_active());
    EXPECT_TRUE(db_sync_barrier_end(main_db_backend, "test"));
}

TEST_F(Clear_World, AMainConnectionThatIsDownResetsNothing) {
    start();
    const std::string users_after = users_plus(1);
    log_in("ada");
    frames_until("SELECT count(*) FROM users", users_after);
    const std::size_t chunks = world_tilemap.chunk_table.size();
    const u64 next_entity = server_runtime_state.next_entity_id.peek();
    db_disconnect(main_db_backend);

    Log_Capture& capture = capture_until_shutdown();
    rpc_debug_clear_world();
    EXPECT_TRUE(capture.contains("[Error] [Database] debug_clear_world: database connection unavailable; nothing was reset."))
        << capture.text();
    EXPECT_FALSE(capture.contains("reset complete.")) << capture.text();
    EXPECT_EQ(1u, logged_in_player_count);
    s64 logged_in = 0;
    for (const auto& [id, player] : authoritative_players) logged_in += player.username == "ada" && player.logged_in;
    EXPECT_EQ(1, logged_in);
    EXPECT_EQ(chunks, world_tilemap.chunk_table.size());
    EXPECT_EQ(next_entity, server_runtime_state.next_entity_id.peek());
    EXPECT_TRUE(server_running.load());
    EXPECT_FALSE(clients.front()->disconnected());
    EXPECT_EQ(users_after, database().query_value("SELECT count(*) FROM users"));
}

TEST_F(Clear_World, SwitchedOffItChangesNothingAndIsLoggedOncePerConnection) {
    config.debug_requests = false;
    start();
    const std::string users_after = users_plus(1);
    Test_Client& ada = log_in("ada");
    frames_until("SELECT count(*) FROM users", users_after);
    frames_until("SELECT count(*) > 0 FROM entities", "t");
    // The world goes on moving meanwhile; what a clear would have dropped is counted.
    const std::string rows_sql =
        "SELECT (SELECT string_agg(username, ',' ORDER BY id) FROM users) || ' ' || (SELECT count(*) FROM entities) || ' ' || "
        "(SELECT count(*) FROM items)";
    const std::string rows = database().query_value(rows_sql);
    const std::size_t chunks = world_tilemap.chunk_table.size();
    const u64 next_entity = server_runtime_state.next_entity_id.peek();

    queue(ada, {client_packet::rpc(DEBUG_CLEAR_WORLD_ID), client_packet::rpc(DEBUG_CLEAR_WORLD_ID),
                client_packet::rpc(GET_PLAYER_TIMETABLE_ID)});
    Log_Capture& capture = capture_until_shutdown();
    process_server_commands();
    EXPECT_EQ(1u, capture.matching("Refused debug request DEBUG_CLEAR_WORLD from player").size()) << capture.text();
    EXPECT_FALSE(capture.contains("debug_clear_world")) << capture.text();
    EXPECT_EQ(1u, logged_in_player_count);
    EXPECT_EQ(chunks, world_tilemap.chunk_table.size());
    EXPECT_EQ(next_entity, server_runtime_state.next_entity_id.peek());
    // The request after them is answered on the same connection.
    const std::size_t events = ada.count_of_type(client_wire::RPC_EVENT);
    ASSERT_TRUE(ada.wait_for_type(client_wire::RPC_EVENT, events + 1, frame()));
    EXPECT_FALSE(ada.disconnected());
    EXPECT_EQ(rows, database().query_value(rows_sql));
}

// Each database step after the memory reset, made to fail: the server stops with exit code 1 and writes
// nothing more; a refused schema statement leaves every old row.
TEST_F(Clear_World, AFailedStepAfterTheResetStopsTheServerAndWritesNothingMore) {
    struct Case {
        const char* step;
        void (*inject)(World_Clear_Steps& steps);
        const char* line;
        bool old_rows_kept;
    };
    const Case cases[] = {
        {"schema",
         [](World_Clear_Steps& s) {
             // The drop and the create run for real; the grant is refused, so the transaction must undo them.
             s.exec_schema_statement = [](PostgresBackend& backend, std::string_view sql) {
                 return sql.starts_with("GRANT") ? db_exec_ddl(backend, "SELECT no_such_function()") : db_exec_ddl(backend, sql);
             };
         },
         "db_exec_ddl failed", true},
        {"migrations", [](World_Clear_Steps& s) { s.run_migrations = [](PostgresBackend&) { return DbResult{false, "refused"}; }; },
         "debug_clear_world: migration failed after schema reset: refused", false},
        {"reload", [](World_Clear_Steps& s) { s.load_persistent_state = [] { return false; }; },
         "debug_clear_world: failed to reload fresh persistent state.", false},
        {"economy", [](World_Clear_Steps& s) { s.load_economy_state = [] { return false; }; },
         "debug_clear_world: failed to initialize fresh economy state.", false},
        {"ids",
         [](World_Clear_Steps& s) { s.initialize_ids = [](PostgresBackend&, Server_Runtime_State&) { return DbResult{false, "refused"}; }; },
         "debug_clear_world: failed to initialize application IDs: refused", false},
        {"workers", [](World_Clear_Steps& s) { s.start_chunk_generation = [](std::string_view) { return false; }; },
         "debug_clear_world: failed to restart chunk-generation database workers.", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.step);
        Db_Test_Database db;
        ASSERT_TRUE(db.ok()) << db.error();
        config.database_url = db.url();
        server_running = true;
        start();
        ASSERT_EQ("", db.add_account(50, "old"));
        const std::string old_users = db.query_value("SELECT string_agg(username, ',' ORDER BY id) FROM users");
        world_clear_steps = server_world_clear_steps();
        c.inject(world_clear_steps);

        Log_Capture capture;
        rpc_debug_clear_world();
        EXPECT_TRUE(capture.contains(c.line)) << capture.text();
        EXPECT_FALSE(capture.contains("reset complete.")) << capture.text();
        EXPECT_FALSE(server_running.load());
        EXPECT_FALSE(server_database_connected());
        // The shutdown would write the clock; a failed clear leaves the database as the step left it.
        server_runtime_state.clock.elapsed_game_seconds = 77777.0;
        shutdown_server();
        EXPECT_EQ(SERVER_EXIT_FAILED, server_exit_code());
        if (c.old_rows_kept) {
            EXPECT_EQ(old_users, db.query_value("SELECT string_agg(username, ',' ORDER BY id) FROM users"));
        } else {
            EXPECT_NE(old_users, db.query_value("SELECT string_agg(username, ',' ORDER BY id) FROM users"));
        }
        EXPECT_NE("77777", db.query_value("SELECT elapsed_game_seconds::text FROM world_clock WHERE id = 1"));
        world_clear_steps = server_world_clear_steps();
        server_world_reset_failed = false;
        server_runtime_state.clock = WorldClock{};
    }
}

}  // namespace
