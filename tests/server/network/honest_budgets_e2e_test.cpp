// What honest play takes of the stockpile and creature budgets, against the real server binary: many
// players of many addresses making their stockpiles pass the world's old lifetime total of 1024 and are
// all admitted, while one address's accounts still meet their share; one player's cows fill what spawned
// animals may take and a player of another address still gets its Fobble; the new-account rule looks at
// the address's Fobbles, not its animals; and after a restart the budgets count the creatures of chunks
// nobody has loaded yet. A table over the budgets, each row with a server of its own settings.

#include "tests/support/game_session.h"
#include "tests/support/player_waits.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t SPAWN_FOBBLE_RPC = 29;
constexpr std::uint16_t SPAWN_ENTITY_RPC = 30;
constexpr std::uint8_t COW_KIND = 1;

// A player logged in whose start (its first Fobble) is done.
struct Player_Client {
    explicit Player_Client(const std::string& address) : client(address.c_str()) {}
    Test_Client client;
    std::uint64_t id = 0;
    Wire_Tile corner{};  // the home chunk's first tile
    Wire_Tile start{};   // where its first Fobble stands (land)
};

struct Honest_Play {
    Server_Run& run;

    std::unique_ptr<Player_Client> log_in_and_start(const std::string& address, const std::string& name) {
        auto player = std::make_unique<Player_Client>(address);
        EXPECT_TRUE(player->client.connect(run.port.port()));
        const std::optional<Started_Player> started = log_in_and_wait_for_start(player->client, name);
        EXPECT_TRUE(started) << name;
        if (!started) return nullptr;
        player->id = started->id;
        player->start = started->start;
        player->corner = started->corner;
        return player;
    }

    bool refused(std::uint64_t player, const std::string& why) const {
        return run.log_shows("Refusing a command of player " + std::to_string(player) + ": " + why);
    }
    bool never_refused(std::uint64_t player) const {
        return !run.log_shows("Refusing a command of player " + std::to_string(player) + ":", 0ms);
    }
};

// The n-th 1 x 1 stockpile of a home: a tile apart from the one before, ten to a row.
Bytes stockpile(Wire_Tile corner, int n) {
    const Wire_Tile start{corner.x + 2 * (n % 10), corner.y + 2 * (n / 10)};
    return client_packet::rpc(request_id::SPAWN_STOCKPILE, area_request(start, {start.x + 1, start.y + 1}));
}

Bytes cow(const Player_Client& player) {
    return client_packet::rpc(SPAWN_ENTITY_RPC, Wire_Writer().u8(COW_KIND).s64(player.start.x).s64(player.start.y).bytes());
}

Bytes fobble(const Player_Client& player) { return client_packet::rpc(SPAWN_FOBBLE_RPC, tile_request(player.start)); }

// Stockpiles at the defaults: eleven players of six addresses make a hundred each (their own bound), two
// accounts to an address (200 of its share of 256): 1100 in all, past the world's old 1024, and every one is
// admitted. A third account of the first address then meets the address's share at 256.
void many_players_stockpiles(Honest_Play& play) {
    std::vector<std::unique_ptr<Player_Client>> players;
    for (int i = 0; i < 11; ++i) {
        players.push_back(play.log_in_and_start("127.0.0." + std::to_string(1 + i / 2), "keeper_" + std::to_string(i)));
        ASSERT_TRUE(players.back());
        for (int n = 0; n < 100; ++n) ASSERT_TRUE(players.back()->client.send(stockpile(players.back()->corner, n)));
        ASSERT_TRUE(handled_so_far(players.back()->client));
    }
    for (const auto& player : players) EXPECT_TRUE(play.never_refused(player->id));
    // A newcomer of a new address is sent every stockpile before its login reply.
    std::unique_ptr<Player_Client> newcomer = play.log_in_and_start("127.0.0.9", "newcomer");
    ASSERT_TRUE(newcomer);
    EXPECT_EQ(stockpiles_told(newcomer->client).size(), 1100u);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(newcomer->client.send(stockpile(newcomer->corner, n)));
    ASSERT_TRUE(handled_so_far(newcomer->client));
    EXPECT_TRUE(play.never_refused(newcomer->id));

    std::unique_ptr<Player_Client> third = play.log_in_and_start("127.0.0.1", "keeper_third");
    ASSERT_TRUE(third);
    for (int n = 0; n < 100; ++n) ASSERT_TRUE(third->client.send(stockpile(third->corner, n)));
    ASSERT_TRUE(handled_so_far(third->client));
    EXPECT_TRUE(play.refused(third->id, "the accounts created from 127.0.0.1 hold 256 stockpiles, the address's share "
                                        "(FOBBLES_ADDRESS_STOCKPILE_LIMIT)"));
    EXPECT_TRUE(newcomer->client.wait_until([&] { return stockpiles_told(newcomer->client).size() == 1103u + 56u; }, {}, 30s))
        << stockpiles_told(newcomer->client).size() << " stockpiles told";
}

