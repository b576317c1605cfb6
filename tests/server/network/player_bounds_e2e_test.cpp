// What one player's commands may make the server keep, against the real server binary with bounds of three
// stockpiles and thirty tasks per player: a client sending stockpiles and whole-chunk sowings as fast as it
// is admitted gets its first stockpile and the ones beside it, none over it and none past three, and sowing
// up to thirty tasks, each refusal named in the log; another client's queries are answered meanwhile, and a
// login after it is sent no more of the first player's work than the bound lets it hold, and the clients
// already online are not sent that work again.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t GET_ECONOMY_SNAPSHOT_RPC = 15;
constexpr std::uint16_t SUBSCRIBE_CHUNK_RPC = 36;
constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT_EVENT = 3;
constexpr std::uint16_t ECONOMY_SNAPSHOT_EVENT = 5;
constexpr std::int64_t STOCKPILE_BOUND = 3;
constexpr std::int64_t TASK_BOUND = 30;

bool has_event(const Test_Client& client, std::uint16_t id, std::size_t from = 0) {
    for (std::size_t i = from; i < client.packets().size(); ++i) {
        const std::optional<Rpc_Event> event = read_rpc_event(client.packets()[i]);
        if (event && event->id == id) return true;
    }
    return false;
}

// The player's stockpiles the client was told of, by id.
std::set<std::uint64_t> stockpiles_of(const Test_Client& client, std::uint64_t owner) {
    std::set<std::uint64_t> ids;
    for (const Received_Packet& packet : client.packets())
        if (const std::optional<Wire_Stockpile> stockpile = read_stockpile_message(packet); stockpile && stockpile->owner == owner)
            ids.insert(stockpile->id);
    return ids;
}

// The most sow tasks of the player the client knew alive at once (told of, not yet destroyed), from the
// packet `from` on.
std::size_t most_live_sowings(const Test_Client& client, std::uint64_t owner, std::size_t from = 0) {
    std::set<std::uint64_t> live;
    std::size_t most = 0;
    for (std::size_t i = from; i < client.packets().size(); ++i) {
        const Received_Packet& packet = client.packets()[i];
        if (const std::optional<Wire_Task> task = read_task_message(packet)) {
            if (task->kind == world_state_wire::SOW_TASK && task->owner == owner) live.insert(task->id);
        } else if (const std::optional<Wire_Task_Destroy> gone = read_task_destroy_message(packet)) {
            live.erase(gone->id);
        }
        most = std::max(most, live.size());
    }
    return most;
}

// The sow tasks of the owner that the client was sent an UPSERT of, from packet `from` on.
std::set<std::uint64_t> sowings_told(const Test_Client& client, std::uint64_t owner, std::size_t from) {
    std::set<std::uint64_t> told;
    for (std::size_t i = from; i < client.packets().size(); ++i) {
        const std::optional<Wire_Task> task = read_task_message(client.packets()[i]);
        if (task && task->replication == world_state_wire::UPSERT && task->kind == world_state_wire::SOW_TASK &&
            task->owner == owner)
            told.insert(task->id);
    }
    return told;
}

class Player_Bounds_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        run.extra_environment["FOBBLES_PLAYER_STOCKPILE_LIMIT"] = std::to_string(STOCKPILE_BOUND);
        run.extra_environment["FOBBLES_PLAYER_TASK_LIMIT"] = std::to_string(TASK_BOUND);
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    Server_Run run;
};

