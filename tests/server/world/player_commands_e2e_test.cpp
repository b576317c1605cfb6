// The gameplay commands in the real server, seen by the project's test client: a wall with its build task
// and haul, a stockpile, both back after a restart; then a tree, a bed, a workshop, an exchange, a wheat
// field, an ore and a cow, each bringing its block and its task. A repeated request brings nothing new.
// The woodcut is taken at once by the idle starter Fobble, which walks to the tree and fells it: the
// tree's health falls until its destroy, logs appear, the task ends, and the database holds the one
// HARVEST of the tree with its Log output.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <sstream>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = replication_wire;
namespace tasks_wire = world_state_wire;

constexpr std::uint8_t BLOCK_BUILDING = 4;
constexpr std::uint8_t WOODWORK = 1;

// Every task message's record the client had, in arrival order.
std::vector<Wire_Task> task_messages(const Test_Client& client) {
    std::vector<Wire_Task> out;
    for (const Received_Packet& packet : client.packets())
        if (std::optional<Wire_Task> task = read_task_message(packet)) out.push_back(*task);
    return out;
}

// The UPSERT BLOCKs the client had, in arrival order.
std::vector<Snapshot_Block> block_upserts(const Test_Client& client) {
    Replicated_Objects seen;
    for (const Received_Packet& packet : client.packets()) read_upsert(packet, seen);
    return seen.blocks;
}

std::vector<Snapshot_Block> blocks_of(const Test_Client& client, std::uint8_t kind, Wire_Tile tile) {
    std::vector<Snapshot_Block> out;
    for (const Snapshot_Block& block : block_upserts(client))
        if (block.kind == kind && block.tile == tile) out.push_back(block);
    return out;
}

std::vector<Wire_Task> tasks_of(const Test_Client& client, std::uint8_t kind, std::uint64_t target) {
    std::vector<Wire_Task> out;
    for (const Wire_Task& task : task_messages(client))
        if (task.kind == kind && task.target == target) out.push_back(task);
    return out;
}

std::set<std::uint64_t> ids_of(const std::vector<Wire_Task>& tasks) {
    std::set<std::uint64_t> ids;
    for (const Wire_Task& task : tasks) ids.insert(task.id);
    return ids;
}

std::set<std::uint64_t> block_ids(const std::vector<Snapshot_Block>& blocks) {
    std::set<std::uint64_t> ids;
    for (const Snapshot_Block& block : blocks) ids.insert(block.id);
    return ids;
}

std::vector<Wire_Stockpile> stockpiles_of(const Test_Client& client) {
    std::vector<Wire_Stockpile> out;
    for (const Received_Packet& packet : client.packets())
        if (std::optional<Wire_Stockpile> pile = read_stockpile_message(packet)) out.push_back(*pile);
    return out;
}

class Player_Commands_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    // A construction request for the tile: its block comes with its build task and the haul under it, the
    // haul first. The block.
    static Snapshot_Block expect_construction(Test_Client& client, std::uint16_t request, const Bytes& arguments,
                                              std::uint8_t kind, Wire_Tile tile, std::uint64_t player) {
        EXPECT_TRUE(client.send(client_packet::rpc(request, arguments)));
        std::uint64_t block_id = 0;
        EXPECT_TRUE(client.wait_until(
            [&] {
                const std::vector<Snapshot_Block> placed = blocks_of(client, kind, tile);
                if (placed.empty()) return false;
                block_id = placed.front().id;
                return !tasks_of(client, tasks_wire::BUILD_TASK, block_id).empty();
            },
            {}, 20s))
            << "block kind " << int(kind);
        const std::vector<Snapshot_Block> placed = blocks_of(client, kind, tile);
        if (placed.empty()) return {};
        const Snapshot_Block& block = placed.front();
        EXPECT_EQ(block.owner, player);
        EXPECT_EQ(block.state & BLOCK_BUILDING, BLOCK_BUILDING);
        const std::vector<Wire_Task> all = task_messages(client);
        auto build = std::find_if(all.begin(), all.end(), [&](const Wire_Task& t) {
            return t.kind == tasks_wire::BUILD_TASK && t.block == block.id;
        });
        auto haul = std::find_if(all.begin(), all.end(), [&](const Wire_Task& t) {
            return t.kind == tasks_wire::BUILDSITE_HAUL_TASK && t.block == block.id;
        });
        EXPECT_NE(build, all.end());
        EXPECT_NE(haul, all.end());
        if (build == all.end() || haul == all.end()) return block;
        EXPECT_LT(haul - all.begin(), build - all.begin()) << "the child goes out before its parent";
        EXPECT_EQ(build->replication, tasks_wire::UPSERT);
        EXPECT_EQ(build->owner, player);
        EXPECT_EQ(build->parent, 0u);
        EXPECT_EQ(build->children, std::vector<std::uint64_t>{haul->id});
        EXPECT_EQ(haul->parent, build->id);
        EXPECT_EQ(build->x, tile.x);
        EXPECT_EQ(build->y, tile.y);
        return block;
    }

    Server_Run run;
};