// Creatures with small budgets at half shares: Fobbles 8 (4 an address), spawned animals 6 (3 an address).
void cows_beside_fobbles(Honest_Play& play) {
    std::unique_ptr<Player_Client> one = play.log_in_and_start("127.0.0.1", "herder");
    ASSERT_TRUE(one);
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(one->client.send(cow(*one)));
    ASSERT_TRUE(handled_so_far(one->client));
    EXPECT_TRUE(play.refused(one->id, "the accounts created from 127.0.0.1 hold 3 spawned animals, the address's share of the "
                                      "world's budget (50 percent of FOBBLES_WORLD_ANIMAL_LIMIT)"));
    std::unique_ptr<Player_Client> two = play.log_in_and_start("127.0.0.2", "rancher");
    ASSERT_TRUE(two);
    for (int n = 0; n < 4; ++n) ASSERT_TRUE(two->client.send(cow(*two)));
    ASSERT_TRUE(handled_so_far(two->client));
    EXPECT_TRUE(play.refused(two->id, "the world holds 6 spawned animals, its budget (FOBBLES_WORLD_ANIMAL_LIMIT)"));

    // The animals' budget is full; a player of another address still gets its Fobbles.
    std::unique_ptr<Player_Client> three = play.log_in_and_start("127.0.0.3", "worker");
    ASSERT_TRUE(three);
    ASSERT_TRUE(three->client.send(fobble(*three)));
    ASSERT_TRUE(handled_so_far(three->client));
    EXPECT_TRUE(play.never_refused(three->id));

    // The herder's address holds one Fobble and three cows: a new account of it is made (its Fobbles have
    // room), and once its Fobbles fill the share (4) the next is not.
    std::unique_ptr<Player_Client> one_more = play.log_in_and_start("127.0.0.1", "herder_two");
    ASSERT_TRUE(one_more);
    for (int n = 0; n < 3; ++n) ASSERT_TRUE(one->client.send(fobble(*one)));
    ASSERT_TRUE(handled_so_far(one->client));
    EXPECT_TRUE(play.refused(one->id, "the accounts created from 127.0.0.1 hold 4 Fobbles"));
    Test_Client refused_account("127.0.0.1");
    ASSERT_TRUE(refused_account.connect(play.run.port.port()));
    EXPECT_NE(client_wire::LOGIN_OK, log_in(refused_account, "herder_three").result);
    EXPECT_TRUE(play.run.log_shows("Login: not creating account 'herder_three' for 127.0.0.1:"));
    EXPECT_TRUE(play.run.log_shows("the accounts created from that address hold 4 Fobbles"));
    refused_account.disconnect();
    for (auto* player : {one.get(), two.get(), three.get(), one_more.get()}) player->client.disconnect();

    // After a restart nobody has loaded the homes of those four: their cows and Fobbles are counted still.
    // The world holds 4 + 1 + 2 Fobbles and 6 cows; a newcomer's first Fobble is the eighth.
    play.run.stop();
    play.run.respawn();
    ASSERT_TRUE(play.run.wait_for_ready()) << play.run.process->out() << play.run.process->err();
    std::unique_ptr<Player_Client> newcomer = play.log_in_and_start("127.0.0.4", "newcomer");
    ASSERT_TRUE(newcomer);
    ASSERT_TRUE(newcomer->client.send(cow(*newcomer)));
    ASSERT_TRUE(newcomer->client.send(fobble(*newcomer)));
    ASSERT_TRUE(handled_so_far(newcomer->client));
    EXPECT_TRUE(play.refused(newcomer->id, "the world holds 6 spawned animals, its budget (FOBBLES_WORLD_ANIMAL_LIMIT)"));
    EXPECT_TRUE(play.refused(newcomer->id, "the world holds 8 Fobbles, its budget (FOBBLES_WORLD_CREATURE_LIMIT)"));
}

struct Budget_Case {
    const char* name;
    std::map<std::string, std::string> settings;
    std::function<void(Honest_Play&)> play;
};

TEST(Honest_Budgets_E2e, HonestPlayPastEachOldLifetimeTotalIsAdmittedWhileAnAddressStillMeetsItsShare) {
    if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    const Budget_Case cases[] = {
        {"stockpiles", {}, many_players_stockpiles},
        {"creatures",
         {{"FOBBLES_WORLD_CREATURE_LIMIT", "8"}, {"FOBBLES_WORLD_ANIMAL_LIMIT", "6"}, {"FOBBLES_ADDRESS_BUDGET_SHARE", "50"}},
         cows_beside_fobbles},
    };
    for (const Budget_Case& c : cases) {
        SCOPED_TRACE(c.name);
        Server_Run run;
        run.extra_environment = c.settings;
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
        Honest_Play play{run};
        c.play(play);
    }
}

}  // namespace
