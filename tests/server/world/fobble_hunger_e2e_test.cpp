// The starter fobble in the real server: a player who logs in and subscribes to the home chunk sees, in the
// replicated updates of the fobble, its hunger fall with the world clock (at rate 1, 1/360 a game second and
// 60 game seconds a real second: about 1/6 a second) while it stands where it was put, IDLE, without a task.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = replication_wire;

constexpr std::uint8_t IDLE = 1;

class Fobble_Hunger_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }
    Server_Run run;
};

TEST_F(Fobble_Hunger_E2e, TheStarterFobblesHungerFallsAtTheClocksRateWhileItStandsIdle) {
    ASSERT_NO_FATAL_FAILURE(run.start());
    ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    const Login_Reply login = client.log_in("peckish");
    ASSERT_EQ(client_wire::LOGIN_OK, login.result);
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(login.camera_x, login.camera_y));
    ASSERT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, Wire_Writer().s64(home.x).s64(home.y).bytes())));

    // The player's fobble, as the home chunk's snapshot or a later upsert shows it.
    std::uint64_t fobble_id = 0;
    Wire_Tile fobble_tile{};
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Received_Packet& packet : client.packets()) {
                Replicated_Objects upserted;
                if (read_upsert(packet, upserted) != Upsert_Read::READ) continue;
                for (const Snapshot_Entity& e : upserted.entities) {
                    if (e.kind != wire::FOBBLE || e.owner != login.player_id) continue;
                    fobble_id = e.id;
                    fobble_tile = e.tile;
                }
            }
            return fobble_id != 0;
        },
        {}, 90s))
        << "no fobble of the player was seen";
    // The starter fobble may stand in a neighbour of the home chunk: its updates go to that chunk's audience.
    const Wire_Chunk_Key fobble_chunk = chunk_of_tile(fobble_tile);
    if (!(fobble_chunk == home)) {
        ASSERT_TRUE(client.send(
            client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, Wire_Writer().s64(fobble_chunk.x).s64(fobble_chunk.y).bytes())));
    }

    // The first update, then the latest after some seconds: the fall over the time between them.
    std::size_t seen_first = 0;
    ASSERT_TRUE(client.wait_until([&] { return (seen_first = entity_sightings(client, fobble_id).size()) >= 3; }, {}, 60s));
    const Snapshot_Entity first = entity_sightings(client, fobble_id).back();
    const auto first_at = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(4s);
    std::size_t seen_now = 0;
    ASSERT_TRUE(client.wait_until([&] { return (seen_now = entity_sightings(client, fobble_id).size()) > seen_first; }, {}, 5s));
    const Snapshot_Entity last = entity_sightings(client, fobble_id).back();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - first_at).count();

    const double rate = (first.hunger - last.hunger) / seconds;
    EXPECT_GT(rate, 0.11) << first.hunger << " -> " << last.hunger << " in " << seconds << " s";
    EXPECT_LT(rate, 0.23) << first.hunger << " -> " << last.hunger << " in " << seconds << " s";
    EXPECT_LT(last.hunger, 100.0f);
    EXPECT_GT(last.hunger, 95.0f);

    // Every sighting: where it stood, IDLE, no task, alive, and hunger never rising.
    const std::vector<Snapshot_Entity> all = entity_sightings(client, fobble_id);
    ASSERT_GE(all.size(), 3u);
    for (std::size_t i = 0; i < all.size(); ++i) {
        EXPECT_EQ(all[i].x, all.front().x) << i;
        EXPECT_EQ(all[i].y, all.front().y) << i;
        EXPECT_EQ(all[i].fobble_state, IDLE) << i;
        EXPECT_EQ(all[i].task, 0u) << i;
        EXPECT_EQ(all[i].assigned, 0u) << i;
        EXPECT_EQ(all[i].lifecycle_state & 2, 0) << i;
        if (i > 0) {
            EXPECT_LE(all[i].hunger, all[i - 1].hunger) << i;
        }
    }
    const Server_Run_Result result = run.stop();
    EXPECT_FALSE(result.timed_out);
    EXPECT_EQ(0, result.exit_code) << result.err;
}

}  // namespace
