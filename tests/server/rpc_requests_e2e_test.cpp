// Client RPC requests against the real server binary, its private database and the project's test client.

#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using testing::ElementsAre;

constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT = 3;
constexpr std::uint16_t CHUNK_READY = 4;
constexpr std::uint16_t SAVE_CAMERA_POSITION = 23;
constexpr std::uint16_t SPAWN_FOBBLE = 29;
constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;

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

struct Cell {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const Cell&) const = default;
};
std::int64_t floor_div(std::int64_t value, std::int64_t by) { return value / by - (value % by != 0 && value < 0 ? 1 : 0); }

// The event with the id among the packets, from `from` on; the index of the first, or the packet count.
std::size_t find_event(const std::vector<Received_Packet>& packets, std::uint16_t id, std::size_t from = 0) {
    for (std::size_t i = from; i < packets.size(); ++i) {
        std::optional<Rpc_Event> event = read_rpc_event(packets[i]);
        if (event && event->id == id) return i;
    }
    return packets.size();
}
// The chunk a CHUNK_READY event names.
Cell chunk_of_ready(const Received_Packet& packet) {
    const Rpc_Event event = *read_rpc_event(packet);
    Wire_Reader reader(event.arguments);
    const std::int64_t x = reader.s64();
    return {x, reader.s64()};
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

    // Logs in with the name and waits for the reply, the `nth` this client has had (from 1).
    static Login_Reply log_in(Test_Client& client, std::string_view name, std::size_t nth = 1) {
        EXPECT_TRUE(client.send(client_packet::login_request(name)));
        EXPECT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY, nth));
        std::vector<Received_Packet> replies = client.of_type(client_wire::LOGIN_REPLY);
        if (replies.size() < nth) return {};
        return read_login_reply(replies[nth - 1]).value_or(Login_Reply{});
    }
    // Waits for the CHUNK_READY event of the chunk, the `nth` one of that chunk among the packets (from 1).
    static bool wait_for_chunk_ready(Test_Client& client, Cell chunk, std::size_t nth = 1) {
        return client.wait_until(
            [&] {
                std::size_t seen = 0;
                const std::vector<Received_Packet>& packets = client.packets();
                for (std::size_t at = find_event(packets, CHUNK_READY); at < packets.size(); at = find_event(packets, CHUNK_READY, at + 1)) {
                    if (chunk_of_ready(packets[at]) == chunk) seen += 1;
                }
                return seen >= nth;
            },
            {}, 60s);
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
    const Login_Reply login = log_in(client, "ada");
    ASSERT_EQ(client_wire::LOGIN_OK, login.result);
    // The starter Fobble's tile: the camera is moved to its centre once the start is given.
    ASSERT_TRUE(client.wait_until([&] { return find_event(client.packets(), CAMERA_POSITION_SNAPSHOT) < client.packets().size(); }, {}, 60s));
    const Rpc_Event camera_event = *read_rpc_event(client.packets()[find_event(client.packets(), CAMERA_POSITION_SNAPSHOT)]);
    Wire_Reader camera(camera_event.arguments);
    const float camera_x = camera.f32();
    const float camera_y = camera.f32();
    const Cell starter{static_cast<std::int64_t>(std::floor(camera_x / 32)), static_cast<std::int64_t>(std::floor(camera_y / 32))};
    const Cell starter_chunk{floor_div(starter.x, 32), floor_div(starter.y, 32)};

    // A request too short to name its procedure, from a logged-in client too.
    client.clear_packets();
    ASSERT_TRUE(client.send({client_wire::RPC, 1}));
    ASSERT_TRUE(client.wait_for_type(client_wire::ERROR));
    EXPECT_THAT(client.of_type(client_wire::ERROR)[0].bytes, ElementsAre(1, 1, 9));

    // A chunk far from every home, never generated: generated on the request, then its snapshot and its
    // CHUNK_READY; asked again, a second snapshot.
    const Cell far{-40, 37};
    client.clear_packets();
    ASSERT_TRUE(client.send(client_packet::rpc(SUBSCRIBE_CHUNK, chunk_key_bytes(far.x, far.y))));
    ASSERT_TRUE(wait_for_chunk_ready(client, far));
    const std::size_t first_ready = find_event(client.packets(), CHUNK_READY);
    std::vector<Received_Packet> first(client.packets().begin(), client.packets().begin() + static_cast<std::ptrdiff_t>(first_ready));
    EXPECT_EQ(35u, client.packets()[first_ready].bytes.size());
    ASSERT_TRUE(client.send(client_packet::rpc(SUBSCRIBE_CHUNK, chunk_key_bytes(far.x, far.y))));
    ASSERT_TRUE(wait_for_chunk_ready(client, far, 2));

    // The starter Fobble's chunk watched, a Fobble asked for on its tile: it spawns there and the client
    // gets it.
    ASSERT_TRUE(client.send(client_packet::rpc(SUBSCRIBE_CHUNK, chunk_key_bytes(starter_chunk.x, starter_chunk.y))));
    ASSERT_TRUE(wait_for_chunk_ready(client, starter_chunk));
    client.clear_packets();
    ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, chunk_key_bytes(starter.x, starter.y))));
    const std::string tile = "(" + std::to_string(starter.x) + ", " + std::to_string(starter.y) + ")";
    const std::string spawned = "[Info] [Server SpawnFobble] request: player=" + std::to_string(login.player_id) +
                                ", cursor=" + tile + ", spawn=" + tile + ", chunk=(" + std::to_string(starter_chunk.x) +
                                ", " + std::to_string(starter_chunk.y) + ")";
    ASSERT_TRUE(run.process->wait_for_output(spawned, 20s)) << run.process->out();
    stop_after_acknowledged(client);
}

TEST_F(RpcRequests, ASavedCameraIsInTheUsersRowAndInTheNextLoginsReply) {
    Login_Reply first;
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        first = log_in(client, "ada");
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
    ASSERT_TRUE(run.process->wait_for_output("[Info] ada disconnected.", 20s)) << run.process->out();
    // The write leaves with the frame's other writes: the row has it a moment later.
    const std::string row = "SELECT camera_x || ' ' || camera_y || ' ' || camera_position_set FROM users WHERE id = " +
                            std::to_string(first.player_id);
    Test_Client client;
    ASSERT_TRUE(client.wait_until([&] { return run.database.query_value(row) == "-1234.5 777.25 true"; }, {}, 20s))
        << run.database.query_value(row);

    ASSERT_TRUE(client.connect(run.port.port()));
    const Login_Reply again = log_in(client, "ada");
    ASSERT_EQ(client_wire::LOGIN_OK, again.result);
    EXPECT_EQ(first.player_id, again.player_id);
    EXPECT_EQ(-1234.5f, again.camera_x);
    EXPECT_EQ(777.25f, again.camera_y);
    stop_after_acknowledged(client);
}

}  // namespace
