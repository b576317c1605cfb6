// Work across a chunk border in the real server: the starter Fobble fells a tree of a chunk next to the one
// it stands in, and the tree's logs are hauled back over the border into a stockpile of its own chunk. The
// test client sees the Fobble's replicated positions cross the border, out to the tree and back with the
// load, the tree's destroy and the logs stored in the stockpile's slot.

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

constexpr std::uint8_t FOBBLE_WALKING = 2;
constexpr std::uint8_t FOBBLE_WOODCUTTING = 8;
constexpr std::uint8_t FOBBLE_HAULING = 10;

std::int64_t steps(Wire_Tile a, Wire_Tile b) { return std::abs(a.x - b.x) + std::abs(a.y - b.y); }

class Border_Work_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }
    Server_Run run;
};

TEST_F(Border_Work_E2e, ATreeAcrossTheBorderIsFelledAndItsLogsHauledBackIntoTheStockpile) {
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    const Login_Reply reply = log_in(client, "borderer");
    ASSERT_EQ(client_wire::LOGIN_OK, reply.result);
    const std::uint64_t player = reply.player_id;
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
    std::vector<Wire_Chunk_Key> watched;
    for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx) watched.push_back({home.x + dx, home.y + dy});
    ASSERT_TRUE(subscribe_and_wait(client, watched));

    // The starter Fobble (it comes with the home chunk's snapshot or right after it) and the chunk it stands in.
    std::optional<Snapshot_Entity> fobble;
    ASSERT_TRUE(client.wait_until(
        [&] {
            Replicated_Objects seen;
            for (const Received_Packet& packet : client.packets()) read_upsert(packet, seen);
            for (const Snapshot_Entity& entity : seen.entities)
                if (entity.kind == wire::FOBBLE && entity.owner == player) fobble = entity;
            return fobble.has_value();
        },
        {}, 30s));
    const Wire_Chunk_Key own = chunk_of_tile(fobble->tile);
    const std::optional<Chunk_Snapshot> own_snapshot = find_chunk_snapshot(client.packets(), own);
    ASSERT_TRUE(own_snapshot && !own_snapshot->malformed);

    // The tree: of the watched chunks beside the Fobble's own, the one nearest the Fobble that stands off its
    // chunk's edge with free land next to it. The stockpile: 2 x 2 tiles of the Fobble's chunk from the free
    // land nearest the tree, so that the logs go back over the border.
    std::optional<Snapshot_Block> tree;
    Wire_Chunk_Key across{};
    for (const Wire_Chunk_Key key : watched) {
        if (std::abs(key.x - own.x) + std::abs(key.y - own.y) != 1) continue;
        const std::optional<Chunk_Snapshot> seen = find_chunk_snapshot(client.packets(), key);
        if (!seen) continue;
        const std::vector<Wire_Tile> land = free_land_beside_trees(*seen);
        for (const Snapshot_Block& block : seen->blocks) {
            // Every tile beside it lies in its own chunk, so the Fobble must stand over the border to cut it.
            const std::int64_t local_x = block.tile.x - key.x * 32, local_y = block.tile.y - key.y * 32;
            if (block.kind != wire::TREE || local_x < 1 || local_x > 30 || local_y < 1 || local_y > 30) continue;
            const bool standable = std::any_of(land.begin(), land.end(), [&](Wire_Tile tile) {
                return std::abs(tile.x - block.tile.x) <= 1 && std::abs(tile.y - block.tile.y) <= 1;
            });
            if (standable && (!tree || steps(block.tile, fobble->tile) < steps(tree->tile, fobble->tile))) {
                tree = block;
                across = key;
            }
        }
    }
    ASSERT_TRUE(tree) << "no tree beside the Fobble's chunk";
    std::optional<Wire_Tile> pile_tile;
    for (const Wire_Tile tile : free_land_beside_trees(*own_snapshot)) {
        if (tile.x - own.x * 32 > 30 || tile.y - own.y * 32 > 30) continue;
        if (!pile_tile || steps(tile, tree->tile) < steps(*pile_tile, tree->tile)) pile_tile = tile;
    }
    ASSERT_TRUE(pile_tile) << "no free land in the Fobble's chunk";
    const Wire_Tile pile_end{pile_tile->x + 1, pile_tile->y + 1};

    // Every hour a working one, then the stockpile and the tree.
    ASSERT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SPAWN_STOCKPILE, area_request(*pile_tile, pile_end))));
    std::uint64_t pile_id = 0;
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Received_Packet& packet : client.packets())
                if (std::optional<Wire_Stockpile> pile = read_stockpile_message(packet); pile && pile->owner == player)
                    pile_id = pile->id;
            return pile_id != 0;
        },
        {}, 20s));
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SELECT_TREE, target_request(tree->tile, tree->id))));

    // The tree felled, then a Log stored in the stockpile.
    ASSERT_TRUE(client.wait_until(
        [&] {
            const std::vector<Block_Sighting> seen = block_sightings(client, tree->id);
            return !seen.empty() && seen.back().replication == wire::DESTROY;
        },
        {}, 120s))
        << "the tree across the border was not felled";
    std::optional<Snapshot_Item> stored;
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Received_Packet& packet : client.packets()) {
                std::optional<Replication_Message> message = read_replication(packet);
                if (!message || message->object_type != wire::ITEM) continue;
                if (std::optional<Snapshot_Item> item = read_item_body(message->body);
                    item && item->kind == wire::LOG && item->holder_kind == wire::HOLDER_STOCKPILE && item->holder == pile_id)
                    stored = item;
            }
            return stored.has_value();
        },
        {}, 120s))
        << "no log reached the stockpile";
    EXPECT_TRUE(stored->tile.x >= pile_tile->x && stored->tile.x <= pile_end.x && stored->tile.y >= pile_tile->y &&
                stored->tile.y <= pile_end.y);

    // The replicated walk: the Fobble went from its chunk over the border to the tree, cut there, and came
    // back over the border hauling.
    const std::vector<Snapshot_Entity> seen = entity_sightings(client, fobble->id);
    auto in = [](const Snapshot_Entity& e, Wire_Chunk_Key key) { return chunk_of_tile(e.tile) == key; };
    auto out_there = std::find_if(seen.begin(), seen.end(), [&](const Snapshot_Entity& e) {
        return in(e, across) && (e.fobble_state == FOBBLE_WALKING || e.fobble_state == FOBBLE_WOODCUTTING);
    });
    ASSERT_NE(out_there, seen.end()) << "the Fobble was never seen across the border";
    EXPECT_TRUE(std::any_of(seen.begin(), out_there, [&](const Snapshot_Entity& e) { return in(e, own); }))
        << "seen in its own chunk before it crossed";
    auto cutting = std::find_if(out_there, seen.end(), [&](const Snapshot_Entity& e) {
        return e.fobble_state == FOBBLE_WOODCUTTING && in(e, across);
    });
    ASSERT_NE(cutting, seen.end()) << "the Fobble never cut across the border";
    EXPECT_TRUE(std::any_of(cutting, seen.end(), [&](const Snapshot_Entity& e) {
        return e.fobble_state == FOBBLE_HAULING && in(e, own);
    })) << "the Fobble never came back over the border with the load";

    const std::vector<std::string> lines = run.stop_run();
    for (const std::string& line : lines) EXPECT_EQ(line.find("[Error]"), std::string::npos) << line;
}

}  // namespace
