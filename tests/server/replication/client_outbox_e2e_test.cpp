// What clients are told against what is stored, through the real binary and its private database: a Fobble
// a client has seen survives a kill -9 that comes right then, and a database held back by another session
// delays the clients by no more than the outbox's bound.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <libpq-fe.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t SAVE_CAMERA_POSITION = 23;
constexpr std::uint16_t SPAWN_FOBBLE = 29;

Bytes pair_bytes(std::int64_t x, std::int64_t y) { return Wire_Writer().s64(x).s64(y).bytes(); }

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class Client_Outbox_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Logs the client in and waits for its start: the camera event carries the starter Fobble's tile.
    Wire_Tile log_in_and_start(Test_Client& client, std::string_view name, std::uint64_t& player) {
        EXPECT_TRUE(client.connect(run.port.port()));
        player = client.log_in(name).player_id;
        const std::optional<Wire_Tile> start = wait_for_start_camera(client, 60s);
        EXPECT_TRUE(start.has_value());
        return start.value_or(Wire_Tile{});
    }

    Server_Run run;
};

// The client hears of the new Fobble only once its row is committed: a SIGKILL at that moment leaves the
// row, under the id the client was told.
TEST_F(Client_Outbox_E2e, AFobbleWhoseUpsertTheClientReceivedSurvivesASigkillThen) {
    Test_Client client;
    std::uint64_t player = 0;
    const Wire_Tile starter = log_in_and_start(client, "ada", player);
    ASSERT_NE(0u, player);
    const Wire_Chunk_Key home = chunk_of_tile(starter);
    // The login's own snapshot of the home chunk came before the start: a fresh one shows the Fobble.
    client.clear_packets();
    ASSERT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, pair_bytes(home.x, home.y))));
    std::optional<Chunk_Snapshot> snapshot;
    ASSERT_TRUE(client.wait_until([&] { return (snapshot = find_chunk_snapshot(client.packets(), home)).has_value(); }, {}, 60s));
    const std::vector<Snapshot_Entity> starters = snapshot->entities_of(replication_wire::FOBBLE, player);
    ASSERT_EQ(1u, starters.size());

    client.clear_packets();
    ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, pair_bytes(starter.x, starter.y))));
    std::uint64_t spawned = 0;
    ASSERT_TRUE(client.wait_until([&] {
        Replicated_Objects upserts;
        for (const Received_Packet& packet : client.packets()) read_upsert(packet, upserts);
        for (const Snapshot_Entity& fobble : upserts.entities_of(replication_wire::FOBBLE, player)) {
            if (fobble.id != starters[0].id) spawned = fobble.id;
        }
        return spawned != 0;
    }));
    Server_Run_Result killed = run.stop(SIGKILL);
    EXPECT_EQ(SIGKILL, killed.signal);

    EXPECT_EQ(std::to_string(player),
              run.database.query_value("SELECT owner_id FROM entities WHERE NOT deleted AND id = " + std::to_string(spawned)));
}

// Another session holds the users table: the batch with a camera save cannot commit, and the answer sent in
// its frame waits for it only as long as the bound, with one line; once the lock is gone, packets wait for
// their writes again.
TEST_F(Client_Outbox_E2e, ABatchHeldByAnotherSessionsLockDelaysClientsByTheBoundWithOneLine) {
    Test_Client client;
    std::uint64_t player = 0;
    log_in_and_start(client, "bo", player);
    ASSERT_NE(0u, player);

    PGconn* holder = PQconnectdb(run.database.url().c_str());
    ASSERT_EQ(CONNECTION_OK, PQstatus(holder)) << PQerrorMessage(holder);
    PGresult* locked = PQexec(holder, "BEGIN; LOCK TABLE users IN EXCLUSIVE MODE");
    EXPECT_EQ(PGRES_COMMAND_OK, PQresultStatus(locked)) << PQerrorMessage(holder);
    PQclear(locked);

    // The save goes into the frame's batch; the malformed request's ERROR is the frame's packet.
    client.clear_packets();
    ASSERT_TRUE(client.send(client_packet::rpc(SAVE_CAMERA_POSITION, Wire_Writer().f32(5.0f).f32(6.0f).bytes())));
    ASSERT_TRUE(client.send({client_wire::RPC}));
    ASSERT_TRUE(client.wait_for_type(client_wire::ERROR, 1, {}, 20s)) << "the answer stayed held";
    const std::string released = "Client packets are sent without waiting for their writes: batch ";
    ASSERT_TRUE(run.log_shows(released, 20s));

    PQclear(PQexec(holder, "COMMIT"));
    PQfinish(holder);
    ASSERT_TRUE(run.log_shows("Client packets wait for their writes again", 20s));
    ASSERT_TRUE(client.send({client_wire::RPC}));
    ASSERT_TRUE(client.wait_for_type(client_wire::ERROR, 2, {}, 20s));
    const std::string row = "SELECT camera_x || ' ' || camera_y FROM users WHERE id = " + std::to_string(player);
    ASSERT_TRUE(client.wait_until([&] { return run.database.query_value(row) == "5 6"; }, {}, 20s));

    Server_Run_Result stopped = run.stop();
    EXPECT_EQ(0, stopped.exit_code);
    EXPECT_EQ(1u, lines_containing(run.log_lines(), released));
}

}  // namespace
