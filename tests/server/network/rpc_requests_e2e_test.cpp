// Client RPC requests against the real server binary, its private database and the project's test client.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT = 3;
constexpr std::uint16_t SAVE_CAMERA_POSITION = 23;
constexpr std::uint16_t SPAWN_FOBBLE = 29;

std::vector<Bytes> bytes_of(const std::vector<Received_Packet>& packets) {
    std::vector<Bytes> all;
    for (const Received_Packet& packet : packets) all.push_back(packet.bytes);
    return all;
}

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

Bytes chunk_key_bytes(std::int64_t x, std::int64_t y) { return Wire_Writer().s64(x).s64(y).bytes(); }

// The event with the id among the packets, from `from` on; the index of the first, or the packet count.
std::size_t find_event(const std::vector<Received_Packet>& packets, std::uint16_t id, std::size_t from = 0) {
    for (std::size_t i = from; i < packets.size(); ++i) {
        std::optional<Rpc_Event> event = read_rpc_event(packets[i]);
        if (event && event->id == id) return i;
    }
    return packets.size();
}

std::string text_of(Wire_Tile tile) { return "(" + std::to_string(tile.x) + ", " + std::to_string(tile.y) + ")"; }

std::vector<std::uint64_t> block_ids(const Chunk_Snapshot& snapshot) {
    std::vector<std::uint64_t> ids;
    for (const Snapshot_Block& block : snapshot.blocks) ids.push_back(block.id);
    std::sort(ids.begin(), ids.end());
    return ids;
}

class RpcRequests : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Stops the server once every send of the client is acknowledged: the server has received them by
    // then, handles them in the frame it is in and flushes its answers before it exits.
    void stop_after_acknowledged(Test_Client& client) {
        EXPECT_TRUE(client.wait_for_sends_acknowledged());
        Server_Run_Result result = run.stop();
        client.service_once();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(0, result.exit_code);
    }

    // Waits for the snapshot of the chunk that a CHUNK_READY at or after packet `from` closes.
    static std::optional<Chunk_Snapshot> wait_for_snapshot(Test_Client& client, Wire_Chunk_Key key, std::size_t from = 0) {
        std::optional<Chunk_Snapshot> snapshot;
        client.wait_until([&] { return (snapshot = find_chunk_snapshot(client.packets(), key, from)).has_value(); }, {}, 60s);
        return snapshot;
    }

    // The starter Fobble's tile: the camera is moved to its centre once the start is given.
    static Wire_Tile starter_tile(Test_Client& client) {
        EXPECT_TRUE(client.wait_until([&] { return find_event(client.packets(), CAMERA_POSITION_SNAPSHOT) < client.packets().size(); }, {}, 60s));
        const std::size_t at = find_event(client.packets(), CAMERA_POSITION_SNAPSHOT);
        if (at == client.packets().size()) return {};
        const Rpc_Event camera_event = *read_rpc_event(client.packets()[at]);
        Wire_Reader camera(camera_event.arguments);
        const float camera_x = camera.f32();
        return tile_of_position(camera_x, camera.f32());
    }

    // Waits until the client has been told of a Fobble of the player other than the starter; each such
    // upsert, in order (an owner who watches the chunk hears of a new creature twice).
    static std::vector<Snapshot_Entity> wait_for_new_fobbles(Test_Client& client, std::uint64_t player, std::uint64_t starter) {
        std::vector<Snapshot_Entity> spawned;
        EXPECT_TRUE(client.wait_until([&] {
            Replicated_Objects upserts;
            for (const Received_Packet& packet : client.packets()) EXPECT_NE(Upsert_Read::MALFORMED, read_upsert(packet, upserts));
            spawned.clear();
            for (const Snapshot_Entity& fobble : upserts.entities_of(replication_wire::FOBBLE, player)) {
                if (fobble.id != starter) spawned.push_back(fobble);
            }
            return !spawned.empty();
        }));
        return spawned;
    }

    Server_Run run;
};

