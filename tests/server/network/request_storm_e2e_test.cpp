// Eight clients send every request kind with random arguments, against the real server binary, for a few
// seconds from a fixed seed: tiles near their homes, ids of blocks and creatures they have seen or made up,
// amounts, prices and kinds in and out of range, a few unreadable packets; a client whose connection the
// server closes comes back. The server must stay up, stop cleanly, report nothing under a sanitizer, and
// keep every coin and axe it gave: Gold and Axes are only ever moved, never made or used up, after the
// starts.
//
// FOBBLES_STORM_SECONDS makes the storm longer (run it so in a build with FOBBLES_SANITIZE=address,undefined
// for the long form); FOBBLES_STORM_SEED picks another seed.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::size_t CLIENTS = 8;
constexpr std::uint16_t LAST_REQUEST_ID = 38;
constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT_EVENT = 3;
constexpr std::uint8_t DEBUG_QUERY_GAME_STATE = 7;

double storm_seconds() {
    const char* text = std::getenv("FOBBLES_STORM_SECONDS");
    const double seconds = text ? std::atof(text) : 0.0;
    return seconds > 0 ? seconds : 3.0;
}

std::uint64_t storm_seed() {
    const char* text = std::getenv("FOBBLES_STORM_SEED");
    return text ? std::strtoull(text, nullptr, 10) : 20261213;
}

struct Seen_Block {
    std::uint64_t id = 0;
    Wire_Tile tile;
};

struct Storm_Client {
    std::unique_ptr<Test_Client> client;
    std::string name;
    std::uint64_t player = 0;
    Wire_Chunk_Key home;
    std::vector<Seen_Block> blocks;
    std::vector<std::uint64_t> creatures;
    std::size_t read_up_to = 0;
    std::int64_t sent = 0;
    std::int64_t reconnects = 0;
};

class Request_Storm_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // A closed connection's logout may still be on its way to the server: the login is tried again a while.
    // A failure says what the last login got and what the server wrote about the connection and the player.
    testing::AssertionResult connect(Storm_Client& who) {
        int last_result = -1;
        for (int attempt = 0; attempt < 40; ++attempt) {
            who.client = std::make_unique<Test_Client>();
            who.read_up_to = 0;
            if (!who.client->connect(run.port.port(), {}, 20s)) continue;
            const Login_Reply reply = log_in(*who.client, who.name);
            last_result = reply.result;
            if (reply.result == client_wire::LOGIN_OK) {
                who.player = reply.player_id;
                who.home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
                return testing::AssertionSuccess();
            }
            who.client->disconnect({}, 5s);
            std::this_thread::sleep_for(250ms);
        }
        testing::AssertionResult failure = testing::AssertionFailure();
        failure << who.name << " could not log in again; last login result " << last_result << "; the server's lines:\n";
        const std::string player = who.player ? "player " + std::to_string(who.player) : who.name;
        for (const std::string& line : run.log_lines())
            if (line.find(who.name) != std::string::npos || line.find(player) != std::string::npos ||
                line.find("heartbeat") != std::string::npos || line.find("DISCONNECT") != std::string::npos)
                failure << line << "\n";
        return failure;
    }

    // The blocks and creatures of the snapshots and upserts that arrived since the last look.
    static void learn(Storm_Client& who) {
        Replicated_Objects seen;
        const std::vector<Received_Packet>& packets = who.client->packets();
        for (; who.read_up_to < packets.size(); ++who.read_up_to) read_upsert(packets[who.read_up_to], seen);
        for (const Snapshot_Block& block : seen.blocks)
            if (who.blocks.size() < 4096) who.blocks.push_back({block.id, block.tile});
        for (const Snapshot_Entity& entity : seen.entities)
            if (who.creatures.size() < 4096) who.creatures.push_back(entity.id);
        who.client->clear_packets();
        who.read_up_to = 0;
    }

    Server_Run run;
};

class Storm_Arguments {
public:
    Storm_Arguments(std::mt19937_64& random, const Storm_Client& who, const std::vector<std::uint64_t>& players)
        : random_(random), who_(who), players_(players) {}

    std::int64_t pick(std::int64_t low, std::int64_t high) { return std::uniform_int_distribution<std::int64_t>(low, high)(random_); }
    bool chance(int percent) { return pick(0, 99) < percent; }

