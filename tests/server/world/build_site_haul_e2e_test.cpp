// Whose logs a wall is built from, against the real server binary: two players work all day; B fells a tree
// and its logs lie on the ground. A then orders a wall with no logs of its own: the haul waits, queued and
// unassigned, and B's logs are never set aside for it. Once A's Fobble has felled a tree of A's, the haul
// carries A's logs and the wall is finished, while B's logs lie as they were.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = replication_wire;
namespace tasks_wire = world_state_wire;

constexpr std::uint8_t BLOCK_BUILDING = 4;
constexpr std::uint8_t ITEM_RESERVED = 2;
constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT_EVENT = 3;

// Every state of every stack the client was told of, upserts and updates alike, in arrival order.
std::vector<Snapshot_Item> item_sightings(const Test_Client& client) {
    std::vector<Snapshot_Item> out;
    for (const Received_Packet& packet : client.packets()) {
        const std::optional<Replication_Message> message = read_replication(packet);
        if (!message || (message->object_type != wire::ITEM && message->object_type != wire::ITEMSTACK)) continue;
        if (message->replication_type != wire::UPSERT && message->replication_type != wire::UPDATE) continue;
        if (const std::optional<Snapshot_Item> item = read_item_body(message->body)) out.push_back(*item);
    }
    return out;
}

std::vector<Wire_Task> task_messages(const Test_Client& client) {
    std::vector<Wire_Task> out;
    for (const Received_Packet& packet : client.packets())
        if (std::optional<Wire_Task> task = read_task_message(packet)) out.push_back(*task);
    return out;
}

struct Worker_Player {
    Test_Client client;
    std::uint64_t id = 0;
    Wire_Chunk_Key home;
    std::optional<Snapshot_Entity> fobble;
    std::vector<Wire_Chunk_Key> around;
};

class Build_Site_Haul_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Logs in, works every hour, watches the nine chunks around home and finds its starter Fobble.
    void join(Worker_Player& who, std::string_view name) {
        ASSERT_TRUE(who.client.connect(run.port.port()));
        const Login_Reply reply = log_in(who.client, name);
        ASSERT_EQ(client_wire::LOGIN_OK, reply.result);
        who.id = reply.player_id;
        who.home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
        ASSERT_TRUE(who.client.wait_until(
            [&] {
                for (const Received_Packet& packet : who.client.packets())
                    if (const std::optional<Rpc_Event> event = read_rpc_event(packet); event && event->id == CAMERA_POSITION_SNAPSHOT_EVENT)
                        return true;
                return false;
            },
            {}, 90s));
        ASSERT_TRUE(who.client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));
        for (std::int64_t dy = -1; dy <= 1; ++dy)
            for (std::int64_t dx = -1; dx <= 1; ++dx) who.around.push_back({who.home.x + dx, who.home.y + dy});
        ASSERT_TRUE(subscribe_and_wait(who.client, who.around));
        // The starter Fobble comes with the home chunk's snapshot or right after it, once the login's spawn
        // has run in its chunk group.
        ASSERT_TRUE(who.client.wait_until(
            [&] {
                Replicated_Objects seen;
                for (const Received_Packet& packet : who.client.packets()) read_upsert(packet, seen);
                for (const Snapshot_Entity& entity : seen.entities)
                    if (entity.kind == wire::FOBBLE && entity.owner == who.id) who.fobble = entity;
                return who.fobble.has_value();
            },
            {}, 60s))
            << name << " has no Fobble in sight";
    }

    // Orders the tree nearest the player's Fobble at five tiles or more within the Fobble's chunk (so that the
    // walk is real and short) and waits until it is felled. The tree's tile.
    static Wire_Tile fell_a_tree(Worker_Player& who) {
        const std::optional<Chunk_Snapshot> chunk = find_chunk_snapshot(who.client.packets(), chunk_of_tile(who.fobble->tile));
        EXPECT_TRUE(chunk);
        if (!chunk) return {};
        auto distance = [&](const Snapshot_Block& block) {
            return std::abs(block.tile.x - who.fobble->tile.x) + std::abs(block.tile.y - who.fobble->tile.y);
        };
        const Snapshot_Block* tree = nullptr;
        for (const Snapshot_Block& block : chunk->blocks)
            if (block.kind == wire::TREE && distance(block) >= 5 && (!tree || distance(block) < distance(*tree))) tree = &block;
        EXPECT_NE(tree, nullptr);
        if (!tree) return {};
        EXPECT_TRUE(who.client.send(client_packet::rpc(request_id::SELECT_TREE, target_request(tree->tile, tree->id))));
        const std::uint64_t tree_id = tree->id;
        EXPECT_TRUE(who.client.wait_until(
            [&] {
                const std::vector<Block_Sighting> seen = block_sightings(who.client, tree_id);
                return !seen.empty() && seen.back().replication == wire::DESTROY;
            },
            {}, 120s))
            << "the tree was not felled";
        return tree->tile;
    }

    Server_Run run;
};