TEST_F(RpcRequests, ShortIdsAreAnsweredAndCompleteRequestsOfAClientNotLoggedInAreDropped) {
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_TRUE(client.send({client_wire::RPC}));
    ASSERT_TRUE(client.send({client_wire::RPC, 1}));
    ASSERT_TRUE(client.wait_for_type(client_wire::ERROR, 2));
    ASSERT_TRUE(client.send(client_packet::rpc(36, chunk_key_bytes(0, 0))));
    stop_after_acknowledged(client);

    EXPECT_THAT(bytes_of(client.packets()), ElementsAre(Bytes{1, 1, 9}, Bytes{1, 1, 9}));
    std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(2u, lines_containing(lines, "[Warning] [Network] Malformed RPC request."));
    EXPECT_EQ(2u, lines_containing(lines, "[Warning] [Network] Dropped malformed packet of type RPC."));
    EXPECT_EQ(1u, lines_containing(lines, "[Info] [Warning] Dropping unauthenticated RPC."));
}

TEST_F(RpcRequests, ALoggedInClientsRequestsAreAnsweredSubscribedAndSpawnedFor) {
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    const Login_Reply login = client.log_in("ada");
    ASSERT_EQ(client_wire::LOGIN_OK, login.result);
    const Wire_Tile starter = starter_tile(client);
    ASSERT_FALSE(testing::Test::HasFailure());
    const Wire_Chunk_Key starter_chunk = chunk_of_tile(starter);

    // A request too short to name its procedure, from a logged-in client too.
    client.clear_packets();
    ASSERT_TRUE(client.send({client_wire::RPC, 1}));
    ASSERT_TRUE(client.wait_for_type(client_wire::ERROR));
    EXPECT_THAT(client.of_type(client_wire::ERROR)[0].bytes, ElementsAre(1, 1, 9));

    // A chunk away from the home, never generated before: generated on the request, then its snapshot
    // and its 35-byte CHUNK_READY; asked again, a second snapshot of the same blocks.
    const Wire_Chunk_Key far{24, 3};
    const std::string generating = "[Info] [Content] Generating chunk " + text_of(far);
    EXPECT_EQ(0u, lines_containing(run.log_lines(), generating));
    client.clear_packets();
    ASSERT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, chunk_key_bytes(far.x, far.y))));
    const std::optional<Chunk_Snapshot> first = wait_for_snapshot(client, far);
    ASSERT_TRUE(first);
    EXPECT_FALSE(first->malformed);
    EXPECT_EQ(35u, client.packets()[first->ready_index].bytes.size());
    // The log file is written behind the frame: the line may land a moment after the snapshot.
    EXPECT_TRUE(client.wait_until([&] { return lines_containing(run.log_lines(), generating) > 0; }, {}, 10s));
    EXPECT_EQ(1u, lines_containing(run.log_lines(), generating));
    EXPECT_FALSE(first->blocks.empty()) << "the chunk holds blocks";
    ASSERT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, chunk_key_bytes(far.x, far.y))));
    const std::optional<Chunk_Snapshot> second = wait_for_snapshot(client, far, first->ready_index + 1);
    ASSERT_TRUE(second);
    EXPECT_FALSE(second->malformed);
    EXPECT_EQ(block_ids(*first), block_ids(*second));

    // The starter Fobble's chunk watched, a Fobble asked for on its tile: it spawns there, and the client
    // gets it as a new creature of the player.
    client.clear_packets();
    ASSERT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, chunk_key_bytes(starter_chunk.x, starter_chunk.y))));
    const std::optional<Chunk_Snapshot> home = wait_for_snapshot(client, starter_chunk);
    ASSERT_TRUE(home);
    const std::vector<Snapshot_Entity> starters = home->entities_of(replication_wire::FOBBLE, login.player_id);
    ASSERT_EQ(1u, starters.size());
    EXPECT_EQ(starter, starters[0].tile);

    client.clear_packets();
    ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, chunk_key_bytes(starter.x, starter.y))));
    const std::string spawned = "[Info] [Server SpawnFobble] request: player=" + std::to_string(login.player_id) +
                                ", cursor=" + text_of(starter) + ", spawn=" + text_of(starter) + ", chunk=" + text_of(starter_chunk);
    ASSERT_TRUE(run.log_shows(spawned, 20s));
    // The starter Fobble may be sent again as it goes about its work, and an owner who watches the chunk
    // hears of a new creature twice: the new one is the one other id.
    const std::vector<Snapshot_Entity> spawned_fobbles = wait_for_new_fobbles(client, login.player_id, starters[0].id);
    ASSERT_FALSE(spawned_fobbles.empty());
    for (const Snapshot_Entity& fobble : spawned_fobbles) {
        EXPECT_EQ(spawned_fobbles[0].id, fobble.id);
        EXPECT_EQ(starter, fobble.tile);
    }
    stop_after_acknowledged(client);
}