TEST_F(Player_Commands_E2e, CommandsBringTheirBlocksTasksAndStockpileWhichSurviveARestart) {
    // Run 1: a wall and a stockpile.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    std::uint64_t player = 0;
    Wire_Chunk_Key home{};
    std::vector<Wire_Tile> land;
    Snapshot_Block wall{};
    Wire_Stockpile pile{};
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        const Login_Reply reply = log_in(client, "mason");
        ASSERT_EQ(client_wire::LOGIN_OK, reply.result);
        player = reply.player_id;
        home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
        ASSERT_TRUE(subscribe_and_wait(client, {home}));
        const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), home);
        ASSERT_TRUE(snapshot && !snapshot->malformed);
        land = free_land_beside_trees(*snapshot);
        ASSERT_GE(land.size(), 5u) << "the seed gives the home chunk too little free land next to trees";

        wall = expect_construction(client, request_id::SPAWN_WALL, tile_request(land[0]), wire::WALL, land[0], player);
        ASSERT_NE(wall.id, 0u);
        const std::set<std::uint64_t> task_ids_after_wall = ids_of(task_messages(client));

        // The same wall again, then the stockpile: when the stockpile arrives, the repeated wall would have
        // brought its messages already.
        ASSERT_TRUE(client.send(client_packet::rpc(request_id::SPAWN_WALL, tile_request(land[0]))));
        const Wire_Tile start{home.x * 32 + 20, home.y * 32 + 20};
        const Wire_Tile end{start.x + 3, start.y + 5};
        ASSERT_TRUE(client.send(client_packet::rpc(request_id::SPAWN_STOCKPILE, area_request(end, start))));
        ASSERT_TRUE(client.wait_until([&] { return !stockpiles_of(client).empty(); }, {}, 20s));
        pile = stockpiles_of(client).front();
        EXPECT_EQ(pile.owner, player);
        EXPECT_EQ(pile.capacity, 15);
        EXPECT_EQ(pile.current, 0);
        EXPECT_EQ(pile.start_x, start.x);
        EXPECT_EQ(pile.start_y, start.y);
        EXPECT_EQ(pile.end_x, end.x);
        EXPECT_EQ(pile.end_y, end.y);
        // A block or task is upserted again whenever it changes (a haul taken up, say), so the counts are of
        // distinct ids: messages would count the one wall twice.
        EXPECT_EQ(block_ids(blocks_of(client, wire::WALL, land[0])), std::set<std::uint64_t>{wall.id})
            << "the repeated wall placed nothing";
        EXPECT_EQ(ids_of(task_messages(client)), task_ids_after_wall) << "the repeated wall made no task";
    }
    run.stop_run();

    // Run 2: both are back; then the other commands.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(client, "mason").result);
    std::vector<Wire_Chunk_Key> around;
    for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx) around.push_back({home.x + dx, home.y + dy});
    ASSERT_TRUE(subscribe_and_wait(client, around));
    const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), home);
    ASSERT_TRUE(snapshot && !snapshot->malformed);
    const Snapshot_Block* wall_again = snapshot->find_block(wall.id);
    ASSERT_NE(wall_again, nullptr) << "the wall is back";
    EXPECT_EQ(wall_again->tile, land[0]);
    EXPECT_EQ(wall_again->owner, player);
    EXPECT_EQ(wall_again->state & BLOCK_BUILDING, BLOCK_BUILDING);
    ASSERT_EQ(ids_of(tasks_of(client, tasks_wire::BUILD_TASK, wall.id)).size(), 1u) << "its build task is back";
    EXPECT_EQ(tasks_of(client, tasks_wire::BUILD_TASK, wall.id).front().children.size(), 1u);
    EXPECT_EQ(ids_of(tasks_of(client, tasks_wire::BUILDSITE_HAUL_TASK, wall.id)).size(), 1u) << "its haul is back";
    std::set<std::uint64_t> pile_ids;
    for (const Wire_Stockpile& seen : stockpiles_of(client)) pile_ids.insert(seen.id);
    ASSERT_EQ(pile_ids, std::set<std::uint64_t>{pile.id});
    EXPECT_EQ(stockpiles_of(client).front().capacity, 15);

    // Targets of the world around: a tree and an ore of the home chunk, a wild cow of any chunk watched; and
    // the starter Fobble, which may stand in a neighbour of the home chunk.
    const Snapshot_Block* ore = nullptr;
    for (const Snapshot_Block& block : snapshot->blocks)
        if (block.kind == wire::IRON_ORE && !ore) ore = &block;
    std::optional<Snapshot_Entity> cow;
    std::optional<Snapshot_Entity> fobble;
    for (Wire_Chunk_Key key : around) {
        const std::optional<Chunk_Snapshot> seen = find_chunk_snapshot(client.packets(), key);
        if (!seen) continue;
        for (const Snapshot_Entity& entity : seen->entities) {
            if (entity.kind == wire::COW && entity.owner == 0 && !cow) cow = entity;
            if (entity.kind == wire::FOBBLE && entity.owner == player) fobble = entity;
        }
    }
    ASSERT_TRUE(fobble);
    // A tree the Fobble walks to: the nearest one at least five tiles away in the Fobble's own chunk, whose path
    // stays inside that chunk; when its chunk has none, the nearest of the home chunk.
    auto distance = [&](const Snapshot_Block& block) {
        return std::abs(block.tile.x - fobble->tile.x) + std::abs(block.tile.y - fobble->tile.y);
    };
    auto nearest_tree = [&](const Chunk_Snapshot& seen) {
        const Snapshot_Block* nearest = nullptr;
        for (const Snapshot_Block& block : seen.blocks)
            if (block.kind == wire::TREE && distance(block) >= 5 && (!nearest || distance(block) < distance(*nearest))) nearest = &block;
        return nearest;
    };
    const std::optional<Chunk_Snapshot> fobble_chunk = find_chunk_snapshot(client.packets(), chunk_of_tile(fobble->tile));
    const Snapshot_Block* tree = fobble_chunk ? nearest_tree(*fobble_chunk) : nullptr;
    if (!tree) tree = nearest_tree(*snapshot);
    ASSERT_NE(tree, nullptr);
    ASSERT_NE(ore, nullptr);
    ASSERT_TRUE(cow) << "no wild cow in the nine chunks around home";

    // Every hour a working one, whatever hour the new world's clock shows: the starter Fobble takes work only in
    // a WORK hour, and a meal or a sleep of the default day would hold the woodcut back. The change is drained
    // before the tree's request, which follows it on the same channel.
    ASSERT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));
    // The tree: a woodcut task naming it, then its assignment to the idle starter Fobble.
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SELECT_TREE, target_request(tree->tile, tree->id))));
    // Assigned and, within the same frame, started on: the update shows it ASSIGNED or already RUNNING.
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Wire_Task& task : tasks_of(client, tasks_wire::WOODCUT_TASK, tree->id))
                if (task.assigned_fobble == fobble->id &&
                    (task.state == tasks_wire::TASK_ASSIGNED || task.state == tasks_wire::TASK_RUNNING))
                    return true;
            return false;
        },
        {}, 20s))
        << "the woodcut task was not given to the starter Fobble " << fobble->id << "; tasks seen:" << [&] {
               std::string seen;
               for (const Wire_Task& task : task_messages(client))
                   seen += " (kind " + std::to_string(task.kind) + " id " + std::to_string(task.id) + " state " +
                           std::to_string(task.state) + " fobble " + std::to_string(task.assigned_fobble) + ")";
               return seen;
           }() << "\n" << [&] {
               std::string lines;
               for (const std::filesystem::path& file : run.log_files()) {
                   std::istringstream text(read_text_file(file));
                   for (std::string line; std::getline(text, line);)
                       if (line.find("[Tasks]") != std::string::npos && line.find("no suitable task") == std::string::npos)
                           lines += line + "\n";
               }
               return lines.substr(lines.size() > 20000 ? lines.size() - 20000 : 0);
           }();
    const std::vector<Wire_Task> cuts = tasks_of(client, tasks_wire::WOODCUT_TASK, tree->id);
    EXPECT_EQ(cuts.front().replication, tasks_wire::UPSERT);
    EXPECT_EQ(cuts.front().owner, player);
    EXPECT_EQ(cuts.front().x, tree->tile.x);
    const std::uint64_t cut_id = cuts.front().id;
    std::size_t cut_upserts = 0;
    for (const Wire_Task& task : cuts) cut_upserts += task.replication == tasks_wire::UPSERT;
    EXPECT_EQ(cut_upserts, 1u);

    // The same tree again, then the bed: by the bed's arrival the repeat would have shown.
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SELECT_TREE, target_request(tree->tile, tree->id))));
    expect_construction(client, request_id::SPAWN_BED, tile_request(land[1]), wire::BED, land[1], player);
    for (const Wire_Task& task : tasks_of(client, tasks_wire::WOODCUT_TASK, tree->id))
        EXPECT_EQ(task.id, cut_id) << "the repeated tree made no second task";

    Bytes workshop = tile_request(land[2]);
    workshop.push_back(WOODWORK);
    expect_construction(client, request_id::SPAWN_WORKSHOP, workshop, wire::WORKSHOP, land[2], player);
    expect_construction(client, request_id::SPAWN_EXCHANGE, tile_request(land[3]), wire::EXCHANGE, land[3], player);

    // A wheat field of one tile, with its sow task.
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SPAWN_WHEATS, area_request(land[4], land[4]))));
    ASSERT_TRUE(client.wait_until(
        [&] {
            const std::vector<Snapshot_Block> wheat = blocks_of(client, wire::WHEAT, land[4]);
            return !wheat.empty() && !tasks_of(client, tasks_wire::SOW_TASK, wheat.front().id).empty();
        },
        {}, 20s));
    EXPECT_EQ(blocks_of(client, wire::WHEAT, land[4]).front().owner, player);

    // The ore and the cow.
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SELECT_ORE, target_request(ore->tile, ore->id))));
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SELECT_HUNT_TARGET, Wire_Writer().u64(cow->id).bytes())));
    ASSERT_TRUE(client.wait_until(
        [&] {
            return !tasks_of(client, tasks_wire::MINE_ORE_TASK, ore->id).empty() &&
                   !tasks_of(client, tasks_wire::HUNT_TASK, cow->id).empty();
        },
        {}, 20s));
    const Wire_Task mine = tasks_of(client, tasks_wire::MINE_ORE_TASK, ore->id).front();
    EXPECT_EQ(mine.owner, player);
    EXPECT_EQ(mine.x, ore->tile.x);
    EXPECT_EQ(mine.y, ore->tile.y);
    EXPECT_EQ(tasks_of(client, tasks_wire::HUNT_TASK, cow->id).front().owner, player);

    // The felling: the Fobble walks, then cuts; the tree's health falls to its destroy; logs lie where it
    // stood; the woodcut task ends.
    ASSERT_TRUE(client.wait_until(
        [&] {
            const std::vector<Block_Sighting> seen = block_sightings(client, tree->id);
            return !seen.empty() && seen.back().replication == wire::DESTROY;
        },
        {}, 90s))
        << "the tree was not felled";
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Received_Packet& packet : client.packets())
                if (std::optional<Wire_Task_Destroy> gone = read_task_destroy_message(packet); gone && gone->id == cut_id)
                    return true;
            return false;
        },
        {}, 20s))
        << "the woodcut task did not end";
    const std::vector<Block_Sighting> felled = block_sightings(client, tree->id);
    std::int32_t health = felled.front().block.health;
    for (const Block_Sighting& seen : felled) {
        EXPECT_LE(seen.block.health, health);
        health = seen.block.health;
    }
    EXPECT_GE(felled.size(), 3u) << "updates with the health falling, then the destroy";
    const std::vector<Snapshot_Entity> worker = entity_sightings(client, fobble->id);
    auto walking = std::find_if(worker.begin(), worker.end(), [](const Snapshot_Entity& e) { return e.fobble_state == 2; });
    auto cutting = std::find_if(worker.begin(), worker.end(), [](const Snapshot_Entity& e) { return e.fobble_state == 8; });
    ASSERT_NE(walking, worker.end()) << "the Fobble never walked";
    ASSERT_NE(cutting, worker.end()) << "the Fobble never cut";
    EXPECT_LT(walking - worker.begin(), cutting - worker.begin()) << "it walks before it cuts";
    EXPECT_TRUE(client.wait_until(
        [&] {
            Replicated_Objects objects;
            for (const Received_Packet& packet : client.packets()) read_upsert(packet, objects);
            return std::any_of(objects.items.begin(), objects.items.end(),
                               [](const Snapshot_Item& item) { return item.kind == wire::LOG; });
        },
        {}, 20s))
        << "the felled tree's logs";

    const std::vector<std::string> lines = run.stop_run();
    const std::string harvests = run.database.query_value(
        "SELECT count(*) FROM economic_production_events WHERE kind = 0 AND producer_id = " + std::to_string(player));
    EXPECT_EQ(harvests, "1");
    const std::string log_output = run.database.query_value(
        "SELECT l.quantity FROM economic_production_events e JOIN economic_production_lines l ON l.event_id = e.id "
        "JOIN item_types t ON t.id = l.item_type WHERE e.kind = 0 AND l.direction = 1 AND t.name = 'Log' AND "
        "e.source_id = " + std::to_string(static_cast<std::int64_t>(tree->id)));
    EXPECT_FALSE(log_output.empty()) << "the HARVEST has its OUTPUT Log line";
    const std::string assigned = "task.assign id=" + std::to_string(cut_id) + " type=WoodCutTask owner=" +
                                 std::to_string(player) + " fobble=" + std::to_string(fobble->id);
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [&](const std::string& line) { return line.find(assigned) != std::string::npos; }),
              1);
    for (const std::string& line : lines) EXPECT_EQ(line.find("[Error]"), std::string::npos) << line;
}

}  // namespace
