// A hunt across a chunk-group border in the real server. Around the home chunk 5 x 5 chunks are watched: one
// group holds at most 16 chunks, so at least two groups share them, and the chunk-ready events tell which.
// A second Fobble is put down in a chunk beside a chunk of another group in which a wild animal stands, and
// is sent after it; the starter Fobble, busy felling the tree nearest it, leaves the hunt to it. The client
// sees the hunter take the hunt, the prey's health fall blow by blow, its destroy, and the meat on the ground
// of the group of the chunk where it fell.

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
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = replication_wire;

constexpr std::uint16_t SPAWN_FOBBLE = 29;
constexpr std::uint8_t FOBBLE_HUNTING = 11;

using Key = std::pair<std::int64_t, std::int64_t>;
Key key_of(Wire_Chunk_Key chunk) { return {chunk.x, chunk.y}; }
std::int64_t steps(Wire_Tile a, Wire_Tile b) { return std::abs(a.x - b.x) + std::abs(a.y - b.y); }

// The group each chunk was last said to be in by its CHUNK_READY event.
std::map<Key, std::uint64_t> chunk_groups(const Test_Client& client) {
    std::map<Key, std::uint64_t> groups;
    for (const Received_Packet& packet : client.packets())
        if (std::optional<Chunk_Ready> ready = read_chunk_ready(packet)) groups[{ready->key.x, ready->key.y}] = ready->group;
    return groups;
}

// Whether a DESTROY ENTITY (its kind code, then its id) came for the creature.
bool destroyed(const Test_Client& client, std::uint64_t id) {
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Replication_Message> message = read_replication(packet);
        if (!message || message->object_type != wire::ENTITY || message->replication_type != wire::DESTROY) continue;
        Wire_Reader read(message->body);
        read.u8();
        if (read.u64() == id && !read.failed()) return true;
    }
    return false;
}

// Every stack of the kind the client was told of, in arrival order.
std::vector<Snapshot_Item> items_of(const Test_Client& client, std::uint8_t kind) {
    std::vector<Snapshot_Item> items;
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Replication_Message> message = read_replication(packet);
        if (!message || message->object_type != wire::ITEM) continue;
        if (std::optional<Snapshot_Item> item = read_item_body(message->body); item && item->kind == kind)
            items.push_back(*item);
    }
    return items;
}

// The hunt tasks aimed at the creature, in the order the client was told of them.
std::vector<Wire_Task> hunts_of(const Test_Client& client, std::uint64_t prey) {
    std::vector<Wire_Task> out;
    for (const Received_Packet& packet : client.packets())
        if (std::optional<Wire_Task> task = read_task_message(packet); task && task->kind == world_state_wire::HUNT_TASK && task->target == prey)
            out.push_back(*task);
    return out;
}

std::string hunt_lines(const Server_Run& run) {
    std::string lines;
    for (const std::filesystem::path& file : run.log_files()) {
        std::istringstream text(read_text_file(file));
        for (std::string line; std::getline(text, line);)
            if (line.find("hunt") != std::string::npos || line.find("Hunt") != std::string::npos || line.find("[Tasks]") != std::string::npos) lines += line + "\n";
    }
    return lines.substr(lines.size() > 20000 ? lines.size() - 20000 : 0);
}

class Border_Hunt_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    // The latest state of every creature the client was told of.
    static std::map<std::uint64_t, Snapshot_Entity> creatures(const Test_Client& client) {
        std::map<std::uint64_t, Snapshot_Entity> latest;
        for (const Received_Packet& packet : client.packets()) {
            std::optional<Replication_Message> message = read_replication(packet);
            if (!message || message->object_type != wire::ENTITY) continue;
            if (message->replication_type != wire::UPSERT && message->replication_type != wire::UPDATE) continue;
            if (std::optional<std::vector<Snapshot_Entity>> entries = read_entity_entries(message->body))
                for (const Snapshot_Entity& entry : *entries) latest[entry.id] = entry;
        }
        return latest;
    }

    Server_Run run;
};