// A fresh world starts at 06:00, a WORK hour of the default timetable, and a new player's queue is empty:
// the new worker looks for work at once and the server says, once, that it found none.
TEST_F(RpcRequests, AFobbleSpawnedInAWorkHourLooksForWorkAtOnceAndLogsThatItFoundNone) {
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    const Login_Reply login = client.log_in("bea");
    ASSERT_EQ(client_wire::LOGIN_OK, login.result);
    const Wire_Tile starter = starter_tile(client);
    ASSERT_FALSE(testing::Test::HasFailure());
    const Wire_Chunk_Key starter_chunk = chunk_of_tile(starter);
    // The snapshot the login asked for may have left before the starter Fobble was placed.
    client.clear_packets();
    ASSERT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, chunk_key_bytes(starter_chunk.x, starter_chunk.y))));
    const std::optional<Chunk_Snapshot> home = wait_for_snapshot(client, starter_chunk);
    ASSERT_TRUE(home);
    const std::vector<Snapshot_Entity> starters = home->entities_of(replication_wire::FOBBLE, login.player_id);
    ASSERT_EQ(1u, starters.size());

    ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, chunk_key_bytes(starter.x, starter.y))));
    const std::vector<Snapshot_Entity> spawned = wait_for_new_fobbles(client, login.player_id, starters[0].id);
    ASSERT_FALSE(spawned.empty());
    const std::string fruitless = "[Info] [Tasks] fobble_seek_task: fobble=" + std::to_string(spawned[0].id) +
                                  " no suitable task in queue (count=0)";
    ASSERT_TRUE(run.log_shows(fruitless, 20s));
    stop_after_acknowledged(client);
    // The idle worker seeks again in later frames; with nothing changed in the queue the line is not
    // written again.
    EXPECT_EQ(1u, lines_containing(run.log_lines(), fruitless));
}

TEST_F(RpcRequests, ASavedCameraIsInTheUsersRowAndInTheNextLoginsReply) {
    Login_Reply first;
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        first = client.log_in("ada");
        ASSERT_EQ(client_wire::LOGIN_OK, first.result);
        // The start moves the camera once; the save comes after it, so the start cannot overwrite it.
        ASSERT_TRUE(client.wait_until([&] { return find_event(client.packets(), CAMERA_POSITION_SNAPSHOT) < client.packets().size(); }, {}, 60s));
        ASSERT_TRUE(client.send(client_packet::rpc(SAVE_CAMERA_POSITION, Wire_Writer().f32(-1234.5f).f32(777.25f).bytes())));
        // The save sends nothing back; the answer to a later request shows it was handled. (Requests still
        // queued when their client leaves are dropped with it.)
        ASSERT_TRUE(client.send({client_wire::RPC}));
        ASSERT_TRUE(client.wait_for_type(client_wire::ERROR));
        ASSERT_TRUE(client.disconnect());
    }
    ASSERT_TRUE(run.log_shows("[Info] ada disconnected.", 20s));
    // The write leaves with the frame's other writes: the row has it a moment later.
    const std::string row = "SELECT camera_x || ' ' || camera_y || ' ' || camera_position_set FROM users WHERE id = " +
                            std::to_string(first.player_id);
    Test_Client client;
    ASSERT_TRUE(client.wait_until([&] { return run.database.query_value(row) == "-1234.5 777.25 true"; }, {}, 20s))
        << run.database.query_value(row);

    ASSERT_TRUE(client.connect(run.port.port()));
    const Login_Reply again = client.log_in("ada");
    ASSERT_EQ(client_wire::LOGIN_OK, again.result);
    EXPECT_EQ(first.player_id, again.player_id);
    EXPECT_EQ(-1234.5f, again.camera_x);
    EXPECT_EQ(777.25f, again.camera_y);
    stop_after_acknowledged(client);
}

}  // namespace
