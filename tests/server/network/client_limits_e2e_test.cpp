// What one careless or hostile client can do to the others, against the real server binary, its private
// database and the project's test client: hold the connection slots, flood the log, fill the chunk store,
// starve other players' snapshots, create accounts.

#include "game/chunk/terrain.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT = 3;
constexpr std::uint16_t SPAWN_ENTITY = 30;
constexpr std::uint16_t UNSUBSCRIBE_CHUNK = 38;
constexpr std::size_t HOST_PEER_SLOTS = 32;
// The connections one address may hold at once by default.
constexpr std::size_t ADDRESS_SHARE = 8;
// The chunks one player's subscriptions may create in a run, and the first key coordinate out of range.
constexpr std::int64_t PLAYER_CHUNKS = 1024;
constexpr std::int64_t KEY_LIMIT = std::int64_t(1) << 14;

Bytes key_bytes(std::int64_t x, std::int64_t y) { return Wire_Writer().s64(x).s64(y).bytes(); }

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The index of the first event with the id at or after `from`, or the packet count.
std::size_t find_event(const std::vector<Received_Packet>& packets, std::uint16_t id, std::size_t from = 0) {
    for (std::size_t i = from; i < packets.size(); ++i) {
        std::optional<Rpc_Event> event = read_rpc_event(packets[i]);
        if (event && event->id == id) return i;
    }
    return packets.size();
}

// The index of the CHUNK_READY of the chunk at or after `from`, or the packet count.
std::size_t find_ready(const std::vector<Received_Packet>& packets, Wire_Chunk_Key key, std::size_t from = 0) {
    for (std::size_t i = from; i < packets.size(); ++i) {
        std::optional<Chunk_Ready> ready = read_chunk_ready(packets[i]);
        if (ready && ready->key == key) return i;
    }
    return packets.size();
}

std::size_t count_ready(const std::vector<Received_Packet>& packets, Wire_Chunk_Key key) {
    std::size_t count = 0;
    for (const Received_Packet& packet : packets) {
        std::optional<Chunk_Ready> ready = read_chunk_ready(packet);
        if (ready && ready->key == key) ++count;
    }
    return count;
}

// The home chunk of a player whose OK reply carried the centre of that chunk.
Wire_Chunk_Key home_of(const Login_Reply& reply) { return chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y)); }

// The resident memory of a process in kB, from /proc.
long resident_kb(pid_t pid) {
    const std::string status = read_text_file("/proc/" + std::to_string(pid) + "/status");
    const std::size_t at = status.find("VmRSS:");
    return at == std::string::npos ? -1 : std::stol(status.substr(at + 6));
}

// The chunk count of the last heartbeat line.
long last_heartbeat_chunks(const std::vector<std::string>& lines) {
    for (auto line = lines.rbegin(); line != lines.rend(); ++line) {
        const std::size_t at = line->find("heartbeat ");
        if (at == std::string::npos) continue;
        const std::size_t chunks = line->find(" chunks=", at);
        if (chunks == std::string::npos) continue;
        return std::stol(line->substr(chunks + 8));
    }
    return -1;
}

// Sends the requests no faster than the server handles one client's requests (a few below its rate), so
// that none of them is refused for the rate; the step runs between the sends.
void send_paced(Test_Client& client, const std::vector<Bytes>& requests, const Test_Client::Step& step) {
    constexpr double PER_SECOND = 150;
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < requests.size(); ++i) {
        enet_peer_send(client.peer(), 0, enet_packet_create(requests[i].data(), requests[i].size(), ENET_PACKET_FLAG_RELIABLE));
        if (i % 15 != 14) continue;
        client.service_once();
        step();
        std::this_thread::sleep_until(start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                  std::chrono::duration<double>(static_cast<double>(i + 1) / PER_SECOND)));
    }
    client.service_once();
}

struct Far_Walkable_Tile {
    bool found = false;
    Wire_Chunk_Key chunk;
    Wire_Tile tile;
};

