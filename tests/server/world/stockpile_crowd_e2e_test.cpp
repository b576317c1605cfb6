// A stockpile filled in a world that holds thousands of other players' stockpiles, through the real server:
// between two runs the database gets 200 more accounts with 6 000 stockpiles far off, some rows counting
// slots they do not have, and one stockpile beside the player's home holding a stack. The restart rewrites
// exactly the rows whose count the slots contradict; the chunk of that stockpile, loaded after the start,
// brings its stack back into its slot; and the player's loose log is hauled to its own new stockpile's first
// tile, as in a world of one player.

#include "tests/server/world/haul_site.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = replication_wire;

// id → "current:xmin" of every stockpile row; a row written again gets a new xmin even with the same values.
std::map<std::string, std::string> stockpile_row_versions(const Db_Test_Database& database) {
    std::map<std::string, std::string> rows;
    std::istringstream words(database.query_value(
        "SELECT string_agg(id || ':' || \"current\" || ':' || xmin, ' ' ORDER BY id) FROM stockpiles"));
    for (std::string word; words >> word;) rows[word.substr(0, word.find(':'))] = word.substr(word.find(':') + 1);
    return rows;
}

TEST(Stockpile_Crowd_E2e, HaulsRestartAndALateChunkActAsInAWorldOfOnePlayer) {
    if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    Server_Run run;
    Haul_Site site;
    ASSERT_NO_FATAL_FAILURE(first_run_for_a_haul(run, site));
    const std::uint64_t player = site.player;
    const Wire_Chunk_Key home = site.home;
    const Snapshot_Entity fobble = site.fobble;
    const Wire_Tile start = site.start;
    const std::optional<Wire_Tile> log_tile = site.log_tile;

    // Between the runs. The Fobble on the log's tile, the log (3) on the ground.
    ASSERT_EQ("", run.database.exec("UPDATE entities SET x = " + std::to_string(log_tile->x * 32 + 16) + ", y = " +
                                    std::to_string(log_tile->y * 32 + 16) + " WHERE id = " + std::to_string(fobble.id)));
    const std::uint64_t log_id = std::stoull(run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks"));
    ASSERT_EQ("", run.database.exec(
                      "INSERT INTO item_stacks (id, owner_id, item_type, count, state) SELECT " + std::to_string(log_id) +
                      ", " + std::to_string(player) + ", id, 3, 0 FROM item_types WHERE name = 'Log'; "
                      "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) SELECT " +
                      std::to_string(log_id) + ", 1, 1, " + std::to_string(log_tile->x) + ", " + std::to_string(log_tile->y) +
                      ", COALESCE(MAX(slot_index), -1) + 1, 4 FROM item_slots WHERE owner_kind = 1"));
    // 200 accounts with 30 stockpiles each of 4 x 8 tiles, far from every home, ids from 500 000 on; every
    // 97th row counts three slots it does not have. Then one 2 x 2 stockpile of the first of them in the
    // chunk diagonally beside the home, holding a stack of 4 logs in its second slot, its row counting it.
    const std::string first_pile = "500000";
    ASSERT_EQ("", run.database.exec(
                      "INSERT INTO subscriptions SELECT 900000 + n, '', '', 'active' FROM generate_series(1, 200) AS n;"
                      "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id) "
                      "SELECT 900000 + n, 'crowd' || n, '', '', '', '', 900000 + n FROM generate_series(1, 200) AS n;"
                      "INSERT INTO stockpiles (id, owner_id, start_x, start_y, end_x, end_y, \"current\", capacity) "
                      "SELECT 500001 + k, 900001 + k / 30, 40000 + (k / 30) * 64 + (k % 8) * 4, 40000 + (k % 30 / 8) * 8, "
                      "40004 + (k / 30) * 64 + (k % 8) * 4, 40008 + (k % 30 / 8) * 8, "
                      "CASE WHEN k % 97 = 0 THEN 3 ELSE 0 END, 32 FROM generate_series(0, 5999) AS k"));
    const std::int64_t corner_x = (home.x + 1) * 32 + 30, corner_y = (home.y + 1) * 32 + 30;
    const std::uint64_t held_id = log_id + 1;
    ASSERT_EQ("", run.database.exec(
                      "INSERT INTO stockpiles VALUES (" + first_pile + ", 900001, " + std::to_string(corner_x) + ", " +
                      std::to_string(corner_y) + ", " + std::to_string(corner_x + 2) + ", " + std::to_string(corner_y + 2) +
                      ", 1, 4);"
                      "INSERT INTO item_stacks (id, owner_id, item_type, count, state) SELECT " + std::to_string(held_id) +
                      ", 900001, id, 4, 0 FROM item_types WHERE name = 'Log';"
                      "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) VALUES (" +
                      std::to_string(held_id) + ", 4, " + first_pile + ", " + std::to_string(corner_x + 1) + ", " +
                      std::to_string(corner_y) + ", 1, 4);"
                      "INSERT INTO stockpile_slots VALUES (" + first_pile + ", " + std::to_string(corner_x + 1) + ", " +
                      std::to_string(corner_y) + ", " + std::to_string(held_id) + ", 4)"));
    const std::map<std::string, std::string> before = stockpile_row_versions(run.database);
    ASSERT_EQ(6001u, before.size());

    // Run 2: the restart rewrites only the contradicted rows, with the slots' count.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    const std::map<std::string, std::string> after = stockpile_row_versions(run.database);
    ASSERT_EQ(before.size(), after.size());
    std::vector<std::string> rewritten, expected;
    for (const auto& [id, now] : after)
        if (now != before.at(id)) rewritten.push_back(id + ":" + now.substr(0, now.find(':')));
    for (int k = 0; k < 6000; k += 97) expected.push_back(std::to_string(500001 + k) + ":0");
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(rewritten, expected);

    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(client, "carter").result);
    ASSERT_TRUE(subscribe_and_wait(client, chunks_around(home)));
    ASSERT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));

    // The chunk beside the home, loaded only now, brings the held stack back into its stockpile slot.
    ASSERT_TRUE(client.wait_until([&] { return !item_sightings(client, held_id).empty(); }, {}, 20s))
        << "the stack in the other player's stockpile did not come back with its chunk";
    const Snapshot_Item held = item_sightings(client, held_id).back();
    EXPECT_EQ(held.holder_kind, wire::HOLDER_STOCKPILE);
    EXPECT_EQ(std::to_string(held.holder), first_pile);
    EXPECT_EQ(held.tile, (Wire_Tile{corner_x + 1, corner_y}));

    // The player's stockpile draws the log into its first tile.
    const Wire_Tile end{start.x + 2, start.y + 2};
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SPAWN_STOCKPILE, area_request(start, end))));
    std::uint64_t pile_id = 0;
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Received_Packet& packet : client.packets())
                if (std::optional<Wire_Stockpile> pile = read_stockpile_message(packet); pile && pile->owner == player)
                    pile_id = pile->id;
            return pile_id != 0;
        },
        {}, 20s));
    std::optional<Wire_Task> haul;
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Received_Packet& packet : client.packets())
                if (std::optional<Wire_Task> task = read_task_message(packet);
                    task && task->kind == world_state_wire::STOCKPILE_HAUL_TASK && !haul)
                    haul = task;
            for (const Snapshot_Item& item : item_sightings(client, log_id))
                if (item.holder_kind == wire::HOLDER_STOCKPILE) return true;
            return false;
        },
        {}, 90s))
        << (!haul ? "no haul was made" : "the log never reached a stockpile");
    EXPECT_EQ(haul->target, pile_id) << "the haul goes to the player's own stockpile";
    const std::vector<Snapshot_Item> log = item_sightings(client, log_id);
    const auto stored = std::find_if(log.begin(), log.end(),
                                     [](const Snapshot_Item& item) { return item.holder_kind == wire::HOLDER_STOCKPILE; });
    ASSERT_NE(stored, log.end());
    EXPECT_EQ(stored->holder, pile_id);
    EXPECT_EQ(stored->tile, start) << "the first free slot";
    client.disconnect();
    const std::vector<std::string> lines = run.stop_run();
    for (const std::string& line : lines) EXPECT_EQ(line.find("did not bring back"), std::string::npos) << line;
    EXPECT_EQ(std::to_string(held_id) + ",4",
              run.database.query_value("SELECT item_id || ',' || state FROM stockpile_slots WHERE stockpile_id = " + first_pile));
}

}  // namespace