TEST_F(Build_Site_Haul_E2e, AWallIsBuiltFromItsOwnersLogsOnlyAndWaitsForThem) {
    Worker_Player hewer;
    Worker_Player mason;
    ASSERT_NO_FATAL_FAILURE(join(hewer, "hewer"));
    ASSERT_NO_FATAL_FAILURE(join(mason, "mason"));

    // B's logs lie on the ground.
    fell_a_tree(hewer);
    std::optional<Snapshot_Item> b_logs;
    ASSERT_TRUE(hewer.client.wait_until(
        [&] {
            for (const Snapshot_Item& item : item_sightings(hewer.client))
                if (item.kind == wire::LOG && item.owner == hewer.id && item.holder_kind == wire::HOLDER_GROUND) b_logs = item;
            return b_logs.has_value();
        },
        {}, 30s));

    // A's wall, with no log of A's anywhere: its haul stays queued.
    const std::optional<Chunk_Snapshot> mason_home = find_chunk_snapshot(mason.client.packets(), mason.home);
    ASSERT_TRUE(mason_home && !mason_home->malformed);
    const std::vector<Wire_Tile> land = free_land_beside_trees(*mason_home);
    ASSERT_FALSE(land.empty());
    ASSERT_TRUE(mason.client.send(client_packet::rpc(request_id::SPAWN_WALL, tile_request(land.front()))));
    std::uint64_t wall = 0;
    std::uint64_t haul = 0;
    ASSERT_TRUE(mason.client.wait_until(
        [&] {
            for (const Wire_Task& task : task_messages(mason.client))
                if (task.kind == tasks_wire::BUILDSITE_HAUL_TASK && task.owner == mason.id) {
                    haul = task.id;
                    wall = task.block;
                }
            return haul != 0;
        },
        {}, 20s));
    auto haul_assigned = [&] {
        for (const Wire_Task& task : task_messages(mason.client))
            if (task.id == haul && (task.state == tasks_wire::TASK_ASSIGNED || task.state == tasks_wire::TASK_RUNNING)) return true;
        return false;
    };
    auto b_logs_touched = [&] {
        for (const Snapshot_Item& item : item_sightings(hewer.client))
            if (item.id == b_logs->id && ((item.state & ITEM_RESERVED) != 0 || item.owner != hewer.id || item.holder_kind != wire::HOLDER_GROUND))
                return true;
        return false;
    };
    // Long enough for the wall's command, its wake-up of A's idle Fobble and several seeks.
    const auto waited_until = std::chrono::steady_clock::now() + 3s;
    while (std::chrono::steady_clock::now() < waited_until) {
        mason.client.service_once();
        hewer.client.service_once();
        std::this_thread::sleep_for(20ms);
    }
    EXPECT_FALSE(haul_assigned()) << "the haul was given to a Fobble with no log of its owner's anywhere";
    EXPECT_FALSE(b_logs_touched()) << "another player's logs were set aside for the wall";

    // A fells its own tree: the haul takes A's logs and the wall is finished.
    fell_a_tree(mason);
    ASSERT_TRUE(mason.client.wait_until(
        [&] {
            const std::vector<Block_Sighting> seen = block_sightings(mason.client, wall);
            return !seen.empty() && seen.back().replication != wire::DESTROY && (seen.back().block.state & BLOCK_BUILDING) == 0;
        },
        [&] { hewer.client.service_once(); }, 240s))
        << "the wall was not finished";
    hewer.client.service_once();
    EXPECT_FALSE(b_logs_touched()) << "another player's logs were carried off";

    Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code);
    const std::vector<std::string> lines = run.log_lines();
    for (const std::string& line : lines) EXPECT_EQ(line.find("reason=haul failed"), std::string::npos) << line;
}

}  // namespace