    // A tile near home most of the time, else anywhere in or out of the world.
    Wire_Tile tile() {
        if (chance(85)) return {who_.home.x * 32 + pick(-40, 72), who_.home.y * 32 + pick(-40, 72)};
        return {static_cast<std::int64_t>(random_()), pick(-(std::int64_t(1) << 20), std::int64_t(1) << 20)};
    }
    // A block the client has seen with its own tile, or a made-up one.
    Seen_Block block() {
        if (!who_.blocks.empty() && chance(75)) return who_.blocks[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(who_.blocks.size()) - 1))];
        return {static_cast<std::uint64_t>(pick(0, 5000)), tile()};
    }
    std::uint64_t creature() {
        if (!who_.creatures.empty() && chance(75))
            return who_.creatures[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(who_.creatures.size()) - 1))];
        return random_();
    }
    std::uint64_t player() { return chance(80) ? players_[static_cast<std::size_t>(pick(0, static_cast<std::int64_t>(players_.size()) - 1))] : random_(); }
    std::uint8_t item() { return static_cast<std::uint8_t>(pick(0, 12)); }
    std::int64_t amount() { return chance(90) ? pick(-2, 1200) : static_cast<std::int64_t>(random_()); }
    float coordinate() {
        switch (pick(0, 9)) {
        case 0: return std::numeric_limits<float>::quiet_NaN();
        case 1: return 1e38f;
        case 2: return -std::numeric_limits<float>::infinity();
        default: return static_cast<float>(pick(-50000, 50000));
        }
    }

    Wire_Writer& at_block(Wire_Writer& out) {
        const Seen_Block b = block();
        return out.s64(b.tile.x).s64(b.tile.y).u64(b.id);
    }
    Wire_Writer& at(Wire_Writer& out, Wire_Tile t) { return out.s64(t.x).s64(t.y); }

    // The arguments of the request, laid out as the request table gives them.
    Bytes arguments(std::uint16_t id) {
        Wire_Writer out;
        switch (id) {
        case 1: case 4: case 21: out.u64(chance(50) ? static_cast<std::uint64_t>(pick(0, 40)) : random_()); break;
        case 2: case 3: at_block(out).u8(item()).s64(amount()).s64(amount()); break;
        case 5: at_block(out).u8(static_cast<std::uint8_t>(pick(0, 3))).u64(static_cast<std::uint64_t>(pick(0, 200))); break;
        case 6: {
            const Seen_Block b = block();
            at(out.u64(b.id), b.tile).u8(static_cast<std::uint8_t>(pick(0, 3))).u8(item());
            out.s32(static_cast<std::int32_t>(amount()));
            break;
        }
        case 8: out.f64(static_cast<double>(coordinate())).f64(static_cast<double>(coordinate())); break;
        case 9: case 13: case 14: case 16: case 18: case 25: case 26: case 37: at_block(out); break;
        case 10: case 11: at_block(out).u8(item()).s64(amount()); break;
        case 12: case 20: case 32: case 34: at(at(out, tile()), tile()); break;
        case 19: out.u64(player()).u64(player()).s64(0).u64(static_cast<std::uint64_t>(pick(0, 40))); break;
        case 22: {
            const Seen_Block b = block();
            at(out.u64(b.id), b.tile).u64(static_cast<std::uint64_t>(pick(0, 20)));
            break;
        }
        case 23: out.f32(coordinate()).f32(coordinate()); break;
        case 24: out.u64(creature()); break;
        case 27: for (int h = 0; h < 24; ++h) out.u8(static_cast<std::uint8_t>(pick(0, 5))); break;
        case 28: case 29: case 31: case 33: at(out, tile()); break;
        case 30: at(out.u8(static_cast<std::uint8_t>(pick(0, 4))), tile()); break;
        case 35: at(out, tile()).u8(static_cast<std::uint8_t>(pick(0, 4))); break;
        case 36: case 38: out.s64(who_.home.x + pick(-3, 3)).s64(who_.home.y + pick(-3, 3)); break;
        default: break;  // no arguments (7, 15, 17), or an id no request has
        }
        return out.bytes();
    }

    // One packet: nearly always a request with arguments of its layout; now and then one cut short, a second
    // login, a game-state query or bytes of no type.
    Bytes packet() {
        const std::int64_t roll = pick(0, 999);
        if (roll == 0) return Bytes{static_cast<std::uint8_t>(pick(0, 255)), static_cast<std::uint8_t>(pick(0, 255))};
        if (roll == 1) return client_packet::login_request(who_.name);
        if (roll == 2) return Wire_Writer().u8(DEBUG_QUERY_GAME_STATE).s64(0).s64(0).s64(10).s64(10).u64(who_.player).bytes();
        const std::uint16_t id = static_cast<std::uint16_t>(pick(0, LAST_REQUEST_ID + 1));
        Bytes request = client_packet::rpc(id, arguments(id));
        if (roll == 3 && request.size() > 3) request.resize(static_cast<std::size_t>(pick(3, static_cast<std::int64_t>(request.size()) - 1)));
        return request;
    }