// The world's terrain is the same noise everywhere, and many far chunks are all water, where no creature
// may stand: a spawn there is refused as occupied. So the far spawn goes to a walkable tile of a corner
// chunk, found as a client finds its ground, taking the tile farthest from the centre (where f32 positions
// have the least room).
Far_Walkable_Tile far_walkable_tile() {
    Far_Walkable_Tile best;
    std::int64_t best_reach = -1;
    for (const std::int64_t sx : {1, -1}) {
        for (const std::int64_t sy : {1, -1}) {
            const Wire_Chunk_Key chunk{sx * (KEY_LIMIT - 1), sy * (KEY_LIMIT - 1)};
            for (std::int64_t ty = 0; ty < 32; ++ty) {
                for (std::int64_t tx = 0; tx < 32; ++tx) {
                    const world_tile tile(chunk.x * 32 + tx, chunk.y * 32 + ty);
                    if (procedural_terrain_type(tile) != TILE_TYPE::GRASS) continue;
                    const std::int64_t reach = std::max(std::abs(tile.x * 32 + 16), std::abs(tile.y * 32 + 16));
                    if (reach <= best_reach) continue;
                    best_reach = reach;
                    best = {true, chunk, Wire_Tile{tile.x, tile.y}};
                }
            }
        }
    }
    return best;
}

class ClientLimits : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    std::uint16_t port() { return run.port.port(); }

    Server_Run run;
};

// Connections that never log in are closed after the grace period, so that they cannot keep every slot;
// one that floods requests needing a login leaves a few lines and is closed.
TEST_F(ClientLimits, IdleConnectionsLoseTheirSlotsAndAFloodOfRefusedRequestsEndsTheConnection) {
    // Every slot, each of four addresses holding its share.
    std::vector<std::unique_ptr<Test_Client>> idle;
    for (std::size_t i = 0; i < HOST_PEER_SLOTS; ++i) {
        const std::string from = "127.0.0." + std::to_string(1 + i / ADDRESS_SHARE);
        idle.push_back(std::make_unique<Test_Client>(from.c_str()));
        ASSERT_TRUE(idle.back()->connect(port())) << "client " << i;
    }
    // Every client keeps answering ENet (so that nothing times out on its own) until the server has
    // closed every one of them.
    auto service_all = [&] {
        for (auto& client : idle) client->service_once();
    };
    auto all_closed = [&] {
        return std::all_of(idle.begin(), idle.end(), [](const auto& client) { return client->disconnected(); });
    };
    ASSERT_TRUE(idle[0]->wait_until(all_closed, service_all, 40s));

    // The slots are free again: a player connects and logs in.
    Test_Client player;
    ASSERT_TRUE(player.connect(port(), {}, 10s));
    EXPECT_EQ(client_wire::LOGIN_OK, player.log_in("latecomer", {}, 30s).result);
    // The player keeps answering ENet while the others are waited for: a client that stays silent for many
    // seconds on a loaded machine is timed out by ENet, which would log the latecomer out.
    auto keep_player = [&] { player.service_once(); };

    // Packets far above the host's bound are dropped by ENet before anything reads them: a login request
    // with 9 MB after its name, sent four times, neither logs anyone in nor stays in memory. The login
    // sent behind them (the latecomer's name, taken, so that it makes nothing) is the one answered.
    {
        Test_Client big;
        ASSERT_TRUE(big.connect(port()));
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
        // A sanitizer's shadow memory grows with every page the running world touches meanwhile; the 36 MB
        // of dropped packets would still be far above this.
        constexpr long growth_bound_kb = 24 * 1024;
#else
        constexpr long growth_bound_kb = 8 * 1024;
#endif
        const long before = resident_kb(run.process->pid());
        Bytes huge = client_packet::login_request("huge");
        huge.resize(9u << 20, 0x5A);
        for (int i = 0; i < 4; ++i) {
            ENetPacket* packet = enet_packet_create(huge.data(), huge.size(), ENET_PACKET_FLAG_UNRELIABLE_FRAGMENT);
            ASSERT_EQ(0, enet_peer_send(big.peer(), 0, packet));
            big.service_once();
            keep_player();
        }
        EXPECT_EQ(client_wire::LOGIN_ALREADY_LOGGED_IN, big.log_in("latecomer", keep_player, 30s).result);
        ASSERT_TRUE(big.wait_for_sends_acknowledged(keep_player, 20s));
        EXPECT_EQ(1u, big.count_of_type(client_wire::LOGIN_REPLY)) << "only the small login was answered";
        const long after = resident_kb(run.process->pid());
        EXPECT_LT(after - before, growth_bound_kb) << "kB the server grew by";
        ASSERT_TRUE(big.disconnect());
    }

    // A client that never logs in and sends request after request.
    Test_Client flood;
    ASSERT_TRUE(flood.connect(port()));
    const Bytes request = client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, key_bytes(0, 0));
    for (int i = 0; i < 100000; ++i) {
        ENetPacket* packet = enet_packet_create(request.data(), request.size(), ENET_PACKET_FLAG_RELIABLE);
        ASSERT_EQ(0, enet_peer_send(flood.peer(), 0, packet));
        if (i % 1000 == 999) {
            flood.service_once();
            keep_player();
        }
        if (flood.disconnected()) break;
    }
    ASSERT_TRUE(flood.wait_for_disconnect(keep_player, 30s));
    // The latecomer is still served: its logged-in connection was not touched.
    EXPECT_TRUE(player.connected() && !player.disconnected());

    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);
    const std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(HOST_PEER_SLOTS, lines_containing(lines, "no login within 10 s."));
    // Ten lines, then one summary of the rest when the connection was closed.
    EXPECT_EQ(11u, lines_containing(lines, "[Info] [Warning] Dropping unauthenticated RPC."));
    EXPECT_EQ(1u, lines_containing(lines, "[Info] [Warning] Dropping unauthenticated RPC. (91 more from 127.0.0.1:"));
    EXPECT_EQ(1u, lines_containing(lines, "more than 100 refused requests."));
    EXPECT_EQ(0u, lines_containing(lines, "username='huge'"));
}

