// A crash during a database outage through the real binary: the database stops as a crash would, the player
// goes on acting and is told of new Fobbles, the server is killed with -9, and the database and the server
// start again. Everything the player was told is stored under the id it was told, and the start-up says what
// it replayed.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/db_test_database.h"
#include "tests/support/private_cluster.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/udp_port.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t SPAWN_FOBBLE = 29;

const std::string READY_TEXT = SERVER_READY_TEXT;
const std::string LOST_TEXT = "[Error] [Database] db connection lost: ";
const std::string REPLAYED_TEXT = "[Info] [Database] db write journal replayed: ";

Bytes pair_bytes(std::int64_t x, std::int64_t y) { return Wire_Writer().s64(x).s64(y).bytes(); }

std::string query(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    std::string value = "<no connection>";
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* result = PQexec(conn, sql.c_str());
        value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0)
                                                                                     : PQresultErrorMessage(result);
        PQclear(result);
    }
    PQfinish(conn);
    return value;
}

class Write_Journal_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_TRUE(cluster.ok()) << cluster.error();
    }

    // The port is handed over to each server that starts.
    Server_Run_Options options() {
        port.release();
        return {.environment = {{"FOBBLES_DATABASE_URL", cluster.url()}, {"FOBBLES_SERVER_PORT", port.port_text()}}};
    }

    // The starter Fobble's tile, from the camera event of the client's start.
    Wire_Tile log_in_and_start(Test_Client& client, std::string_view name, std::uint64_t& player) {
        EXPECT_TRUE(client.connect(port.port()));
        player = client.log_in(name).player_id;
        const std::optional<Wire_Tile> start = wait_for_start_camera(client, 60s);
        EXPECT_TRUE(start.has_value());
        return start.value_or(Wire_Tile{});
    }

    // The ids of the player's Fobbles the client has been told of so far.
    static std::set<std::uint64_t> fobbles_told(const Test_Client& client, std::uint64_t player) {
        Replicated_Objects upserts;
        for (const Received_Packet& packet : client.packets()) read_upsert(packet, upserts);
        std::set<std::uint64_t> ids;
        for (const Snapshot_Entity& fobble : upserts.entities_of(replication_wire::FOBBLE, player)) ids.insert(fobble.id);
        return ids;
    }

    Private_Cluster cluster;
    Bound_Udp_Port port;
};

}  // namespace

TEST_F(Write_Journal_E2e, FobblesToldDuringAnOutageSurviveAKillAndTheStartUpReplaysThem) {
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
    std::uint64_t player = 0;
    std::set<std::uint64_t> told_before;
    std::set<std::uint64_t> told_during;
    {
        auto server = std::make_unique<Server_Process>(root, options());
        ASSERT_TRUE(server->wait_for_output(READY_TEXT, 60s)) << server->out();
        Test_Client client;
        const Wire_Tile starter = log_in_and_start(client, "ada", player);
        ASSERT_NE(0u, player);
        // What was stored before the outage: the starter, whether or not its upsert has reached the client yet.
        const std::string stored_sql =
            "SELECT coalesce(string_agg(id::text, ' '), '') FROM entities WHERE owner_id = " + std::to_string(player);
        ASSERT_TRUE(client.wait_until([&] { return !query(cluster.url(), stored_sql).empty(); }, {}, 30s));
        told_before = fobbles_told(client, player);
        std::istringstream stored(query(cluster.url(), stored_sql));
        for (std::uint64_t id = 0; stored >> id;) told_before.insert(id);

        ASSERT_TRUE(cluster.stop_immediately()) << cluster.error();
        // The server notices the loss at its next write: a spawn makes one.
        client.clear_packets();
        ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, pair_bytes(starter.x, starter.y))));
        ASSERT_TRUE(server->wait_for_output(LOST_TEXT, 30s));
        // Acting goes on: each spawn is told once the journal keeps it.
        for (int spawn = 0; spawn < 3; ++spawn) {
            ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, pair_bytes(starter.x, starter.y))));
        }
        ASSERT_TRUE(client.wait_until(
            [&] {
                told_during = fobbles_told(client, player);
                for (std::uint64_t id : told_before) told_during.erase(id);
                return told_during.size() >= 4;
            },
            {}, 30s))
            << told_during.size() << " new Fobbles told during the outage";
        server->send_signal(SIGKILL);
        server->wait(30s);
    }

    ASSERT_TRUE(cluster.start()) << cluster.error();
    for (std::uint64_t id : told_during) {
        EXPECT_EQ("0", query(cluster.url(), "SELECT count(*) FROM entities WHERE id = " + std::to_string(id)))
            << "the database was down when Fobble " << id << " was told";
    }
    Server_Process restarted(root, options());
    ASSERT_TRUE(restarted.wait_for_output(READY_TEXT, 60s)) << restarted.out();
    EXPECT_NE(std::string::npos, restarted.out().find(REPLAYED_TEXT)) << restarted.out();
    for (std::uint64_t id : told_during) {
        EXPECT_EQ(std::to_string(player),
                  query(cluster.url(), "SELECT owner_id FROM entities WHERE NOT deleted AND id = " + std::to_string(id)))
            << "Fobble " << id;
    }
    restarted.send_signal(SIGTERM);
    Server_Run_Result result = restarted.wait(60s);
    EXPECT_EQ(0, result.exit_code) << result.out;
}