TEST_F(Border_Hunt_E2e, AFobbleStrikesDownAnAnimalInTheNeighbouringChunkOfAnotherGroup) {
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    const Login_Reply reply = log_in(client, "huntress");
    ASSERT_EQ(client_wire::LOGIN_OK, reply.result);
    const std::uint64_t player = reply.player_id;
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
    std::vector<Wire_Chunk_Key> watched;
    for (std::int64_t dy = -2; dy <= 2; ++dy)
        for (std::int64_t dx = -2; dx <= 2; ++dx) watched.push_back({home.x + dx, home.y + dy});
    ASSERT_TRUE(subscribe_and_wait(client, watched));

    // Two chunks side by side in different groups, the second with a wild animal in it: the one nearest the
    // border, where the first chunk has free land for the hunter.
    const auto groups = chunk_groups(client);
    const auto creatures_now = creatures(client);
    struct Choice {
        Wire_Chunk_Key hunter_chunk;
        Wire_Tile stand;
        Snapshot_Entity prey;
    };
    std::optional<Choice> choice;
    for (const Wire_Chunk_Key a : watched) {
        const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), a);
        const std::vector<Wire_Tile> land = free_land_beside_trees(*snapshot);
        for (const auto& [id, creature] : creatures_now) {
            if ((creature.kind != wire::COW && creature.kind != wire::PIG) || creature.owner != 0) continue;
            const Wire_Chunk_Key b = chunk_of_tile(creature.tile);
            if (std::abs(a.x - b.x) + std::abs(a.y - b.y) != 1 || !groups.count(key_of(b)) || groups.at(key_of(a)) == groups.at(key_of(b)))
                continue;
            for (const Wire_Tile tile : land)
                if (!choice || steps(tile, creature.tile) < steps(choice->stand, choice->prey.tile))
                    choice = Choice{a, tile, creature};
        }
    }
    ASSERT_TRUE(choice) << "no wild animal beside a chunk of another group";
    const std::uint64_t hunter_group = groups.at(key_of(choice->hunter_chunk));
    const std::uint64_t prey_group = groups.at(key_of(chunk_of_tile(choice->prey.tile)));

    // The starter Fobble is kept busy with the tree nearest to it, so that the hunt waits in the queue until the
    // hunter, put down on that land, takes it up as a new Fobble does at once.
    std::optional<Snapshot_Entity> starter;
    for (const auto& [id, creature] : creatures_now)
        if (creature.kind == wire::FOBBLE && creature.owner == player) starter = creature;
    ASSERT_TRUE(starter) << "no starter Fobble";
    std::optional<Snapshot_Block> tree;
    for (const Wire_Chunk_Key key : watched) {
        const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), key);
        for (const Snapshot_Block& block : snapshot->blocks)
            if (block.kind == wire::TREE && (!tree || steps(block.tile, starter->tile) < steps(tree->tile, starter->tile))) tree = block;
    }
    ASSERT_TRUE(tree) << "no tree";
    ASSERT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SELECT_TREE, target_request(tree->tile, tree->id))));
    ASSERT_TRUE(client.wait_until([&] { return creatures(client).at(starter->id).task != 0; }, {}, 20s))
        << "the starter Fobble did not take the tree";
    ASSERT_TRUE(client.send(client_packet::rpc(request_id::SELECT_HUNT_TARGET, Wire_Writer().u64(choice->prey.id).bytes())));
    ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, tile_request(choice->stand))));
    std::optional<Snapshot_Entity> hunter;
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const auto& [id, creature] : creatures(client))
                if (creature.kind == wire::FOBBLE && creature.owner == player && id != starter->id) hunter = creature;
            return hunter.has_value();
        },
        {}, 20s));
    ASSERT_EQ(hunter->tile, choice->stand);
    ASSERT_TRUE(client.wait_until([&] { return creatures(client).at(hunter->id).fobble_state == FOBBLE_HUNTING; }, {}, 20s))
        << "the second Fobble did not take the hunt" << [&] {
               std::string out;
               for (const Wire_Task& task : hunts_of(client, choice->prey.id))
                   out += " hunt task " + std::to_string(task.id) + " state " + std::to_string(task.state) + " fobble " + std::to_string(task.assigned_fobble);
               const Snapshot_Entity h = creatures(client).at(hunter->id);
               const Snapshot_Entity st = creatures(client).at(starter->id);
               out += " hunter " + std::to_string(hunter->id) + " state " + std::to_string(h.fobble_state) + " task " + std::to_string(h.task);
               out += " starter " + std::to_string(starter->id) + " state " + std::to_string(st.fobble_state) + " task " + std::to_string(st.task);
               return out;
           }() << "\n" << hunt_lines(run);
    EXPECT_NE(hunter_group, prey_group);

    ASSERT_TRUE(client.wait_until([&] { return destroyed(client, choice->prey.id); }, {}, 150s))
        << "the prey was not struck down; prey last seen " << [&] {
               const Snapshot_Entity seen = creatures(client).at(choice->prey.id);
               return std::to_string(seen.x) + "," + std::to_string(seen.y) + " health " + std::to_string(seen.health);
           }() << "; hunter last seen " << [&] {
               const Snapshot_Entity seen = creatures(client).at(hunter->id);
               return std::to_string(seen.x) + "," + std::to_string(seen.y) + " state " + std::to_string(seen.fobble_state) +
                      " task " + std::to_string(seen.task);
           }() << "\n" << hunt_lines(run);

    // Blow by blow from its full health, then the meat where it fell, on the ground of that chunk's group.
    const std::vector<Snapshot_Entity> prey_seen = entity_sightings(client, choice->prey.id);
    std::vector<std::int32_t> healths;
    for (const Snapshot_Entity& seen : prey_seen)
        if (healths.empty() || healths.back() != seen.health) healths.push_back(seen.health);
    ASSERT_GE(healths.size(), 2u);
    for (std::size_t i = 1; i < healths.size(); ++i) EXPECT_EQ(healths[i - 1] - 25, healths[i]) << "one blow at a time";
    EXPECT_LE(healths.back(), 25) << "the last blow killed";
    const Wire_Tile fell_at = prey_seen.back().tile;
    std::optional<Snapshot_Item> meat;
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Snapshot_Item& item : items_of(client, wire::RAW_MEAT))
                if (item.owner == player && item.holder_kind == wire::HOLDER_GROUND) meat = item;
            return meat.has_value();
        },
        {}, 20s));
    EXPECT_EQ(meat->amount, choice->prey.kind == wire::COW ? 3 : 2);
    EXPECT_EQ(meat->tile, fell_at);
    const auto fell_group = groups.find(key_of(chunk_of_tile(fell_at)));
    ASSERT_NE(fell_group, groups.end()) << "the prey fell outside the watched chunks";
    EXPECT_EQ(meat->holder, fell_group->second) << "the meat lies on the ground of the group the prey fell in";

    const std::vector<std::string> lines = run.stop_run();
    for (const std::string& line : lines) EXPECT_EQ(line.find("[Error]"), std::string::npos) << line;
}

}  // namespace
