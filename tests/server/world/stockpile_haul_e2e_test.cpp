// A stockpile filled in the real server: a Log lies loose under the starter Fobble (its rows written
// between two runs); the player lays out a stockpile in the home chunk and the test client sees the
// stockpile, the haul's task, the log carried by the Fobble, the log in the stockpile's slot with the
// stockpile counting it, and the haul's end; the rows keep the log in the slot, and so does a restart.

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
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = replication_wire;

class Stockpile_Haul_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }
    Server_Run run;

    // Where the log is written between the first two runs: on the ground under the Fobble, or in its hands
    // (as a run stopped in the middle of a haul leaves it, the haul itself not kept).
    enum class Seed { GROUND, HANDS };
    void haul_a_seeded_log(Seed seed);
};

TEST_F(Stockpile_Haul_E2e, ALooseLogIsCarriedIntoANewStockpile) { haul_a_seeded_log(Seed::GROUND); }

// A Fobble that comes back from a restart holding a log and no task puts it down, and the haul takes it in.
TEST_F(Stockpile_Haul_E2e, ALogLeftInAFobblesHandsByARestartIsPutDownAndHauled) { haul_a_seeded_log(Seed::HANDS); }

void Stockpile_Haul_E2e::haul_a_seeded_log(Seed seed) {
    Haul_Site site;
    ASSERT_NO_FATAL_FAILURE(first_run_for_a_haul(run, site));
    const std::uint64_t player = site.player;
    const Wire_Chunk_Key home = site.home;
    const Snapshot_Entity fobble = site.fobble;
    const Wire_Tile start = site.start;
    const std::optional<Wire_Tile> log_tile = site.log_tile;

    // Between the runs: three logs of the player on the ground or in the Fobble's hands, and the Fobble moved
    // onto the tile.
    ASSERT_EQ("", run.database.exec("UPDATE entities SET x = " + std::to_string(log_tile->x * 32 + 16) + ", y = " +
                                    std::to_string(log_tile->y * 32 + 16) + " WHERE id = " + std::to_string(fobble.id)));
    const std::string holder = seed == Seed::GROUND ? "1, 1" : "3, " + std::to_string(fobble.id);
    const std::uint64_t log_id = std::stoull(run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks"));
    ASSERT_EQ("", run.database.exec(
                      "INSERT INTO item_stacks (id, owner_id, item_type, count, state) SELECT " + std::to_string(log_id) +
                      ", " + std::to_string(player) + ", id, 3, 0 FROM item_types WHERE name = 'Log'; "
                      "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) SELECT " +
                      std::to_string(log_id) + ", " + holder + ", " + std::to_string(log_tile->x) + ", " +
                      std::to_string(log_tile->y) + ", COALESCE(MAX(slot_index), -1) + 1, 4 FROM item_slots WHERE owner_kind = " +
                      holder.substr(0, 1) + (seed == Seed::HANDS ? " AND owner_key = " + std::to_string(fobble.id) : "")));

    // Run 2: the log is there; a stockpile of 3 x 3 tiles on free land of the home chunk draws it in.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(client, "carter").result);
    ASSERT_TRUE(subscribe_and_wait(client, chunks_around(home)));
    // Every hour a working one, whatever hour the world's clock shows: the Fobble takes a haul only in a WORK hour.
    ASSERT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));
    ASSERT_FALSE(item_sightings(client, log_id).empty()) << "the seeded log came back";
    if (seed == Seed::GROUND) {
        EXPECT_EQ(item_sightings(client, log_id).front().holder_kind, wire::HOLDER_GROUND);
    }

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

    // The haul for the new stockpile, the log in its slot, and the haul's end. The haul's end and the log's
    // move are told in the same frame, the end first; both are awaited.
    std::optional<Wire_Task> haul;
    bool ended = false;
    auto stored_in = [&](std::uint64_t pile) {
        for (const Snapshot_Item& item : item_sightings(client, log_id))
            if (item.holder_kind == wire::HOLDER_STOCKPILE && item.holder == pile) return true;
        return false;
    };
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Received_Packet& packet : client.packets()) {
                if (std::optional<Wire_Task> task = read_task_message(packet);
                    task && task->kind == world_state_wire::STOCKPILE_HAUL_TASK && task->target == pile_id && !haul)
                    haul = task;
                if (std::optional<Wire_Task_Destroy> gone = read_task_destroy_message(packet); gone && haul && gone->id == haul->id)
                    ended = true;
            }
            return ended && stored_in(pile_id);
        },
        {}, 90s))
        << (!haul ? "no haul was made" : !ended ? "the haul did not end" : "the log never reached the stockpile");
    EXPECT_EQ(haul->replication, world_state_wire::UPSERT);
    EXPECT_EQ(haul->owner, player);

    // The log: on the ground, carried by the Fobble, then in the stockpile, which counts it.
    const std::vector<Snapshot_Item> log = item_sightings(client, log_id);
    auto carried = std::find_if(log.begin(), log.end(), [&](const Snapshot_Item& item) {
        return item.holder_kind == wire::HOLDER_CREATURE && item.holder == fobble.id;
    });
    auto stored = std::find_if(log.begin(), log.end(), [&](const Snapshot_Item& item) {
        return item.holder_kind == wire::HOLDER_STOCKPILE && item.holder == pile_id;
    });
    ASSERT_NE(carried, log.end()) << "the Fobble never carried the log";
    ASSERT_NE(stored, log.end());
    EXPECT_LT(carried - log.begin(), stored - log.begin());
    EXPECT_EQ(stored->tile, start) << "the first free slot";
    EXPECT_EQ(stored->amount, 3);
    EXPECT_TRUE(std::all_of(stored, log.end(), [&](const Snapshot_Item& item) {
        return item.holder_kind == wire::HOLDER_STOCKPILE;
    })) << "the log left the stockpile again";
    // The stockpile's last word counts the log.
    ASSERT_TRUE(client.wait_until(
        [&] {
            std::int64_t current = -1;
            for (const Received_Packet& packet : client.packets())
                if (std::optional<Wire_Stockpile> pile = read_stockpile_message(packet); pile && pile->id == pile_id)
                    current = pile->current;
            return current == 1;
        },
        {}, 20s))
        << "the stockpile does not count the log";
    client.disconnect();
    run.stop_run();

    const std::string slot_row = "SELECT item_id || ',' || state FROM stockpile_slots WHERE stockpile_id = " +
                                 std::to_string(pile_id) + " AND x = " + std::to_string(start.x) +
                                 " AND y = " + std::to_string(start.y);
    const std::string stack_row = "SELECT owner_kind || ',' || owner_key || ',' || x || ',' || y FROM item_slots "
                                  "WHERE stack_id = " + std::to_string(log_id);
    const std::string in_pile = "4," + std::to_string(pile_id) + "," + std::to_string(start.x) + "," + std::to_string(start.y);
    EXPECT_EQ(std::to_string(log_id) + ",4", run.database.query_value(slot_row)) << "the slot's row holds the log, OCCUPIED";
    EXPECT_EQ(in_pile, run.database.query_value(stack_row)) << "the log's own row lies in the stockpile";
    EXPECT_EQ("1", run.database.query_value("SELECT current FROM stockpiles WHERE id = " + std::to_string(pile_id)));

    // Run 3: the stockpile comes back counting the log, and the log stays in it: no haul takes it anywhere.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    {
        Test_Client again;
        ASSERT_TRUE(again.connect(run.port.port()));
        ASSERT_EQ(client_wire::LOGIN_OK, log_in(again, "carter").result);
        ASSERT_TRUE(subscribe_and_wait(again, chunks_around(home)));
        ASSERT_TRUE(again.wait_until(
            [&] {
                for (const Received_Packet& packet : again.packets())
                    if (std::optional<Wire_Stockpile> pile = read_stockpile_message(packet); pile && pile->id == pile_id)
                        return pile->current == 1 && pile->owner == player;
                return false;
            },
            {}, 20s))
            << "the stockpile did not come back counting the log";
        for (const Snapshot_Item& item : item_sightings(again, log_id))
            EXPECT_EQ(item.holder_kind, wire::HOLDER_STOCKPILE) << "the log left the stockpile after the restart";
        again.disconnect();
    }
    run.stop_run();
    EXPECT_EQ(std::to_string(log_id) + ",4", run.database.query_value(slot_row));
    EXPECT_EQ(in_pile, run.database.query_value(stack_row));
}

}  // namespace