TEST_F(Player_Bounds_E2e, StockpilesAndTasksStopAtThePlayersBoundsWhileAnotherClientIsServed) {
    Test_Client hoarder;
    ASSERT_TRUE(hoarder.connect(run.port.port()));
    const Login_Reply login = log_in(hoarder, "hoarder");
    ASSERT_EQ(client_wire::LOGIN_OK, login.result);
    const std::uint64_t player = login.player_id;
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(login.camera_x, login.camera_y));
    ASSERT_TRUE(hoarder.wait_until([&] { return has_event(hoarder, CAMERA_POSITION_SNAPSHOT_EVENT); }, {}, 90s));
    const std::size_t before_home = hoarder.packets().size();
    ASSERT_TRUE(hoarder.send(client_packet::rpc(SUBSCRIBE_CHUNK_RPC, Wire_Writer().s64(home.x).s64(home.y).bytes())));
    ASSERT_TRUE(hoarder.wait_until([&] { return find_chunk_snapshot(hoarder.packets(), home, before_home).has_value(); }, {}, 90s));

    Test_Client neighbour;
    ASSERT_TRUE(neighbour.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(neighbour, "neighbour").result);

    // One burst, well inside what a connection is admitted at once: the same 4 × 4 stockpile forty times,
    // then six more side by side along the chunk's first rows, each touching the one before; then the whole
    // chunk sown twenty times.
    const Wire_Tile corner{home.x * 32, home.y * 32};
    auto send = [&](std::uint16_t request, const Bytes& arguments) {
        const Bytes packet = client_packet::rpc(request, arguments);
        enet_peer_send(hoarder.peer(), 0, enet_packet_create(packet.data(), packet.size(), ENET_PACKET_FLAG_RELIABLE));
    };
    for (int i = 0; i < 40; ++i) send(request_id::SPAWN_STOCKPILE, area_request(corner, {corner.x + 4, corner.y + 4}));
    for (std::int64_t i = 1; i <= 6; ++i)
        send(request_id::SPAWN_STOCKPILE, area_request({corner.x + 4 * i, corner.y}, {corner.x + 4 * i + 4, corner.y + 4}));
    for (int i = 0; i < 20; ++i) send(request_id::SPAWN_WHEATS, area_request(corner, {corner.x + 31, corner.y + 31}));
    hoarder.service_once();

    // The neighbour is answered while the burst is handled.
    const std::size_t before_ask = neighbour.packets().size();
    ASSERT_TRUE(neighbour.send(client_packet::rpc(GET_ECONOMY_SNAPSHOT_RPC)));
    EXPECT_TRUE(neighbour.wait_until([&] { return has_event(neighbour, ECONOMY_SNAPSHOT_EVENT, before_ask); },
                                     [&] { hoarder.service_once(); }, 20s));

    // The hoarder's own query, answered after every request before it was handled.
    ASSERT_TRUE(hoarder.wait_for_sends_acknowledged([&] { neighbour.service_once(); }, 60s));
    const std::size_t before_own = hoarder.packets().size();
    ASSERT_TRUE(hoarder.send(client_packet::rpc(GET_ECONOMY_SNAPSHOT_RPC)));
    ASSERT_TRUE(hoarder.wait_until([&] { return has_event(hoarder, ECONOMY_SNAPSHOT_EVENT, before_own); },
                                   [&] { neighbour.service_once(); }, 30s));
    const std::string id = std::to_string(player);
    EXPECT_TRUE(run.log_shows("Refused SPAWN_STOCKPILE command of player " + id + " from 127.0.0.1:"));
    EXPECT_TRUE(run.log_shows("Refused SPAWN_WHEATS command of player " + id + " from 127.0.0.1:"));

    // The first stockpile and the two beside it, whose changes reach the client by the frame after.
    ASSERT_TRUE(hoarder.wait_until([&] { return stockpiles_of(hoarder, player).size() >= static_cast<std::size_t>(STOCKPILE_BOUND); }, {}, 20s));
    const std::size_t sowings = most_live_sowings(hoarder, player);
    EXPECT_GT(sowings, 0u);
    EXPECT_LE(sowings, static_cast<std::size_t>(TASK_BOUND));

    // A login now is sent the hoarder's live work, which the bound holds; the neighbour, online, was told of
    // that work as it was made and is not sent it again: only the trees the hoarder's Fobble works on meanwhile.
    // A query's answer comes after everything the neighbour was sent before it: the work made so far.
    const std::size_t before_catch_up = neighbour.packets().size();
    ASSERT_TRUE(neighbour.send(client_packet::rpc(GET_ECONOMY_SNAPSHOT_RPC)));
    ASSERT_TRUE(neighbour.wait_until([&] { return has_event(neighbour, ECONOMY_SNAPSHOT_EVENT, before_catch_up); }, {}, 20s));
    const std::set<std::uint64_t> known = sowings_told(neighbour, player, 0);
    const std::size_t before_login = neighbour.packets().size();
    Test_Client latecomer;
    ASSERT_TRUE(latecomer.connect(run.port.port(), [&] { neighbour.service_once(); }));
    ASSERT_EQ(client_wire::LOGIN_OK, latecomer.log_in("latecomer", [&] { neighbour.service_once(); }).result);
    const std::size_t sowings_at_login = most_live_sowings(latecomer, player);
    EXPECT_LE(sowings_at_login, static_cast<std::size_t>(TASK_BOUND));
    EXPECT_EQ(stockpiles_of(latecomer, player).size(), static_cast<std::size_t>(STOCKPILE_BOUND));
    const std::size_t after_login = neighbour.packets().size();
    ASSERT_TRUE(neighbour.send(client_packet::rpc(GET_ECONOMY_SNAPSHOT_RPC)));
    ASSERT_TRUE(neighbour.wait_until([&] { return has_event(neighbour, ECONOMY_SNAPSHOT_EVENT, after_login); },
                                     [&] { latecomer.service_once(); }, 20s));
    ASSERT_GE(known.size(), 4u) << "too little work to tell a login's copy from the Fobble's";
    std::size_t told_again = 0;
    for (std::uint64_t task : sowings_told(neighbour, player, before_login)) told_again += known.count(task);
    EXPECT_LT(told_again * 2, known.size()) << "the login sent the online neighbour the hoarder's work again";
    EXPECT_TRUE(neighbour.connected() && !neighbour.disconnected());

    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);
    EXPECT_EQ(std::to_string(STOCKPILE_BOUND), run.database.query_value("SELECT count(*) FROM stockpiles WHERE owner_id = " + id));
    // None of them shares a tile with another: the first at the corner, the next two to its right.
    EXPECT_EQ("3", run.database.query_value("SELECT count(DISTINCT start_x) FROM stockpiles WHERE owner_id = " + id +
                                            " AND start_y = " + std::to_string(corner.y) + " AND end_y = " +
                                            std::to_string(corner.y + 4) + " AND end_x - start_x = 4"));
    const std::vector<std::string> lines = run.log_lines();
    std::size_t stockpile_refusals = 0, sow_refusals = 0;
    for (const std::string& line : lines) {
        stockpile_refusals += line.find("Refused SPAWN_STOCKPILE command of player " + id) != std::string::npos &&
                              line.find("STOCKPILE_CREATION_FAILED") != std::string::npos;
        sow_refusals += line.find("Refused SPAWN_WHEATS command of player " + id) != std::string::npos &&
                        line.find("SOW_TASK_CREATION_FAILED") != std::string::npos;
    }
    EXPECT_GE(stockpile_refusals, 1u);
    EXPECT_GE(sow_refusals, 1u);
}

}  // namespace