// One client's subscriptions create at most its share of chunks, however it subscribes, and cannot hold
// back another player's home chunk; a logged-in connection creates no accounts.
TEST_F(ClientLimits, OneClientsSubscriptionsCannotFillTheStoreOrStarveAnotherPlayer) {
    Test_Client hog;
    ASSERT_TRUE(hog.connect(port()));
    const Login_Reply hog_login = hog.log_in("hog", {}, 30s);
    ASSERT_EQ(client_wire::LOGIN_OK, hog_login.result);
    const Wire_Chunk_Key hog_home = home_of(hog_login);
    ASSERT_TRUE(hog.wait_until([&] { return find_ready(hog.packets(), hog_home) < hog.packets().size(); }, {}, 60s));

    // Names sent on a connection that holds a login: answered, and no account made.
    for (int i = 0; i < 50; ++i) ASSERT_TRUE(hog.send(client_packet::login_request("alt" + std::to_string(i))));
    ASSERT_TRUE(hog.wait_for_type(client_wire::LOGIN_REPLY, 51, {}, 30s));
    for (const Received_Packet& reply : hog.of_type(client_wire::LOGIN_REPLY)) {
        if (read_login_reply(reply)->result != client_wire::LOGIN_OK) {
            EXPECT_EQ(client_wire::LOGIN_ALREADY_AUTHENTICATED, read_login_reply(reply)->result);
        }
    }

    // 3000 requests for the READY home chunk, all while its snapshot is pending: one snapshot.
    hog.clear_packets();
    for (int i = 0; i < 3000; ++i) {
        const Bytes request = client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, key_bytes(hog_home.x, hog_home.y));
        enet_peer_send(hog.peer(), 0, enet_packet_create(request.data(), request.size(), ENET_PACKET_FLAG_RELIABLE));
    }
    hog.service_once();
    ASSERT_TRUE(hog.wait_for_sends_acknowledged({}, 30s));

    // Another player logs in now: its home chunk is sent within a few publish ticks of its login reply,
    // counted by the DEBUG_GROUP_STATS every logged-in client gets each tick.
    Test_Client other;
    ASSERT_TRUE(other.connect(port()));
    const Login_Reply other_login = other.log_in("other", {}, 30s);
    ASSERT_EQ(client_wire::LOGIN_OK, other_login.result);
    const Wire_Chunk_Key other_home = home_of(other_login);
    ASSERT_TRUE(other.wait_until([&] { return find_ready(other.packets(), other_home) < other.packets().size(); }, {}, 60s));
    const std::vector<Received_Packet>& seen = other.packets();
    std::size_t reply = 0;
    while (reply < seen.size() && seen[reply].type() != client_wire::LOGIN_REPLY) ++reply;
    const std::size_t ready = find_ready(seen, other_home);
    const std::size_t ticks = static_cast<std::size_t>(std::count_if(seen.begin() + static_cast<std::ptrdiff_t>(reply),
                                                                     seen.begin() + static_cast<std::ptrdiff_t>(ready),
                                                                     [](const Received_Packet& p) { return p.type() == client_wire::DEBUG_GROUP_STATS; }));
    EXPECT_LE(ticks, 20u) << "publish ticks between the login reply and the home chunk";
    ASSERT_TRUE(hog.wait_until([&] { return count_ready(hog.packets(), hog_home) >= 1; }, {}, 60s));

    // Far keys: a corner chunk of the world, both coordinates at the last key in range, is a chunk like any
    // other: it comes up READY, and a cow spawned on its outermost walkable tile is replicated at the exact
    // centre of that tile. One past the bound is ignored with the warning.
    const Far_Walkable_Tile far = far_walkable_tile();
    ASSERT_TRUE(far.found) << "no corner chunk of the world has a walkable tile";
    const Wire_Chunk_Key edge = far.chunk;
    hog.clear_packets();
    ASSERT_TRUE(hog.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, key_bytes(edge.x, edge.y))));
    ASSERT_TRUE(hog.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, key_bytes(KEY_LIMIT, 0))));
    ASSERT_TRUE(hog.wait_until([&] { return find_ready(hog.packets(), edge) < hog.packets().size(); }, {}, 60s));
    ASSERT_TRUE(hog.send(client_packet::rpc(SPAWN_ENTITY, Wire_Writer().u8(replication_wire::COW).s64(far.tile.x).s64(far.tile.y).bytes())));
    std::optional<Snapshot_Entity> cow;
    auto spawned_cow = [&] {
        Replicated_Objects seen_objects;
        for (const Received_Packet& packet : hog.packets()) read_upsert(packet, seen_objects);
        const std::vector<Snapshot_Entity> cows = seen_objects.entities_of(replication_wire::COW, hog_login.player_id);
        if (!cows.empty()) cow = cows.front();
        return cow.has_value();
    };
    ASSERT_TRUE(hog.wait_until(spawned_cow, {}, 30s)) << "no cow replicated from tile (" << far.tile.x << ", " << far.tile.y << ")";
    EXPECT_EQ(far.tile, cow->tile);
    EXPECT_EQ(static_cast<float>(far.tile.x * 32 + 16), cow->x);
    EXPECT_EQ(static_cast<float>(far.tile.y * 32 + 16), cow->y);

    // More chunks never loaded than the share, then all of them dropped and 200 new ones asked for: the
    // player's share is spent on the first ones, and unsubscribing gives none of it back. Sent at a pace the
    // server handles a client's requests at, so that none is refused for its rate instead.
    const std::int64_t beyond_share = PLAYER_CHUNKS + 76;
    std::vector<Bytes> requests;
    for (std::int64_t i = 0; i < beyond_share; ++i)
        requests.push_back(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, key_bytes(-3000 - i % 100, 3000 + i / 100)));
    for (std::int64_t i = 0; i < beyond_share; ++i)
        requests.push_back(client_packet::rpc(UNSUBSCRIBE_CHUNK, key_bytes(-3000 - i % 100, 3000 + i / 100)));
    for (std::int64_t i = 0; i < 200; ++i) requests.push_back(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, key_bytes(3000 + i, -3000)));
    send_paced(hog, requests, [&] { other.service_once(); });
    ASSERT_TRUE(hog.wait_for_sends_acknowledged([&] { other.service_once(); }, 60s));

    // A new player still gets its home chunk and its start, shown by the camera move.
    Test_Client newcomer;
    ASSERT_TRUE(newcomer.connect(port()));
    const Login_Reply newcomer_login = newcomer.log_in("newcomer", {}, 30s);
    ASSERT_EQ(client_wire::LOGIN_OK, newcomer_login.result);
    const Wire_Chunk_Key newcomer_home = home_of(newcomer_login);
    ASSERT_TRUE(newcomer.wait_until(
        [&] {
            return find_ready(newcomer.packets(), newcomer_home) < newcomer.packets().size() &&
                   find_event(newcomer.packets(), CAMERA_POSITION_SNAPSHOT) < newcomer.packets().size();
        },
        [&] {
            hog.service_once();
            other.service_once();
        },
        90s));
    // (Its Fobble may stand in a ring chunk around the home, which this client did not subscribe to, so the
    // camera move that follows the start is what shows the start was given.)

    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);
    const std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(0u, lines_containing(lines, "Created account 'alt"));
    EXPECT_EQ(1u, lines_containing(lines, "Ignoring subscription of player " + std::to_string(hog_login.player_id) + " to chunk (16384, 0)"));
    const std::size_t refusals = lines_containing(lines, "Refusing subscription of player " + std::to_string(hog_login.player_id));
    EXPECT_GE(refusals, 1u);
    EXPECT_LE(refusals, 20u) << "one line per interval, not one per request";
    // At most the hog's share, the edge chunk, three homes and what their starts searched; far from the
    // store's 4096. (The last heartbeat may come before the last chunks are made, so only the bound is read.)
    const long chunks = last_heartbeat_chunks(lines);
    EXPECT_LE(chunks, PLAYER_CHUNKS + 300);
}

}  // namespace
