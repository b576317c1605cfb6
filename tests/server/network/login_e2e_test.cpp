// Logging in to the real server: accounts on a fresh database, the messages of a full login in their
// order, the refusals, the logout and a restart. Absence of a message is shown by a later reply in order.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

class Login_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Sends the request and waits for its reply, the `nth` reply this client has had (from 1).
    static Login_Reply log_in(Test_Client& client, std::string_view name, std::size_t nth) {
        EXPECT_TRUE(client.send(client_packet::login_request(name)));
        EXPECT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY, nth));
        std::vector<Received_Packet> replies = client.of_type(client_wire::LOGIN_REPLY);
        if (replies.size() < nth) return {};
        return read_login_reply(replies[nth - 1]).value_or(Login_Reply{});
    }
    static std::size_t position_of(const std::vector<std::string>& lines, const std::string& text) {
        return static_cast<std::size_t>(std::find_if(lines.begin(), lines.end(), [&](const std::string& line) {
                                            return line.find(text) != std::string::npos;
                                        }) - lines.begin());
    }
    static std::size_t count_containing(const std::string& text, const std::string& part) { return count_of(text, part); }
    // The types of the packets, replication messages as 4 followed by their object type.
    static std::vector<int> kinds(const std::vector<Received_Packet>& packets) {
        std::vector<int> seen;
        for (const Received_Packet& packet : packets) {
            if (packet.type() == client_wire::REPLICATION && packet.bytes.size() >= 3) seen.push_back(400 + packet.bytes[2]);
            else if (packet.type() == client_wire::RPC_EVENT && packet.bytes.size() >= 3) seen.push_back(1000 + packet.bytes[1]);
            else seen.push_back(packet.type());
        }
        return seen;
    }

    // The positions of the CAMERA_POSITION_SNAPSHOT events, in arrival order.
    static std::vector<std::pair<float, float>> camera_moves(const Test_Client& client) {
        std::vector<std::pair<float, float>> moves;
        for (const Received_Packet& packet : client.packets()) {
            std::optional<Rpc_Event> event = read_rpc_event(packet);
            if (!event || event->id != 3) continue;
            Wire_Reader at(event->arguments);
            const float x = at.f32();
            const float y = at.f32();
            if (!at.failed() && at.at_end()) moves.emplace_back(x, y);
        }
        return moves;
    }
    static std::size_t chunk_ready_count(const Test_Client& client, Wire_Chunk_Key key) {
        std::size_t count = 0;
        for (const Received_Packet& packet : client.packets()) {
            std::optional<Chunk_Ready> ready = read_chunk_ready(packet);
            if (ready && ready->key == key) count += 1;
        }
        return count;
    }
    // Subscribes to the chunk and gives its snapshot: the one its next CHUNK_READY event closes.
    static std::optional<Chunk_Snapshot> subscribe(Test_Client& client, Wire_Chunk_Key key) {
        const std::size_t before = chunk_ready_count(client, key);
        EXPECT_TRUE(client.send(client_packet::rpc(36, Wire_Writer().s64(key.x).s64(key.y))));
        if (!client.wait_until([&] { return chunk_ready_count(client, key) > before; })) return std::nullopt;
        std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), key);
        while (snapshot) {
            std::optional<Chunk_Snapshot> next = find_chunk_snapshot(client.packets(), key, snapshot->ready_index + 1);
            if (!next) break;
            snapshot = std::move(next);
        }
        return snapshot;
    }

    Server_Run run;
};

// The start a new player is given: one Fobble, and beside it on the ground 1000 Gold and an Axe.
struct Start {
    std::uint64_t fobble = 0;
    std::uint64_t gold = 0;
    std::uint64_t axe = 0;
};

