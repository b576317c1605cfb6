// What a logged-in client's refused requests cost, against the real server binary with a bound of three
// creatures per player: a camera nowhere in the world is not kept for the next login; creatures past the
// bound are refused; a deposit to an exchange that none of the player's fobbles can reach is refused and
// reserves nothing; and a flood of twenty thousand requests of two kinds, refused by the game or, past the
// connection's rate, unread, leaves a few lines per interval and kind, each refusal counted in a line or a
// summary, while another client's queries are answered about as fast as before the flood and the flooding
// connection, beyond its rate for a few seconds only, stays open.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t EXCHANGE_DEPOSIT_RPC = 10;
constexpr std::uint16_t GET_ECONOMY_SNAPSHOT_RPC = 15;
constexpr std::uint16_t REJECT_PLAYER_CONTRACT_RPC = 21;
constexpr std::uint16_t SAVE_CAMERA_POSITION_RPC = 23;
constexpr std::uint16_t SPAWN_ENTITY_RPC = 30;
constexpr std::uint16_t SUBSCRIBE_CHUNK_RPC = 36;
constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT_EVENT = 3;
constexpr std::uint16_t ECONOMY_SNAPSHOT_EVENT = 5;
constexpr int FLOOD = 10000;
constexpr std::int64_t CREATURE_BOUND = 3;

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    std::size_t n = 0;
    for (const std::string& line : lines) n += line.find(text) != std::string::npos;
    return n;
}

// The refusals summed up in the lines that contain the text: the N of each "(N more from ...)".
std::int64_t summed_up(const std::vector<std::string>& lines, const std::string& text) {
    std::int64_t n = 0;
    for (const std::string& line : lines) {
        if (line.find(text) == std::string::npos) continue;
        const std::size_t open = line.rfind("(");
        if (open != std::string::npos) n += std::stoll(line.substr(open + 1));
    }
    return n;
}

double median_of(std::vector<double> seconds) {
    std::sort(seconds.begin(), seconds.end());
    const std::size_t n = seconds.size();
    return n == 0 ? 0.0 : n % 2 ? seconds[n / 2] : (seconds[n / 2 - 1] + seconds[n / 2]) / 2;
}

bool has_event(const Test_Client& client, std::uint16_t id, std::size_t from = 0) {
    for (std::size_t i = from; i < client.packets().size(); ++i) {
        const std::optional<Rpc_Event> event = read_rpc_event(client.packets()[i]);
        if (event && event->id == id) return true;
    }
    return false;
}

class Request_Refusals_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        run.extra_environment["FOBBLES_PLAYER_CREATURE_LIMIT"] = std::to_string(CREATURE_BOUND);
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Subscribes the chunk and gives its snapshot once it is READY.
    static std::optional<Chunk_Snapshot> load_chunk(Test_Client& client, Wire_Chunk_Key key) {
        const std::size_t from = client.packets().size();
        if (!client.send(client_packet::rpc(SUBSCRIBE_CHUNK_RPC, Wire_Writer().s64(key.x).s64(key.y).bytes()))) return std::nullopt;
        std::optional<Chunk_Snapshot> snapshot;
        client.wait_until([&] { return (snapshot = find_chunk_snapshot(client.packets(), key, from)).has_value(); }, {}, 90s);
        return snapshot;
    }

    Server_Run run;
};

