// A cow in the real server: spawned on a free tile near the middle of a player's home chunk, it shows in the
// replicated updates walking off and grazing; stopped while it grazes and started again, it comes back once,
// where it grazed, and wanders on.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = replication_wire;

constexpr std::uint16_t SPAWN_ENTITY = 30;
constexpr std::uint8_t WALKING = 2;
constexpr std::uint8_t EATING = 3;
constexpr std::int64_t TILE_UNITS = 32;

// Every state of the cow the client was told of, snapshot upserts and update batches alike, in order.
std::vector<Snapshot_Entity> sightings(const Test_Client& client, std::uint64_t id) {
    std::vector<Snapshot_Entity> seen;
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Replication_Message> message = read_replication(packet);
        if (!message || message->object_type != wire::ENTITY) continue;
        if (message->replication_type != wire::UPSERT && message->replication_type != wire::UPDATE) continue;
        std::optional<std::vector<Snapshot_Entity>> entries = read_entity_entries(message->body);
        if (!entries) continue;
        for (const Snapshot_Entity& entry : *entries)
            if (entry.id == id) seen.push_back(entry);
    }
    return seen;
}

std::vector<std::string> error_lines(const std::vector<std::string>& lines) {
    std::vector<std::string> errors;
    for (const std::string& line : lines)
        if (line.find("[Error]") != std::string::npos || line.find("[Fatal]") != std::string::npos) errors.push_back(line);
    return errors;
}

class Animal_Wander_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    // Logs in and subscribes the chunk (by default the one the camera looks at, the home chunk on a first
    // login); its snapshot has arrived on return.
    static Wire_Chunk_Key join(Test_Client& client, std::optional<Wire_Chunk_Key> chunk = std::nullopt) {
        const Login_Reply reply = client.log_in("herder");
        EXPECT_EQ(client_wire::LOGIN_OK, reply.result);
        const Wire_Chunk_Key home = chunk ? *chunk : chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
        EXPECT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, Wire_Writer().s64(home.x).s64(home.y).bytes())));
        EXPECT_TRUE(client.wait_until(
            [&] {
                std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), home);
                return snapshot && !snapshot->malformed;
            },
            {}, 90s));
        return home;
    }

    Server_Run run;
};

TEST_F(Animal_Wander_E2e, ASpawnedCowWandersGrazesAndComesBackWhereItGrazed) {
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    std::uint64_t cow_id = 0;
    Snapshot_Entity grazing;
    Wire_Chunk_Key cow_chunk{};
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        const Wire_Chunk_Key home = join(client);
        cow_chunk = home;
        const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), home);
        ASSERT_TRUE(snapshot);
        // The free tiles nearest the chunk's middle (no block and no creature on them), nearest first. The
        // snapshot does not tell water from grass, so a spawn the server refuses (water) moves on to the next.
        const std::int64_t mid_x = home.x * 32 + 16, mid_y = home.y * 32 + 16;
        std::vector<Wire_Tile> candidates;
        for (std::int64_t ring = 0; ring < 6; ++ring) {
            for (std::int64_t dx = -ring; dx <= ring; ++dx) {
                for (std::int64_t dy = -ring; dy <= ring; ++dy) {
                    if (std::max(std::abs(dx), std::abs(dy)) != ring) continue;
                    const Wire_Tile tile{mid_x + dx, mid_y + dy};
                    const bool taken =
                        std::any_of(snapshot->blocks.begin(), snapshot->blocks.end(), [&](const Snapshot_Block& b) { return b.tile == tile; }) ||
                        std::any_of(snapshot->entities.begin(), snapshot->entities.end(), [&](const Snapshot_Entity& e) { return e.tile == tile; });
                    if (!taken) candidates.push_back(tile);
                }
            }
        }
        std::optional<Wire_Tile> free;
        for (const Wire_Tile& tile : candidates) {
            const std::size_t before = client.packets().size();
            ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_ENTITY, Wire_Writer().u8(wire::COW).s64(tile.x).s64(tile.y).bytes())));
            const bool spawned = client.wait_until(
                [&] {
                    for (std::size_t i = before; i < client.packets().size(); ++i) {
                        Replicated_Objects upserted;
                        if (read_upsert(client.packets()[i], upserted) != Upsert_Read::READ || upserted.entities.empty()) continue;
                        const Snapshot_Entity& e = upserted.entities.front();
                        if (e.kind == wire::COW && e.tile == tile) {
                            cow_id = e.id;
                            return true;
                        }
                    }
                    return false;
                },
                {}, 2s);
            if (spawned) {
                free = tile;
                break;
            }
        }
        ASSERT_TRUE(free) << "no cow could be spawned near the middle of the home chunk";
        const float spawn_x = static_cast<float>(free->x * TILE_UNITS + TILE_UNITS / 2);
        const float spawn_y = static_cast<float>(free->y * TILE_UNITS + TILE_UNITS / 2);

        // Moving, WALKING, then EATING; the stop comes while it grazes. Its pauses are drawn at random and run
        // on the world's frames, which a loaded machine slows, so the wait is generous.
        bool moved = false, walked = false, ate = false;
        ASSERT_TRUE(client.wait_until(
            [&] {
                for (const Snapshot_Entity& seen : sightings(client, cow_id)) {
                    moved |= seen.x != spawn_x || seen.y != spawn_y;
                    walked |= seen.animal_state == WALKING;
                    if (walked && moved && seen.animal_state == EATING) {
                        ate = true;
                        grazing = seen;
                    }
                }
                return ate;
            },
            {}, 60s))
            << "moved " << moved << " walked " << walked;
    }
    std::vector<std::string> first = run.stop_run();
    EXPECT_TRUE(error_lines(first).empty()) << error_lines(first).front();

    ASSERT_NO_FATAL_FAILURE(run.start_run());
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        // The camera of a second login looks at the player's Fobble, which may have started in a neighbour
        // of the home chunk; the cow stays in the chunk it was spawned in, so that chunk is asked for.
        const Wire_Chunk_Key home = join(client, cow_chunk);
        const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), home);
        ASSERT_TRUE(snapshot);
        const auto count = std::count_if(snapshot->entities.begin(), snapshot->entities.end(),
                                         [&](const Snapshot_Entity& e) { return e.id == cow_id; });
        EXPECT_EQ(1, count) << "the cow comes back once";
        const Snapshot_Entity* back = snapshot->find_entity(cow_id);
        ASSERT_NE(nullptr, back);
        EXPECT_EQ(wire::COW, back->kind);
        EXPECT_LE(std::hypot(back->x - grazing.x, back->y - grazing.y), 1.0f) << "back where it grazed";
        // And it wanders on.
        EXPECT_TRUE(client.wait_until(
            [&] {
                for (const Snapshot_Entity& seen : sightings(client, cow_id))
                    if (seen.animal_state == WALKING) return true;
                return false;
            },
            {}, 30s));
    }
    std::vector<std::string> second = run.stop_run();
    EXPECT_TRUE(error_lines(second).empty()) << error_lines(second).front();
}

}  // namespace
