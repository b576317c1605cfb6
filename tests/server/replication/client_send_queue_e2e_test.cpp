// A client that reads slowly, through the real binary: it falls behind its share of the server's sends
// while its player's walls, their tasks and a stockpile change, stays connected, and once it reads at full
// speed again it holds the world as a client that logs in and subscribes afresh is shown it.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <csignal>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

namespace {

using namespace std::chrono_literals;

// The square of chunks both clients watch, around the slow client's home: 5 by 5. The ring at its edge
// is watched but not compared: a creature that walked out of the square is no longer told to anybody,
// so each client keeps it where it was last seen.
constexpr std::int64_t WATCHED_RADIUS = 2;
constexpr std::int64_t COMPARED_RADIUS = 1;

// The world as a client holds it: every UPSERT and UPDATE sets an object's record, a DESTROY removes it.
struct Client_World {
    std::map<std::uint64_t, Snapshot_Entity> entities;
    std::map<std::uint64_t, Snapshot_Item> items;
    std::map<std::uint64_t, Snapshot_Block> blocks;
    std::map<std::uint64_t, Wire_Task> tasks;
    std::map<std::uint64_t, Wire_Stockpile> stockpiles;
    bool malformed = false;

    void apply(const Received_Packet& packet) {
        std::optional<Replication_Message> message = read_replication(packet);
        if (!message) return;
        const bool destroy = message->replication_type == replication_wire::DESTROY;
        switch (message->object_type) {
        case world_state_wire::OBJECT_TASK: {
            if (destroy) {
                const std::optional<Wire_Task_Destroy> read = read_task_destroy_message(packet);
                if (read) tasks.erase(read->id);
                malformed = malformed || !read;
                return;
            }
            const std::optional<Wire_Task> read = read_task_message(packet);
            if (read) tasks[read->id] = *read;
            malformed = malformed || !read;
            return;
        }
        case world_state_wire::OBJECT_STOCKPILE: {
            const std::optional<Wire_Stockpile> read = read_stockpile_message(packet);
            if (read) stockpiles[read->id] = *read;
            malformed = malformed || !read;
            return;
        }
        case replication_wire::ENTITY: {
            if (destroy) {
                entities.erase(Wire_Reader(message->body, 1).u64());
                return;
            }
            std::optional<std::vector<Snapshot_Entity>> read = read_entity_entries(message->body);
            if (!read) {
                malformed = true;
                return;
            }
            for (const Snapshot_Entity& entity : *read) entities[entity.id] = entity;
            return;
        }
        case replication_wire::ITEM: {
            if (destroy) {
                items.erase(Wire_Reader(message->body).u64());
                return;
            }
            std::optional<Snapshot_Item> read = read_item_body(message->body);
            if (!read) {
                malformed = true;
                return;
            }
            items[read->id] = *read;
            return;
        }
        case replication_wire::BLOCK: {
            std::optional<std::vector<Snapshot_Block>> read = read_block_entries(message->body);
            if (!read) {
                malformed = true;
                return;
            }
            for (const Snapshot_Block& block : *read) {
                if (destroy) {
                    blocks.erase(block.id);
                } else {
                    blocks[block.id] = block;
                }
            }
            return;
        }
        default:
            return;
        }
    }
};

Client_World world_of(const Test_Client& client) {
    Client_World world;
    for (const Received_Packet& packet : client.packets()) world.apply(packet);
    return world;
}

bool in_square(Wire_Tile tile, Wire_Chunk_Key centre, std::int64_t radius) {
    const Wire_Chunk_Key chunk = chunk_of_tile(tile);
    return chunk.x >= centre.x - radius && chunk.x <= centre.x + radius && chunk.y >= centre.y - radius &&
           chunk.y <= centre.y + radius;
}

// What of a client's world lies in the compared square, as comparable text: creatures by where they stand,
// stacks on the ground, in stockpiles and workshops by their slot (a carried stack goes to every client,
// watched or not), blocks by their tile.
std::vector<std::string> compared_part(const Client_World& world, Wire_Chunk_Key centre) {
    std::vector<std::string> out;
    for (const auto& [id, e] : world.entities) {
        if (!in_square(e.tile, centre, COMPARED_RADIUS)) continue;
        out.push_back("entity " + std::to_string(id) + " kind=" + std::to_string(e.kind) + " owner=" + std::to_string(e.owner) +
                      " at=" + std::to_string(e.x) + "," + std::to_string(e.y) + " health=" + std::to_string(e.health) +
                      " life=" + std::to_string(e.lifecycle_state) + " name=" + e.name + " animal=" + std::to_string(e.animal_state) +
                      " hunger=" + std::to_string(e.hunger) + " state=" + std::to_string(e.fobble_state) +
                      " task=" + std::to_string(e.task) + " assigned=" + std::to_string(e.assigned));
    }
    for (const auto& [id, i] : world.items) {
        if (i.holder_kind == replication_wire::HOLDER_CREATURE || !in_square(i.tile, centre, COMPARED_RADIUS)) continue;
        out.push_back("item " + std::to_string(id) + " kind=" + std::to_string(i.kind) + " owner=" + std::to_string(i.owner) +
                      " amount=" + std::to_string(i.amount) + " state=" + std::to_string(i.state) + " holder=" +
                      std::to_string(i.holder_kind) + ":" + std::to_string(i.holder) + " tile=" + std::to_string(i.tile.x) + "," +
                      std::to_string(i.tile.y) + " index=" + std::to_string(i.slot_index));
    }
    for (const auto& [id, b] : world.blocks) {
        if (!in_square(b.tile, centre, COMPARED_RADIUS)) continue;
        out.push_back("block " + std::to_string(id) + " kind=" + std::to_string(b.kind) + " owner=" + std::to_string(b.owner) +
                      " tile=" + std::to_string(b.tile.x) + "," + std::to_string(b.tile.y) + " health=" + std::to_string(b.health) +
                      " state=" + std::to_string(b.state) + " growth=" + std::to_string(b.growth_state) + ":" + std::to_string(b.growth));
    }
    return out;
}

// The tasks and stockpiles of a client's world, which every logged-in client is told of wherever they are.
std::vector<std::string> shared_part(const Client_World& world) {
    std::vector<std::string> out;
    for (const auto& [id, t] : world.tasks) {
        std::string children;
        for (std::uint64_t child : t.children) children += " " + std::to_string(child);
        out.push_back("task " + std::to_string(id) + " kind=" + std::to_string(t.kind) + " owner=" + std::to_string(t.owner) +
                      " parent=" + std::to_string(t.parent) + " worker=" + std::to_string(t.assigned_fobble) +
                      " state=" + std::to_string(t.state) + " children=" + children + " tile=" + std::to_string(t.x) + "," +
                      std::to_string(t.y) + " target=" + std::to_string(t.target) + " block=" + std::to_string(t.block));
    }
    for (const auto& [id, p] : world.stockpiles) {
        out.push_back("stockpile " + std::to_string(id) + " owner=" + std::to_string(p.owner) + " area=" +
                      std::to_string(p.start_x) + "," + std::to_string(p.start_y) + ":" + std::to_string(p.end_x) + "," +
                      std::to_string(p.end_y) + " current=" + std::to_string(p.current) + " capacity=" + std::to_string(p.capacity));
    }
    return out;
}

std::set<std::pair<std::int64_t, std::int64_t>> ready_chunk_set(const Test_Client& client) {
    std::set<std::pair<std::int64_t, std::int64_t>> ready;
    for (const Received_Packet& packet : client.packets()) {
        if (std::optional<Chunk_Ready> event = read_chunk_ready(packet)) ready.insert({event->key.x, event->key.y});
    }
    return ready;
}

class Client_Send_Queue_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        // The verbose lines say when a client falls behind and when it has caught up.
        run.extra_environment["FOBBLES_LOG_LEVEL"] = "verbose";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Logs the client in and waits for its start: the camera event carries the starter Fobble's tile.
    Wire_Tile log_in_and_start(Test_Client& client, std::string_view name, std::uint64_t& player) {
        EXPECT_TRUE(client.connect(run.port.port()));
        player = client.log_in(name).player_id;
        const std::optional<Wire_Tile> start = wait_for_start_camera(client, 60s);
        EXPECT_TRUE(start.has_value());
        return start.value_or(Wire_Tile{});
    }