private:
    std::mt19937_64& random_;
    const Storm_Client& who_;
    const std::vector<std::uint64_t>& players_;
};

TEST_F(Request_Storm_E2e, EveryRequestKindWithRandomArgumentsNeitherStopsTheServerNorMakesOrLosesGold) {
    std::vector<Storm_Client> clients(CLIENTS);
    std::vector<std::uint64_t> players;
    for (std::size_t i = 0; i < CLIENTS; ++i) {
        clients[i].name = "storm" + std::to_string(i);
        ASSERT_TRUE(connect(clients[i])) << clients[i].name;
        players.push_back(clients[i].player);
    }
    // Every start is given before the storm, so that the Gold and Axes there are to keep are known.
    for (Storm_Client& who : clients) {
        ASSERT_TRUE(who.client->wait_until(
            [&] {
                for (const Received_Packet& packet : who.client->packets())
                    if (const std::optional<Rpc_Event> event = read_rpc_event(packet); event && event->id == CAMERA_POSITION_SNAPSHOT_EVENT)
                        return true;
                return false;
            },
            {}, 90s))
            << who.name;
        ASSERT_TRUE(subscribe_and_wait(*who.client, {who.home}));
        learn(who);
    }

    std::mt19937_64 random(storm_seed());
    const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(storm_seconds());
    std::int64_t rounds = 0;
    while (std::chrono::steady_clock::now() < end) {
        for (Storm_Client& who : clients) {
            if (who.client->disconnected()) {
                // Closed for its unreadable packets: the player comes back, as a client would.
                who.reconnects += 1;
                ASSERT_TRUE(connect(who));
                continue;
            }
            Storm_Arguments make(random, who, players);
            for (int i = 0; i < 40; ++i) {
                const Bytes bytes = make.packet();
                enet_peer_send(who.client->peer(), 0, enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE));
                who.sent += 1;
            }
            who.client->service_once();
            if (rounds % 10 == 0) learn(who);
        }
        rounds += 1;
    }
    // Every request sent is taken in, or its connection has been closed for its refusals meanwhile (the
    // closed client's queue then never empties, so waiting on it alone would outlast any timeout). One
    // deadline for all eight keeps the test inside the test runner's own limit.
    const auto deadline = std::chrono::steady_clock::now() + 150s;
    for (Storm_Client& who : clients) {
        bool settled = false;
        while (!settled && std::chrono::steady_clock::now() < deadline)
            settled = who.client->disconnected() || who.client->wait_for_sends_acknowledged({}, 1s);
        EXPECT_TRUE(settled) << who.name;
    }

    // Still serving: a newcomer logs in and is answered (from another address: the storm's may hold its
    // whole share still).
    Test_Client newcomer("127.0.0.2");
    ASSERT_TRUE(newcomer.connect(run.port.port()));
    EXPECT_EQ(client_wire::LOGIN_OK, log_in(newcomer, "after_the_storm").result);

    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);
    const std::string err = run.process->err();
    EXPECT_EQ(err.find("runtime error"), std::string::npos) << err.substr(0, 4000);
    EXPECT_EQ(err.find("Sanitizer"), std::string::npos) << err.substr(0, 4000);
    std::int64_t sent = 0;
    std::int64_t reconnects = 0;
    for (const Storm_Client& who : clients) {
        sent += who.sent;
        reconnects += who.reconnects;
    }
    RecordProperty("requests", std::to_string(sent));
    RecordProperty("reconnects", std::to_string(reconnects));

    // Every start gave 1000 Gold and an Axe; whatever the storm did, they are all still there, on the
    // ground, carried, in stockpiles or in custody.
    const std::string starts = run.database.query_value("SELECT count(*) FROM users WHERE starting_bundle_issued");
    ASSERT_GE(std::stoll(starts), static_cast<long long>(CLIENTS));
    auto live_sum = [&](const char* kind) {
        return run.database.query_value(std::string("SELECT coalesce(sum(s.count), 0) FROM item_stacks s JOIN item_types t ON "
                                                    "t.id = s.item_type WHERE t.name = '") +
                                        kind + "' AND (s.state & 1) = 0");
    };
    EXPECT_EQ(live_sum("Gold"), std::to_string(1000 * std::stoll(starts))) << sent << " requests";
    EXPECT_EQ(live_sum("Axe"), starts);
    EXPECT_EQ("0", run.database.query_value("SELECT count(*) FROM item_stacks WHERE count < 0"));
}

}  // namespace
