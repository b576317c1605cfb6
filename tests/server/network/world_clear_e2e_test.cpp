// The debug requests on the real server started with them switched on: the game-state query shows each
// player's start (its Fobble, its Gold and Axe); a clear-world disconnects every logged-in client with the
// reset's data, leaves the database as a first start does, and a new login is given a home and a start
// again in the fresh world.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/debug_game_state_messages.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t DEBUG_CLEAR_WORLD_ID = 7;
constexpr std::uint32_t RESET_DISCONNECT_DATA = 1163285075;

// Asks for the picture of the home chunk and the chunks around it, for the player's stacks, and waits for
// the reply; nothing when none came.
std::optional<Debug_Game_State> query_around(Test_Client& client, Wire_Chunk_Key home, std::uint64_t owner) {
    const std::size_t before = client.count_of_type(client_wire::DEBUG_GAME_STATE_SNAPSHOT);
    if (!client.send(client_packet::debug_query_game_state((home.x - 1) * 32, (home.y - 1) * 32, (home.x + 2) * 32 - 1,
                                                           (home.y + 2) * 32 - 1, owner)))
        return std::nullopt;
    if (!client.wait_for_type(client_wire::DEBUG_GAME_STATE_SNAPSHOT, before + 1)) return std::nullopt;
    return read_debug_game_state(client.of_type(client_wire::DEBUG_GAME_STATE_SNAPSHOT).back().bytes);
}

std::vector<std::string> item_names(const Debug_Game_State& state) {
    std::vector<std::string> names;
    for (const Debug_Item& item : state.items) names.push_back(item.name);
    std::sort(names.begin(), names.end());
    return names;
}

// Queries until the player's start is there: a Fobble near home and the starting Gold and Axe.
std::optional<Debug_Game_State> wait_for_start(Test_Client& client, Wire_Chunk_Key home, std::uint64_t owner) {
    const auto deadline = std::chrono::steady_clock::now() + 60s;
    while (std::chrono::steady_clock::now() < deadline) {
        std::optional<Debug_Game_State> state = query_around(client, home, owner);
        if (!state) return std::nullopt;
        if (!state->fobbles.empty() && item_names(*state) == std::vector<std::string>{"Axe", "Gold"}) return state;
    }
    return std::nullopt;
}

struct Player_Login {
    Login_Reply reply;
    Wire_Chunk_Key home{};
};

Player_Login log_in_at_home(Test_Client& client, const std::string& name) {
    Player_Login login;
    login.reply = log_in(client, name);
    login.home = chunk_of_tile(tile_of_position(login.reply.camera_x, login.reply.camera_y));
    return login;
}