TEST_F(Request_Refusals_E2e, RefusedRequestsAreKeptOutOfTheWorldAndOutOfTheLog) {
    Test_Client flooder;
    ASSERT_TRUE(flooder.connect(run.port.port()));
    const Login_Reply login = log_in(flooder, "flooder");
    ASSERT_EQ(client_wire::LOGIN_OK, login.result);
    const std::uint64_t player = login.player_id;
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(login.camera_x, login.camera_y));
    // The start (Fobble, Gold and Axe) is given before the camera move.
    ASSERT_TRUE(flooder.wait_until([&] { return has_event(flooder, CAMERA_POSITION_SNAPSHOT_EVENT); }, {}, 90s));
    const std::optional<Chunk_Snapshot> home_snapshot = load_chunk(flooder, home);
    ASSERT_TRUE(home_snapshot && !home_snapshot->malformed);
    const std::vector<Wire_Tile> land = free_land_beside_trees(*home_snapshot);
    ASSERT_GE(land.size(), 2u);

    Test_Client bystander;
    ASSERT_TRUE(bystander.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(bystander, "bystander").result);

    // A camera that is not a number, then one far outside the world: neither is kept.
    const float nan = std::numeric_limits<float>::quiet_NaN();
    ASSERT_TRUE(flooder.send(client_packet::rpc(SAVE_CAMERA_POSITION_RPC, Wire_Writer().f32(nan).f32(100.0f).bytes())));
    ASSERT_TRUE(flooder.send(client_packet::rpc(SAVE_CAMERA_POSITION_RPC, Wire_Writer().f32(1e38f).f32(100.0f).bytes())));
    ASSERT_TRUE(run.log_shows("Ignoring camera of player " + std::to_string(player) + " at ("));

    // Creatures: the starter Fobble and two more fit under the bound of three; the rest are refused.
    for (int i = 0; i < 5; ++i)
        ASSERT_TRUE(flooder.send(client_packet::rpc(SPAWN_ENTITY_RPC, Wire_Writer().u8(replication_wire::COW).s64(land[0].x).s64(land[0].y).bytes())));
    ASSERT_TRUE(run.log_shows("Refused SPAWN_ENTITY command of player " + std::to_string(player) + " from 127.0.0.1:"));
    auto own_cows = [&] {
        Replicated_Objects seen;
        for (const Received_Packet& packet : flooder.packets()) read_upsert(packet, seen);
        std::vector<std::uint64_t> ids;
        for (const Snapshot_Entity& cow : seen.entities_of(replication_wire::COW, player))
            if (std::find(ids.begin(), ids.end(), cow.id) == ids.end()) ids.push_back(cow.id);
        return ids.size();
    };
    ASSERT_TRUE(flooder.wait_until([&] { return own_cows() >= 2; }, {}, 20s));

    // An exchange in a chunk far from every chunk the player's Fobble could walk through: the deposit to it
    // is refused, and none of the player's Gold is set aside for it.
    std::optional<Chunk_Snapshot> far;
    std::vector<Wire_Tile> far_land;
    for (std::int64_t step = 40; step < 400 && far_land.empty(); step += 40) {
        far = load_chunk(flooder, {home.x + step, home.y + step});
        ASSERT_TRUE(far && !far->malformed);
        far_land = free_land_beside_trees(*far);
    }
    ASSERT_FALSE(far_land.empty()) << "no free land in the far chunks tried";
    ASSERT_TRUE(flooder.send(client_packet::rpc(request_id::SPAWN_EXCHANGE, tile_request(far_land[0]))));
    std::uint64_t exchange = 0;
    ASSERT_TRUE(flooder.wait_until(
        [&] {
            Replicated_Objects seen;
            for (const Received_Packet& packet : flooder.packets()) read_upsert(packet, seen);
            for (const Snapshot_Block& block : seen.blocks)
                if (block.kind == replication_wire::EXCHANGE && block.tile == far_land[0]) exchange = block.id;
            return exchange != 0;
        },
        {}, 20s));
    const std::size_t before_deposit = flooder.packets().size();
    ASSERT_TRUE(flooder.send(client_packet::rpc(
        EXCHANGE_DEPOSIT_RPC,
        Wire_Writer().s64(far_land[0].x).s64(far_land[0].y).u64(exchange).u8(replication_wire::GOLD).s64(16).bytes())));
    std::optional<Wire_Exchange_Result> verdict;
    ASSERT_TRUE(flooder.wait_until(
        [&] {
            for (std::size_t i = before_deposit; i < flooder.packets().size() && !verdict; ++i)
                verdict = read_exchange_action_result(flooder.packets()[i]);
            return verdict.has_value();
        },
        {}, 20s));
    EXPECT_EQ(verdict->result, world_state_wire::EXCHANGE_INVALID_REQUEST);

    // The flood: unknown contracts to reject and creatures past the bound, interleaved, while the bystander
    // asks for its economy snapshot and waits for each answer, timed from the send to the answer's arrival.
    // The same asks are timed first with the flooder quiet, for the speed to compare with.
    std::int64_t answered = 0;
    std::vector<double>* timed = nullptr;
    auto ask_bystander = [&] {
        const std::size_t from = bystander.packets().size();
        const auto sent = std::chrono::steady_clock::now();
        if (!bystander.send(client_packet::rpc(GET_ECONOMY_SNAPSHOT_RPC))) return false;
        const bool got = bystander.wait_until([&] { return has_event(bystander, ECONOMY_SNAPSHOT_EVENT, from); },
                                              [&] { flooder.service_once(); }, 20s);
        if (got && timed) timed->push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - sent).count());
        answered += got;
        return got;
    };
    std::vector<double> before_flood;
    timed = &before_flood;
    for (int i = 0; i < FLOOD / 500; ++i) ASSERT_TRUE(ask_bystander());
    std::vector<double> during_flood;
    timed = &during_flood;
    const auto flood_start = std::chrono::steady_clock::now();
    for (int i = 0; i < FLOOD; ++i) {
        const Bytes reject = client_packet::rpc(REJECT_PLAYER_CONTRACT_RPC, Wire_Writer().u64(900000000 + static_cast<std::uint64_t>(i)).bytes());
        const Bytes cow = client_packet::rpc(SPAWN_ENTITY_RPC, Wire_Writer().u8(replication_wire::COW).s64(land[1].x).s64(land[1].y).bytes());
        enet_peer_send(flooder.peer(), 0, enet_packet_create(reject.data(), reject.size(), ENET_PACKET_FLAG_RELIABLE));
        enet_peer_send(flooder.peer(), 0, enet_packet_create(cow.data(), cow.size(), ENET_PACKET_FLAG_RELIABLE));
        if (i % 500 == 499) {
            flooder.service_once();
            ASSERT_TRUE(ask_bystander()) << "the bystander's query went unanswered during the flood, at " << i;
        }
    }
    ASSERT_TRUE(flooder.wait_for_sends_acknowledged([&] { bystander.service_once(); }, 120s));
    ASSERT_TRUE(ask_bystander());
    // The requests the server took in are handled a few a frame, in order: once the flooder's own query,
    // sent when its rate has room again, is answered, every one before it has been handled (and none is
    // dropped by the disconnect below).
    std::this_thread::sleep_for(100ms);
    const std::size_t before_own_query = flooder.packets().size();
    ASSERT_TRUE(flooder.send(client_packet::rpc(GET_ECONOMY_SNAPSHOT_RPC)));
    ASSERT_TRUE(flooder.wait_until([&] { return has_event(flooder, ECONOMY_SNAPSHOT_EVENT, before_own_query); }, [&] { bystander.service_once(); }, 30s));
    const auto flood_seconds = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - flood_start).count();
    EXPECT_EQ(answered, 2 * (FLOOD / 500) + 1);
    // As fast as before: the typical answer during the flood within a few times the typical one before it,
    // with a slack for a loaded machine's scheduling; and none but one kept waiting long. Both sets are taken
    // on the same machine a moment apart, so a slow machine slows both. A flood that starved the bystander
    // would hold back answer after answer; one late answer alone is a loaded machine's stall of this process
    // or the server, so the second slowest is the one held to the bound.
    const double typical_before = median_of(before_flood);
    const double typical_during = median_of(during_flood);
    std::vector<double> by_time = during_flood;
    std::sort(by_time.begin(), by_time.end(), std::greater<>());
    const double slowest_during = by_time.size() > 1 ? by_time[1] : by_time.front();
    RecordProperty("bystander_median_ms_before", std::to_string(typical_before * 1000));
    RecordProperty("bystander_median_ms_during", std::to_string(typical_during * 1000));
    RecordProperty("bystander_second_slowest_ms_during", std::to_string(slowest_during * 1000));
    std::string each;
    for (double t : during_flood) each += " " + std::to_string(static_cast<int>(t * 1000));
    RecordProperty("bystander_ms_during", each);
    EXPECT_LE(typical_during, 4 * typical_before + 0.1)
        << "median answer " << typical_during * 1000 << " ms during the flood, " << typical_before * 1000 << " ms before";
    EXPECT_LE(slowest_during, 1.0) << "the second slowest answer during the flood; all, in ms:" << each;
    EXPECT_TRUE(flooder.connected() && !flooder.disconnected()) << "a flood of a few seconds does not end a connection";
    const std::uint16_t flooder_port = flooder.local_port();
    EXPECT_EQ(own_cows(), 2u);

    // The flooder comes back: its camera is its home, not a stored NaN.
    ASSERT_TRUE(flooder.disconnect());
    Test_Client again;
    ASSERT_TRUE(again.connect(run.port.port()));
    const Login_Reply back = log_in(again, "flooder");
    ASSERT_EQ(client_wire::LOGIN_OK, back.result);
    EXPECT_TRUE(std::isfinite(back.camera_x) && std::isfinite(back.camera_y));
    EXPECT_LT(std::fabs(back.camera_x), 16777216.0f);

    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);
    const std::vector<std::string> lines = run.log_lines();
    const std::string id = std::to_string(player);
    const std::string rejected = "Rejected player contract rejection actor=" + id + " ";
    const std::string refused_cow = "Refused SPAWN_ENTITY command of player " + id + " from ";
    const std::string rejected_summary = "Refused REJECT_PLAYER_CONTRACT commands. (";
    const std::string cow_summary = "Refused SPAWN_ENTITY commands. (";
    const std::string flooder_address = "127.0.0.1:" + std::to_string(flooder_port);
    const std::string past_rate = "Dropping requests from " + flooder_address + ": more than 200 a second.";
    const std::string past_rate_summary = "Dropped requests past the rate. (";
    // Every refusal is in a line of its own or in a summary, the game's or the rate's; the lines are a few per
    // interval and kind.
    const std::int64_t by_game = static_cast<std::int64_t>(lines_containing(lines, rejected)) + summed_up(lines, rejected_summary) +
                                 static_cast<std::int64_t>(lines_containing(lines, refused_cow)) + summed_up(lines, cow_summary);
    const std::int64_t by_rate = static_cast<std::int64_t>(lines_containing(lines, past_rate)) + summed_up(lines, past_rate_summary);
    EXPECT_EQ(by_game + by_rate, 2 * FLOOD + 3) << by_game << " refused by the game, " << by_rate << " for the rate";
    EXPECT_GE(static_cast<std::int64_t>(lines_containing(lines, refused_cow)) + summed_up(lines, cow_summary), 3);
    const std::size_t written = lines_containing(lines, rejected) + lines_containing(lines, refused_cow) +
                                lines_containing(lines, rejected_summary) + lines_containing(lines, cow_summary) +
                                lines_containing(lines, past_rate) + lines_containing(lines, past_rate_summary);
    // Ten lines and a summary per kind and 10 s interval of the flood (and of the refusals before it).
    const std::size_t intervals = static_cast<std::size_t>(flood_seconds / 10 + 3);
    EXPECT_LE(written, 3 * 11 * intervals) << "lines for " << 2 * FLOOD << " refused requests in " << flood_seconds << " s";
    EXPECT_EQ(lines_containing(lines, "ENTITY_SPAWN_FAILED"), lines_containing(lines, refused_cow));
    EXPECT_EQ(0u, lines_containing(lines, "more than 20000 refused requests"));
    EXPECT_EQ(2u, lines_containing(lines, "Ignoring camera of player " + id));

    // Nothing of the player's is held for a task: the refused deposit set no stack aside.
    EXPECT_EQ("0", run.database.query_value("SELECT count(*) FROM item_stacks WHERE owner_id = " + id + " AND (state & 2) <> 0"));
    EXPECT_EQ("1000", run.database.query_value("SELECT sum(s.count) FROM item_stacks s JOIN item_types t ON t.id = s.item_type "
                                               "WHERE t.name = 'Gold' AND s.owner_id = " + id + " AND (s.state & 1) = 0"));
}

}  // namespace