// Checks that the snapshot holds the player's one Fobble on the tile and the two ground stacks there, and
// gives their ids.
Start start_in(const Chunk_Snapshot& snapshot, std::uint64_t player, Wire_Tile tile) {
    Start start;
    EXPECT_FALSE(snapshot.malformed);
    const std::vector<Snapshot_Entity> fobbles = snapshot.entities_of(replication_wire::FOBBLE, player);
    EXPECT_EQ(1u, fobbles.size());
    if (!fobbles.empty()) {
        EXPECT_EQ(tile, fobbles[0].tile);
        start.fobble = fobbles[0].id;
    }
    const std::vector<Snapshot_Item> stacks = snapshot.items_on(tile);
    for (const Snapshot_Item& stack : stacks) {
        EXPECT_EQ(replication_wire::HOLDER_GROUND, stack.holder_kind);
        if (stack.kind == replication_wire::GOLD && stack.amount == 1000) start.gold = stack.id;
        if (stack.kind == replication_wire::AXE && stack.amount == 1) start.axe = stack.id;
    }
    EXPECT_EQ(2u, stacks.size());
    EXPECT_NE(0u, start.gold) << "no ground stack of 1000 Gold on the Fobble's tile";
    EXPECT_NE(0u, start.axe) << "no Axe on the Fobble's tile";
    return start;
}

constexpr int UPSERT_PLAYER = 407;
constexpr int CAMERA_POSITION_SNAPSHOT = 1003;
constexpr int CHUNK_READY = 1004;
constexpr int PLAYER_CONTRACT_SNAPSHOT = 1008;
constexpr int WORLD_CLOCK_SNAPSHOT = 1015;
constexpr int PLAYER_LOGIN = 1010;
constexpr int PLAYER_LOGOUT = 1011;