TEST(World_Clear_E2e, TheQueryShowsEachStartAndAClearWorldStartsTheWorldAfresh) {
    Server_Run run;
    run.extra_environment["FOBBLES_DEBUG_REQUESTS"] = "1";
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    const std::string first_users = run.database.query_value("SELECT string_agg(username, ',' ORDER BY id) FROM users");

    Test_Client ada;
    Test_Client bob;
    ASSERT_TRUE(ada.connect(run.port.port()));
    ASSERT_TRUE(bob.connect(run.port.port()));
    const Player_Login ada_login = log_in_at_home(ada, "ada");
    const Player_Login bob_login = log_in_at_home(bob, "bob");
    ASSERT_EQ(client_wire::LOGIN_OK, ada_login.reply.result);
    ASSERT_EQ(client_wire::LOGIN_OK, bob_login.reply.result);

    const std::optional<Debug_Game_State> ada_start = wait_for_start(ada, ada_login.home, ada_login.reply.player_id);
    ASSERT_TRUE(ada_start) << "ada's Fobble, Gold and Axe never showed";
    for (const Debug_Item& item : ada_start->items) EXPECT_EQ(ada_login.reply.player_id, item.owner);
    EXPECT_TRUE(ada_start->padding_zero);
    // bob asks about ada's stacks too: the query names them by owner, whoever asks.
    ASSERT_TRUE(wait_for_start(bob, bob_login.home, bob_login.reply.player_id)) << "bob's start never showed";

    ASSERT_TRUE(ada.send(client_packet::rpc(DEBUG_CLEAR_WORLD_ID)));
    ASSERT_TRUE(ada.wait_for_disconnect({}, 30s));
    ASSERT_TRUE(bob.wait_for_disconnect({}, 30s));
    EXPECT_EQ(RESET_DISCONNECT_DATA, ada.disconnect_data());
    EXPECT_EQ(RESET_DISCONNECT_DATA, bob.disconnect_data());

    // A login after it is a new account with a home and a start of its own, and nothing of the old one.
    Test_Client again;
    ASSERT_TRUE(again.connect(run.port.port()));
    const Player_Login fresh = log_in_at_home(again, "ada");
    ASSERT_EQ(client_wire::LOGIN_OK, fresh.reply.result);
    // The login was handled after the clear had finished: the accounts of the old world are gone with it.
    EXPECT_EQ(first_users + ",ada", run.database.query_value("SELECT string_agg(username, ',' ORDER BY id) FROM users"));
    const std::optional<Debug_Game_State> fresh_start = wait_for_start(again, fresh.home, fresh.reply.player_id);
    ASSERT_TRUE(fresh_start) << "the new login's start never showed";
    // One Fobble where the old world's players had theirs, and the start's stacks once, not on top of old ones.
    EXPECT_EQ(1u, fresh_start->fobbles.size());
    std::vector<std::int64_t> old_counts, new_counts;
    for (const Debug_Item& item : ada_start->items) old_counts.push_back(item.count);
    for (const Debug_Item& item : fresh_start->items) new_counts.push_back(item.count);
    std::sort(old_counts.begin(), old_counts.end());
    std::sort(new_counts.begin(), new_counts.end());
    EXPECT_EQ(old_counts, new_counts);

    const std::vector<std::string> lines = run.stop_run();
    const auto has = [&](const std::string& text) {
        return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_TRUE(has("[Info] [Database] debug_clear_world: resetting world state and schema."));
    EXPECT_TRUE(has("[Info] [Database] debug_clear_world: reset complete."));
}

}  // namespace

namespace {

constexpr std::uint16_t GET_PLAYER_TIMETABLE_ID = 17;

TEST(World_Clear_E2e, WithoutTheSwitchAClearWorldChangesNothingAndIsRefusedInOneLine) {
    Server_Run run;
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client ada;
    ASSERT_TRUE(ada.connect(run.port.port()));
    const Player_Login login = log_in_at_home(ada, "ada");
    ASSERT_EQ(client_wire::LOGIN_OK, login.reply.result);
    const std::string users = run.database.query_value("SELECT string_agg(username, ',' ORDER BY id) FROM users");

    // Two clears and a query, then a request that is answered: when its answer comes, the three were handled.
    ASSERT_TRUE(ada.send(client_packet::rpc(DEBUG_CLEAR_WORLD_ID)));
    ASSERT_TRUE(ada.send(client_packet::rpc(DEBUG_CLEAR_WORLD_ID)));
    ASSERT_TRUE(ada.send(client_packet::debug_query_game_state(0, 0, 10, 10, login.reply.player_id)));
    const std::size_t events = ada.count_of_type(client_wire::RPC_EVENT);
    ASSERT_TRUE(ada.send(client_packet::rpc(GET_PLAYER_TIMETABLE_ID)));
    ASSERT_TRUE(ada.wait_for_type(client_wire::RPC_EVENT, events + 1));
    EXPECT_FALSE(ada.disconnected());
    EXPECT_EQ(0u, ada.count_of_type(client_wire::DEBUG_GAME_STATE_SNAPSHOT));
    EXPECT_EQ(users, run.database.query_value("SELECT string_agg(username, ',' ORDER BY id) FROM users"));

    const std::vector<std::string> lines = run.stop_run();
    const auto count = [&](const std::string& text) {
        return std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; });
    };
    EXPECT_EQ(1, count("Refused debug request DEBUG_CLEAR_WORLD from player " + std::to_string(login.reply.player_id) +
                       ": debug requests are off."));
    EXPECT_EQ(0, count("debug_clear_world"));
    EXPECT_EQ(0, count("Debug requests are on"));
}

}  // namespace