    void subscribe_square(Test_Client& client, Wire_Chunk_Key centre, bool but_centre = false) {
        for (std::int64_t dx = -WATCHED_RADIUS; dx <= WATCHED_RADIUS; ++dx) {
            for (std::int64_t dy = -WATCHED_RADIUS; dy <= WATCHED_RADIUS; ++dy) {
                if (but_centre && dx == 0 && dy == 0) continue;
                ASSERT_TRUE(client.send(
                    client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, Wire_Writer().s64(centre.x + dx).s64(centre.y + dy).bytes())));
            }
        }
    }

    bool all_ready(const Test_Client& client, Wire_Chunk_Key centre) {
        const std::set<std::pair<std::int64_t, std::int64_t>> ready = ready_chunk_set(client);
        for (std::int64_t dx = -WATCHED_RADIUS; dx <= WATCHED_RADIUS; ++dx) {
            for (std::int64_t dy = -WATCHED_RADIUS; dy <= WATCHED_RADIUS; ++dy) {
                if (!ready.contains({centre.x + dx, centre.y + dy})) return false;
            }
        }
        return true;
    }

    Server_Run run;
};

TEST_F(Client_Send_Queue_E2e, AClientThatReadsSlowlyFallsBehindStaysAndThenHoldsTheWorldAsAFreshSubscriberSeesIt) {
    Test_Client slow;
    std::uint64_t slow_player = 0;
    const Wire_Chunk_Key centre = chunk_of_tile(log_in_and_start(slow, "slow", slow_player));
    ASSERT_NE(0u, slow_player);
    // The home chunk first, at full speed: where the slow client will have walls built.
    ASSERT_TRUE(subscribe_and_wait(slow, {centre}));
    const std::optional<Chunk_Snapshot> home = find_chunk_snapshot(slow.packets(), centre);
    ASSERT_TRUE(home && !home->malformed);
    const std::vector<Wire_Tile> land = free_land_beside_trees(*home);
    ASSERT_GE(land.size(), 3u) << "the seed gives the home chunk too little free land next to trees";
    ASSERT_NO_FATAL_FAILURE(subscribe_square(slow, centre, true));

    // Reading slowly: the client's host is serviced every 1.5 s only, well inside ENet's time-out, so what
    // the server has for it waits behind its share for more than the second that earns the verbose line.
    const std::string behind = "client.backlog behind player=" + std::to_string(slow_player) + " ";
    bool fell_behind = false;
    for (int round = 0; round < 40 && !fell_behind; ++round) {
        std::this_thread::sleep_for(1500ms);
        slow.service_once();
        fell_behind = run.log_shows(behind, 0ms);
    }
    ASSERT_TRUE(fell_behind) << "the slow client never fell behind its share";
    // While it is behind, its player has walls built (each a block with a build task over a haul), marks
    // a stockpile and works every hour: blocks, tasks and the stockpile change while their messages wait.
    ASSERT_TRUE(slow.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));
    for (std::size_t i = 0; i < 3; ++i) ASSERT_TRUE(slow.send(client_packet::rpc(request_id::SPAWN_WALL, tile_request(land[i]))));
    const Wire_Tile pile_start{centre.x * 32 + 20, centre.y * 32 + 20};
    ASSERT_TRUE(slow.send(client_packet::rpc(request_id::SPAWN_STOCKPILE, area_request(Wire_Tile{pile_start.x + 3, pile_start.y + 5}, pile_start))));
    // A few more slow rounds while it is behind: the world goes on changing meanwhile.
    for (int round = 0; round < 4; ++round) {
        std::this_thread::sleep_for(1500ms);
        slow.service_once();
    }
    ASSERT_FALSE(slow.disconnected());

    // At full speed again it catches up and gets every chunk's snapshot.
    ASSERT_TRUE(slow.wait_until([&] { return all_ready(slow, centre); }, {}, 120s)) << "the slow client's chunks never all came";
    ASSERT_TRUE(run.log_shows("client.backlog caught_up player=" + std::to_string(slow_player) + " ", 60s));

    Test_Client fresh;
    std::uint64_t fresh_player = 0;
    log_in_and_start(fresh, "fresh", fresh_player);
    ASSERT_NE(0u, fresh_player);
    ASSERT_NO_FATAL_FAILURE(subscribe_square(fresh, centre));
    auto both = [&] {
        slow.service_once();
        fresh.service_once();
    };
    ASSERT_TRUE(fresh.wait_until([&] { return all_ready(fresh, centre); }, both, 120s));

    // The world moves on while they are compared: the server is stopped between frames as far as a signal
    // can, both clients take what it sent, and the two worlds are compared. A stop in the middle of a
    // publish tells one client a frame the other does not have yet, so it is tried a few times; a client that
    // lost or mixed up a change differs every time.
    std::vector<std::string> slow_part;
    std::vector<std::string> fresh_part;
    std::vector<std::string> slow_shared;
    std::vector<std::string> fresh_shared;
    bool equal = false;
    for (int attempt = 0; attempt < 10 && !equal; ++attempt) {
        run.process->send_signal(SIGSTOP);
        const auto until = std::chrono::steady_clock::now() + 500ms;
        while (std::chrono::steady_clock::now() < until) {
            both();
            std::this_thread::sleep_for(5ms);
        }
        const Client_World slow_world = world_of(slow);
        const Client_World fresh_world = world_of(fresh);
        run.process->send_signal(SIGCONT);
        ASSERT_FALSE(slow_world.malformed);
        ASSERT_FALSE(fresh_world.malformed);
        slow_part = compared_part(slow_world, centre);
        fresh_part = compared_part(fresh_world, centre);
        slow_shared = shared_part(slow_world);
        fresh_shared = shared_part(fresh_world);
        equal = slow_part == fresh_part && slow_shared == fresh_shared;
        if (!equal) std::this_thread::sleep_for(300ms);
    }
    EXPECT_FALSE(slow_part.empty());
    EXPECT_EQ(fresh_part, slow_part);
    EXPECT_FALSE(slow_shared.empty()) << "the walls' tasks never came";
    EXPECT_EQ(fresh_shared, slow_shared);
    EXPECT_FALSE(slow.disconnected());

    Server_Run_Result stopped = run.stop();
    EXPECT_EQ(0, stopped.exit_code);
    for (const std::string& line : run.log_lines()) EXPECT_EQ(std::string::npos, line.find("Disconnecting the client")) << line;
}

}  // namespace