TEST_F(Login_E2e, AccountsLoginsRefusalsLogoutAndRestart) {
    Test_Client first;
    ASSERT_TRUE(first.connect(run.port.port()));
    Login_Reply ok = log_in(first, "ada", 1);
    ASSERT_EQ(client_wire::LOGIN_OK, ok.result);
    EXPECT_EQ(2u, ok.player_id);
    EXPECT_EQ(18u, first.of_type(client_wire::LOGIN_REPLY)[0].bytes.size());
    // Every player (the two seeded accounts and the new one) and the player's contracts before the reply;
    // the announcement after it.
    ASSERT_TRUE(first.wait_for_type(client_wire::RPC_EVENT, 3));
    std::vector<int> order = kinds(first.packets());
    order.resize(7);
    EXPECT_THAT(order, testing::ElementsAre(UPSERT_PLAYER, UPSERT_PLAYER, UPSERT_PLAYER, PLAYER_CONTRACT_SNAPSHOT,
                                            client_wire::LOGIN_REPLY, WORLD_CLOCK_SNAPSHOT, PLAYER_LOGIN));
    EXPECT_EQ(11u, first.packets()[3].bytes.size()) << "no contracts";
    // The camera looks at the centre of the new home chunk, (20, 0) for the first claim.
    EXPECT_EQ(20992.0f, ok.camera_x);
    EXPECT_EQ(512.0f, ok.camera_y);
    // Then the home chunk's snapshot with its CHUNK_READY, owned by the player, and one camera move to the
    // starter Fobble's tile.
    auto seen = [&](int kind) {
        const std::vector<int> all = kinds(first.packets());
        return std::count(all.begin(), all.end(), kind);
    };
    ASSERT_TRUE(first.wait_until([&] { return seen(CHUNK_READY) >= 1 && seen(CAMERA_POSITION_SNAPSHOT) >= 1; }, {}, 60s));
    ASSERT_TRUE(first.wait_until([&] { return chunk_ready_count(first, Wire_Chunk_Key{20, 0}) >= 1; }, {}, 60s));
    const std::optional<Chunk_Snapshot> home_snapshot = find_chunk_snapshot(first.packets(), Wire_Chunk_Key{20, 0});
    ASSERT_TRUE(home_snapshot);
    EXPECT_FALSE(home_snapshot->malformed);
    EXPECT_EQ(2u, home_snapshot->ready.owner);
    EXPECT_FALSE(home_snapshot->blocks.empty()) << "the home chunk's blocks come before its CHUNK_READY";
    EXPECT_EQ(1, seen(CAMERA_POSITION_SNAPSHOT));
    // The camera move names the starter Fobble's tile. The Fobble was made after the home snapshot went
    // out, so its UPSERT reaches the owner's peer in a publish, after the move.
    const std::pair<float, float> fobble_camera = camera_moves(first).at(0);
    const Wire_Tile fobble_tile = tile_of_position(fobble_camera.first, fobble_camera.second);
    EXPECT_EQ(fobble_tile.x * 32 + 16.0f, fobble_camera.first) << "the camera looks at the tile's centre";
    EXPECT_EQ(fobble_tile.y * 32 + 16.0f, fobble_camera.second);
    std::size_t camera_at = 0;
    while (!read_rpc_event(first.packets()[camera_at]) || read_rpc_event(first.packets()[camera_at])->id != 3) ++camera_at;
    auto published_fobbles = [&] {
        Replicated_Objects published;
        for (std::size_t at = camera_at + 1; at < first.packets().size(); ++at) read_upsert(first.packets()[at], published);
        return published.entities_of(replication_wire::FOBBLE, 2);
    };
    ASSERT_TRUE(first.wait_until([&] { return !published_fobbles().empty(); })) << "the new Fobble was not published";
    for (const Snapshot_Entity& fobble : published_fobbles()) {
        EXPECT_EQ(published_fobbles()[0].id, fobble.id) << "a second Fobble";
        EXPECT_EQ(fobble_tile, fobble.tile);
    }
    const std::uint64_t fobble_id = published_fobbles()[0].id;
    EXPECT_EQ("t", run.database.query_value("SELECT starting_bundle_issued FROM users WHERE id = 2"));
    EXPECT_EQ("t", run.database.query_value("SELECT camera_position_set FROM users WHERE id = 2"));
    EXPECT_EQ("ada", run.database.query_value("SELECT username FROM users WHERE id = 2"));

    // The same request on that peer: only the reply; another name: refused before any account is made.
    first.clear_packets();
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(first, "ada", 1).result);
    ASSERT_EQ(client_wire::LOGIN_ALREADY_AUTHENTICATED, log_in(first, "bob", 2).result);
    EXPECT_THAT(first.of_type(client_wire::LOGIN_REPLY)[1].bytes, testing::ElementsAre(3, 4));
    {
        const std::vector<int> after = kinds(first.packets());
        EXPECT_EQ(0, std::count(after.begin(), after.end(), UPSERT_PLAYER));
        EXPECT_EQ(0, std::count(after.begin(), after.end(), PLAYER_LOGIN));
        EXPECT_EQ(1, std::count(after.begin(), after.end(), WORLD_CLOCK_SNAPSHOT));
    }
    EXPECT_EQ("0", run.database.query_value("SELECT count(*) FROM users WHERE username = 'bob'"));

    // The first name from a second client.
    Test_Client second;
    ASSERT_TRUE(second.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_ALREADY_LOGGED_IN, log_in(second, "ada", 1).result);
    EXPECT_THAT(second.of_type(client_wire::LOGIN_REPLY)[0].bytes, testing::ElementsAre(3, 3));

    // A third client logged in sees the first one leave; the second then logs in in full.
    Test_Client watcher;
    ASSERT_TRUE(watcher.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(watcher, "watcher", 1).result);
    ASSERT_TRUE(first.disconnect());
    ASSERT_TRUE(run.log_shows("[Info] ada disconnected."));
    ASSERT_TRUE(watcher.wait_until([&] {
        const std::vector<int> seen = kinds(watcher.packets());
        return std::find(seen.begin(), seen.end(), PLAYER_LOGOUT) != seen.end();
    }));
    std::optional<Rpc_Event> logout;
    for (const Received_Packet& packet : watcher.packets()) {
        std::optional<Rpc_Event> event = read_rpc_event(packet);
        if (event && event->id == 11) logout = event;
    }
    ASSERT_TRUE(logout.has_value());
    EXPECT_EQ(2u, Wire_Reader(logout->arguments).u64());
    second.clear_packets();
    Login_Reply later = log_in(second, "ada", 1);
    ASSERT_EQ(client_wire::LOGIN_OK, later.result);
    const std::vector<int> full = kinds(second.packets());
    EXPECT_EQ(4, std::count(full.begin(), full.end(), UPSERT_PLAYER)) << "the seeded two, ada and the watcher";
    EXPECT_EQ(fobble_camera.first, later.camera_x) << "the camera saved with the start";
    EXPECT_EQ(fobble_camera.second, later.camera_y);
    // The chunk of the Fobble's tile holds the start as it was left; by its CHUNK_READY, which follows the
    // relogin's starter attempt, no camera move came: the start is not given twice.
    std::optional<Chunk_Snapshot> at_fobble = subscribe(second, chunk_of_tile(fobble_tile));
    ASSERT_TRUE(at_fobble);
    const Start start = start_in(*at_fobble, 2, fobble_tile);
    EXPECT_EQ(fobble_id, start.fobble);
    EXPECT_TRUE(camera_moves(second).empty());

    Test_Client never;
    ASSERT_TRUE(never.connect(run.port.port()));
    ASSERT_TRUE(never.disconnect());
    ASSERT_TRUE(run.log_shows("player disconnected before logging in"));
    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code) << result.err;

    std::vector<std::string> lines = run.log_lines();
    const std::size_t registered = position_of(lines, "[Info] [Network] Registered new player id=2 username='ada' colour=(1, 1, 1)");
    const std::size_t created = position_of(lines, "[Info] [Database] Created account 'ada' (id=2).");
    EXPECT_LT(registered, created);
    EXPECT_LT(created, lines.size());
    EXPECT_EQ(1, std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
                  return line.find("Claimed home chunk (20, 0) for player 2 ") != std::string::npos;
              }));

    // After a restart the account is the same: same id, no new account.
    const std::vector<std::filesystem::path> before = run.log_files();
    run.respawn();
    ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    Test_Client back;
    ASSERT_TRUE(back.connect(run.port.port()));
    Login_Reply again = log_in(back, "ada", 1);
    EXPECT_EQ(client_wire::LOGIN_OK, again.result);
    EXPECT_EQ(2u, again.player_id);
    EXPECT_EQ(fobble_camera.first, again.camera_x);
    EXPECT_EQ(fobble_camera.second, again.camera_y);
    // The home snapshot of the relogin carries the start, read back from its rows under the same ids; a
    // later snapshot of the same chunk shows that no camera move and no second Fobble followed.
    const Wire_Chunk_Key home{20, 0};
    ASSERT_TRUE(back.wait_until([&] { return chunk_ready_count(back, home) >= 1; }));
    std::optional<Chunk_Snapshot> home_again = find_chunk_snapshot(back.packets(), home);
    ASSERT_TRUE(home_again);
    EXPECT_EQ(2u, home_again->ready.owner);
    // While the home chunk is still generating, the start may be given in a READY chunk of the ring around
    // it; then that chunk's snapshot carries it.
    const Wire_Chunk_Key start_chunk = chunk_of_tile(fobble_tile);
    std::optional<Chunk_Snapshot> at_start = home_again;
    if (start_chunk != home) at_start = subscribe(back, start_chunk);
    ASSERT_TRUE(at_start);
    const Start restored = start_in(*at_start, 2, fobble_tile);
    EXPECT_EQ(start.fobble, restored.fobble);
    EXPECT_EQ(start.gold, restored.gold);
    EXPECT_EQ(start.axe, restored.axe);
    std::optional<Chunk_Snapshot> start_later = subscribe(back, start_chunk);
    ASSERT_TRUE(start_later);
    EXPECT_EQ(1u, start_later->entities_of(replication_wire::FOBBLE, 2).size());
    EXPECT_TRUE(camera_moves(back).empty()) << "a second start";
    const std::string stored_start = "SELECT concat_ws(',', (SELECT count(*) FROM entities WHERE owner_id = 2 AND NOT deleted), "
                                     "(SELECT count(*) FROM entities WHERE id = " + std::to_string(start.fobble) + "), "
                                     "(SELECT count FROM item_stacks WHERE id = " + std::to_string(start.gold) + "), "
                                     "(SELECT count FROM item_stacks WHERE id = " + std::to_string(start.axe) + "))";
    EXPECT_EQ("1,1,1000,1", run.database.query_value(stored_start));
    Server_Run_Result restarted = run.stop();
    EXPECT_EQ(0, restarted.exit_code) << restarted.err;
    // The restarted run's own log file, which keeps every line the console may have dropped.
    std::string restarted_log;
    for (const std::filesystem::path& file : run.log_files())
        if (std::find(before.begin(), before.end(), file) == before.end()) restarted_log += read_text_file(file);
    EXPECT_EQ(before.size() + 1, run.log_files().size());
    EXPECT_NE(std::string::npos, restarted_log.find(SERVER_READY_TEXT)) << "the restarted run's log is read";
    EXPECT_EQ(0u, count_containing(restarted_log, "Created account"));
    EXPECT_EQ(0u, count_containing(restarted_log, "Registered new player"));
    EXPECT_EQ(0u, count_containing(restarted_log, "Claimed home chunk"));
}

}  // namespace
