// A crash during a database outage through the real binary: the database stops as a crash would, the player
// goes on acting and is told of what it made (Fobbles and a cow, walls, a stockpile, a bid at an exchange, a
// new day), the server is killed with -9, and the database and the server start again. Everything the
// player was told is stored under the id it was told, and the start-up says what it replayed. A second
// server killed while it replays leaves the next start to replay again: nothing lost, nothing stored twice.
// Hunts and builds asked for during an outage are taken up by Fobbles made after them, which walk on (a task's
// first write comes before its creature's, and the creature's last after the task's): when the database comes
// back, or when a killed server's journal is replayed, their rows and their tasks' rows are stored without an
// error line.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/db_test_database.h"
#include "tests/support/game_session.h"
#include "tests/support/private_cluster.h"
#include "tests/support/row_writers.h"
#include "tests/support/server_process.h"
#include "tests/support/server_run.h"
#include "tests/support/stored_exchange.h"
#include "tests/support/test_client.h"
#include "tests/support/test_world.h"
#include "tests/support/timetable_messages.h"
#include "tests/support/udp_port.h"
#include "tests/support/world_state_messages.h"

#include "game/chunk/block_lookups.h"
#include "game/economy/exchange_market.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/block_storage.h"
#include "game/object/records/exchange.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_item_rows.h"

#include <libpq-fe.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = replication_wire;
namespace state_wire = world_state_wire;

constexpr std::uint16_t SPAWN_FOBBLE = 29;
constexpr std::uint16_t SPAWN_ENTITY = 30;
constexpr std::uint16_t BID_ORDER = 3;
constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;
constexpr std::uint16_t SUBSCRIBE_TO_EXCHANGE = 37;
constexpr std::uint8_t COW_KIND = 1;

const std::string READY_TEXT = SERVER_READY_TEXT;
const std::string LOST_TEXT = "[Error] [Database] db connection lost: ";
const std::string REPLAYED_TEXT = "[Info] [Database] db write journal replayed: ";
const std::string EMPTIED_TEXT = "[Info] [Database] db write journal emptied: ";
// The start-up's last line before the journal's replay.
const std::string SCHEMA_TEXT = "Database schema up to date";

Bytes pair_bytes(std::int64_t x, std::int64_t y) { return Wire_Writer().s64(x).s64(y).bytes(); }

std::string query(const std::string& url, const std::string& sql) {
    PGconn* conn = PQconnectdb(url.c_str());
    std::string value = "<no connection>";
    if (PQstatus(conn) == CONNECTION_OK) {
        PGresult* result = PQexec(conn, sql.c_str());
        value = PQresultStatus(result) == PGRES_TUPLES_OK && PQntuples(result) > 0 ? PQgetvalue(result, 0, 0)
                                                                                     : PQresultErrorMessage(result);
        PQclear(result);
    }
    PQfinish(conn);
    return value;
}

std::string id_list(const std::set<std::uint64_t>& ids) {
    std::string text;
    for (std::uint64_t id : ids) text += (text.empty() ? "" : ", ") + std::to_string(id);
    return text.empty() ? "0" : text;
}

// What a client was told, by kind, as sets of ids: an object told again (an update) counts once.
struct Told {
    std::set<std::uint64_t> creatures;
    std::set<std::uint64_t> walls;
    std::set<std::uint64_t> wheat;
    std::set<std::uint64_t> stockpiles;
    std::set<std::uint64_t> bids;
    bool free_day = false;  // the timetable change answered OK, and its snapshot

    static Told of(const Test_Client& client, std::uint64_t player) {
        Told told;
        Replicated_Objects upserts;
        std::optional<std::uint64_t> revision;
        for (const Received_Packet& packet : client.packets()) {
            read_upsert(packet, upserts);
            if (std::optional<Wire_Stockpile> pile = read_stockpile_message(packet); pile && pile->owner == player)
                told.stockpiles.insert(pile->id);
            if (std::optional<Wire_Order> order = read_order_message(packet);
                order && order->side == state_wire::BID_ORDER && order->replication_type == state_wire::UPSERT && order->owner == player)
                told.bids.insert(order->id);
            if (std::optional<Wire_Timetable_Update> update = read_timetable_update(packet); update && update->result == timetable_wire::OK)
                revision = update->revision;
            if (std::optional<Wire_Timetable_Snapshot> snapshot = read_timetable_snapshot(packet);
                snapshot && revision && snapshot->revision == *revision && snapshot->timetable == wire_timetable_of(timetable_wire::FREE_TIME))
                told.free_day = true;
        }
        for (const Snapshot_Entity& entity : upserts.entities)
            if (entity.owner == player && (entity.kind == wire::FOBBLE || entity.kind == wire::COW)) told.creatures.insert(entity.id);
        for (const Snapshot_Block& block : upserts.blocks) {
            if (block.owner != player) continue;
            if (block.kind == wire::WALL) told.walls.insert(block.id);
            if (block.kind == wire::WHEAT) told.wheat.insert(block.id);
        }
        return told;
    }
    // What this holds beyond `before`.
    Told beyond(const Told& before) const {
        Told rest = *this;
        for (auto [mine, theirs] : {std::pair{&rest.creatures, &before.creatures}, std::pair{&rest.walls, &before.walls},
                                    std::pair{&rest.wheat, &before.wheat}, std::pair{&rest.stockpiles, &before.stockpiles},
                                    std::pair{&rest.bids, &before.bids}})
            for (std::uint64_t id : *theirs) mine->erase(id);
        return rest;
    }
};

// The error lines of the database's write path in a server's output, but for the loss itself.
std::vector<std::string> journal_write_errors(const std::string& output) {
    std::vector<std::string> found;
    std::istringstream lines(output);
    for (std::string line; std::getline(lines, line);) {
        if (line.find("[Error] [Database] db ") == std::string::npos) continue;
        if (line.find(LOST_TEXT) != std::string::npos) continue;
        found.push_back(line);
    }
    return found;
}

// What a client was told of the player's Fobbles, tasks and walls, by id; a task told destroyed is left out.
struct Journal_Told_Work {
    std::set<std::uint64_t> fobbles;
    std::set<std::uint64_t> tasks;
    std::set<std::uint64_t> walls;
    std::set<std::uint64_t> tasks_gone;

    static Journal_Told_Work of(const Test_Client& client, std::uint64_t player) {
        Journal_Told_Work told;
        Replicated_Objects upserts;
        for (const Received_Packet& packet : client.packets()) {
            read_upsert(packet, upserts);
            if (std::optional<Wire_Task> task = read_task_message(packet); task && task->owner == player) told.tasks.insert(task->id);
            if (std::optional<Wire_Task_Destroy> gone = read_task_destroy_message(packet)) told.tasks_gone.insert(gone->id);
        }
        for (std::uint64_t id : told.tasks_gone) told.tasks.erase(id);
        for (const Snapshot_Entity& entity : upserts.entities)
            if (entity.owner == player && entity.kind == wire::FOBBLE) told.fobbles.insert(entity.id);
        for (const Snapshot_Block& block : upserts.blocks)
            if (block.owner == player && block.kind == wire::WALL) told.walls.insert(block.id);
        return told;
    }
};

// The positions a creature was told at in the packets from `from` on, upserts and updates alike.
std::set<std::pair<float, float>> journal_told_positions(const Test_Client& client, std::uint64_t creature, std::size_t from) {
    std::set<std::pair<float, float>> positions;
    const std::vector<Received_Packet>& packets = client.packets();
    for (std::size_t i = from; i < packets.size(); ++i) {
        std::optional<Replication_Message> message = read_replication(packets[i]);
        if (!message || message->object_type != wire::ENTITY ||
            (message->replication_type != wire::UPSERT && message->replication_type != wire::UPDATE))
            continue;
        if (std::optional<std::vector<Snapshot_Entity>> entities = read_entity_entries(message->body)) {
            for (const Snapshot_Entity& entity : *entities)
                if (entity.id == creature) positions.insert({entity.x, entity.y});
        }
    }
    return positions;
}

class Write_Journal_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_TRUE(cluster.ok()) << cluster.error();
    }

    // The port is handed over to each server that starts.
    Server_Run_Options options() {
        port.release();
        return {.environment = {{"FOBBLES_DATABASE_URL", cluster.url()}, {"FOBBLES_SERVER_PORT", port.port_text()}}};
    }

    std::unique_ptr<Server_Process> start_server() {
        auto server = std::make_unique<Server_Process>(root, options());
        EXPECT_TRUE(server->wait_for_output(READY_TEXT, 60s)) << server->out();
        return server;
    }

    // Keeps reading the server's console while the client waits, so that its pipe never fills.
    static Test_Client::Step pumping(Server_Process& server) {
        return [&server] { server.pump(0ms); };
    }

    // The starter Fobble's tile, from the camera event of the client's start.
    Wire_Tile log_in_and_start(Test_Client& client, std::string_view name, std::uint64_t& player) {
        EXPECT_TRUE(client.connect(port.port()));
        player = client.log_in(name).player_id;
        const std::optional<Wire_Tile> start = wait_for_start_camera(client, 60s);
        EXPECT_TRUE(start.has_value());
        return start.value_or(Wire_Tile{});
    }

    // Subscribes the chunk and gives its snapshot once it is in.
    static std::optional<Chunk_Snapshot> watch(Test_Client& client, Server_Process& server, Wire_Chunk_Key key) {
        const std::size_t from = client.packets().size();
        if (!client.send(client_packet::rpc(SUBSCRIBE_CHUNK, tile_request({key.x, key.y})))) return std::nullopt;
        std::optional<Chunk_Snapshot> snapshot;
        client.wait_until([&] { return (snapshot = find_chunk_snapshot(client.packets(), key, from)).has_value(); },
                          pumping(server), 60s);
        return snapshot;
    }

    // The stored rows of the ids in the table that the condition takes.
    std::string stored(const char* table, const std::set<std::uint64_t>& ids, const std::string& condition) {
        return query(cluster.url(), std::string("SELECT count(*) FROM ") + table + " WHERE id IN (" + id_list(ids) + ") AND " + condition);
    }

    // The database is stopped as a crash would stop it; a Fobble spawned at the tile makes the write by which
    // the server notices. Its Fobble is told once the journal keeps it. The client answers the server all the
    // while: a stop that takes seconds on a busy machine would otherwise outlast the server's patience with a
    // silent client, and the outage would have no one to tell.
    void lose_the_database(Test_Client& client, Server_Process& server, Wire_Tile at) {
        std::future<bool> stopped = std::async(std::launch::async, [this] { return cluster.stop_immediately(); });
        ASSERT_TRUE(client.wait_until([&] { return stopped.wait_for(0s) == std::future_status::ready; }, pumping(server), 120s));
        ASSERT_TRUE(stopped.get()) << cluster.error();
        ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, pair_bytes(at.x, at.y))));
        // The line is an error: it may come on either stream.
        const auto lost = [&] {
            return server.out().find(LOST_TEXT) != std::string::npos || server.err().find(LOST_TEXT) != std::string::npos;
        };
        ASSERT_TRUE(client.wait_until(lost, pumping(server), 60s)) << server.out() << server.err();
    }

    // Before the outage the player joins, makes every hour a working one and watches the chunks around home,
    // which show wild cows, trees and free land. During it, hunts of the cows, trees to fell and walls are asked
    // for, and new Fobbles take the work up. The play goes on until a Fobble made in the outage, told a task of
    // its own, is seen walking more than two seconds later: a creature's walk is written at most once a second,
    // so its row is then written again after its task's.
    void play_through_an_outage(Test_Client& client, Server_Process& server, std::uint64_t& player) {
        const Wire_Tile starter = log_in_and_start(client, "ada", player);
        ASSERT_NE(0u, player);
        ASSERT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));
        const Wire_Chunk_Key home = chunk_of_tile(starter);
        std::vector<std::uint64_t> cows;
        std::vector<Wire_Tile> land;
        std::vector<Snapshot_Block> trees;
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const Wire_Chunk_Key key{home.x + dx, home.y + dy};
                const std::optional<Chunk_Snapshot> snapshot = watch(client, server, key);
                ASSERT_TRUE(snapshot && !snapshot->malformed);
                for (const Snapshot_Entity& entity : snapshot->entities)
                    if (entity.kind == wire::COW && entity.owner == 0 && cows.size() < 4) cows.push_back(entity.id);
                if (dx != 0 || dy != 0) continue;
                for (const Snapshot_Block& block : snapshot->blocks)
                    if (block.kind == wire::TREE && trees.size() < 3) trees.push_back(block);
                for (const Wire_Tile& tile : free_land_beside_trees(*snapshot)) {
                    const std::int64_t in_x = tile.x - home.x * 32, in_y = tile.y - home.y * 32;
                    if (in_x >= 2 && in_x <= 29 && in_y >= 2 && in_y <= 29 && snapshot->items_on(tile).empty() && land.size() < 2)
                        land.push_back(tile);
                }
            }
        }
        // Wild cows wander: the hunts are as many as the nine chunks show (none, at times); the walls and the
        // trees of the home chunk are the seed's.
        ASSERT_EQ(trees.size(), 3u) << "the seed gives the home chunk too few trees";
        ASSERT_EQ(land.size(), 2u) << "the seed gives the home chunk too little free land";
        ASSERT_TRUE(client.wait_for_sends_acknowledged(pumping(server)));
        // The Fobbles stored before the outage: the starter, once its row is in.
        const std::string stored_sql =
            "SELECT coalesce(string_agg(id::text, ' '), '') FROM entities WHERE owner_id = " + std::to_string(player);
        ASSERT_TRUE(client.wait_until([&] { return !query(cluster.url(), stored_sql).empty(); }, pumping(server), 30s));
        std::set<std::uint64_t> stored_fobbles;
        std::istringstream stored_ids(query(cluster.url(), stored_sql));
        for (std::uint64_t id = 0; stored_ids >> id;) stored_fobbles.insert(id);

        // The work's writes are those by which the server notices the loss.
        ASSERT_TRUE(cluster.stop_immediately()) << cluster.error();
        const std::size_t before_work = client.packets().size();
        for (std::uint64_t cow : cows) ASSERT_TRUE(client.send(client_packet::rpc(request_id::SELECT_HUNT_TARGET, Wire_Writer().u64(cow).bytes())));
        for (const Wire_Tile& tile : land) ASSERT_TRUE(client.send(client_packet::rpc(request_id::SPAWN_WALL, tile_request(tile))));
        for (const Snapshot_Block& tree : trees)
            ASSERT_TRUE(client.send(client_packet::rpc(request_id::SELECT_TREE, target_request(tree.tile, tree.id))));
        ASSERT_TRUE(server.wait_for_output(LOST_TEXT, 30s));
        // The Fobbles that take the work up are made in a later frame than the work, and there is more work
        // (hunts, trees to fell, walls to haul logs to and build) than the one Fobble there was: the first writes of the
        // tasks left for the new ones come before those of the creatures they are then given.
        ASSERT_TRUE(client.wait_until(
            [&] {
                std::set<std::uint64_t> hunts, builds, cuts;
                for (std::size_t i = before_work; i < client.packets().size(); ++i) {
                    const std::optional<Wire_Task> task = read_task_message(client.packets()[i]);
                    if (!task || task->owner != player) continue;
                    if (task->kind == world_state_wire::HUNT_TASK) hunts.insert(task->id);
                    if (task->kind == world_state_wire::BUILD_TASK) builds.insert(task->id);
                    if (task->kind == world_state_wire::WOODCUT_TASK) cuts.insert(task->id);
                }
                return hunts.size() == cows.size() && builds.size() == land.size() && cuts.size() == trees.size();
            },
            pumping(server), 30s))
            << "the work of the outage was not told\n" << server.out();
        for (int spawn = 0; spawn < 2; ++spawn) ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, pair_bytes(starter.x, starter.y))));

        // The first task told of each new Fobble, and the packets that followed it by two seconds.
        struct Given {
            std::chrono::steady_clock::time_point told;
            std::optional<std::size_t> later_packets;
        };
        std::map<std::uint64_t, Given> given;
        std::size_t scanned = 0;
        ASSERT_TRUE(client.wait_until(
            [&] {
                const auto now = std::chrono::steady_clock::now();
                const std::vector<Received_Packet>& packets = client.packets();
                for (; scanned < packets.size(); ++scanned) {
                    std::optional<Wire_Task> task = read_task_message(packets[scanned]);
                    if (task && task->owner == player && task->assigned_fobble != 0 && !stored_fobbles.contains(task->assigned_fobble))
                        given.try_emplace(task->assigned_fobble, Given{now, std::nullopt});
                }
                for (auto& [fobble, work] : given) {
                    if (!work.later_packets && now - work.told >= 2s) work.later_packets = packets.size();
                    if (work.later_packets && journal_told_positions(client, fobble, *work.later_packets).size() >= 2) return true;
                }
                return false;
            },
            pumping(server), 60s))
            << given.size() << " Fobbles made in the outage were told a task; none was seen walking two seconds later";
    }

    // Every task, Fobble and wall told is stored; a task missing from the table must have been told gone (it
    // ended after the rows were read), which the client may still be about to hear.
    void expect_told_work_stored(Test_Client* client, Server_Process* server, const Journal_Told_Work& told, std::uint64_t player) {
        const std::string owned = "owner_id = " + std::to_string(player);
        EXPECT_EQ(std::to_string(told.fobbles.size()), stored("entities", told.fobbles, "NOT deleted AND " + owned));
        EXPECT_EQ(std::to_string(told.walls.size()), stored("blocks", told.walls, "NOT deleted AND " + owned));
        std::set<std::uint64_t> missing = told.tasks;
        const std::string rows = query(cluster.url(), "SELECT coalesce(string_agg(id::text, ' '), '') FROM tasks WHERE id IN (" +
                                                          id_list(told.tasks) + ")");
        std::istringstream stored_ids(rows);
        for (std::uint64_t id = 0; stored_ids >> id;) missing.erase(id);
        if (!missing.empty() && client && server) {
            client->wait_until(
                [&] {
                    const std::set<std::uint64_t> gone = Journal_Told_Work::of(*client, player).tasks_gone;
                    return std::all_of(missing.begin(), missing.end(), [&](std::uint64_t id) { return gone.contains(id); });
                },
                pumping(*server), 10s);
            for (std::uint64_t id : Journal_Told_Work::of(*client, player).tasks_gone) missing.erase(id);
        }
        EXPECT_TRUE(missing.empty()) << "tasks told and not stored: " << id_list(missing) << " of " << id_list(told.tasks);
        EXPECT_FALSE(told.tasks.empty());
    }

    Private_Cluster cluster;
    Bound_Udp_Port port;
    Temporary_Game_Root root{FOBBLES_SERVER_BINARY};
};

TEST_F(Write_Journal_E2e, WhatAClientWasToldDuringAnOutageSurvivesAKillAndTheStartUpReplaysIt) {
    // Run 0: the player joins; its home chunk shows free land for two walls and an exchange.
    std::uint64_t player = 0;
    Wire_Tile starter{};
    Wire_Chunk_Key home{};
    std::vector<Wire_Tile> land;
    {
        std::unique_ptr<Server_Process> server = start_server();
        Test_Client client;
        starter = log_in_and_start(client, "ada", player);
        ASSERT_NE(0u, player);
        home = chunk_of_tile(starter);
        const std::optional<Chunk_Snapshot> snapshot = watch(client, *server, home);
        ASSERT_TRUE(snapshot && !snapshot->malformed);
        // Off the chunk's edge, so that a wall's build site and the exchange's tiles lie in the chunk.
        for (const Wire_Tile& tile : free_land_beside_trees(*snapshot)) {
            const std::int64_t in_x = tile.x - home.x * 32, in_y = tile.y - home.y * 32;
            if (in_x >= 2 && in_x <= 29 && in_y >= 2 && in_y <= 29 && snapshot->items_on(tile).empty()) land.push_back(tile);
        }
        ASSERT_GE(land.size(), 3u) << "the seed gives the home chunk too little free land";
        EXPECT_TRUE(client.wait_for_sends_acknowledged(pumping(*server)));
        server->send_signal(SIGTERM);
        ASSERT_EQ(0, server->wait(60s).exit_code) << server->out();
    }
    const Wire_Tile exchange_tile = land[0];
    const std::uint64_t exchange = std::stoull(query(cluster.url(), "SELECT COALESCE(MAX(id), 0) + 1 FROM blocks WHERE id < " +
                                                                        std::to_string(std::uint64_t{1} << 62)));
    const std::uint64_t stack = std::stoull(query(cluster.url(), "SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks"));
    ASSERT_NO_FATAL_FAILURE(write_stored_exchange(cluster.url(), exchange, stack, player, exchange_tile, {{player, type_of<Gold>(), 1000, std::nullopt}}));

    // Run 1: what was told before the outage, then the outage, during which the player acts on.
    Told before;
    Told during;
    {
        std::unique_ptr<Server_Process> server = start_server();
        Test_Client client;
        ASSERT_TRUE(client.connect(port.port()));
        ASSERT_EQ(player, client.log_in("ada").player_id);
        ASSERT_TRUE(watch(client, *server, chunk_of_tile(exchange_tile)));
        ASSERT_TRUE(client.send(client_packet::rpc(SUBSCRIBE_TO_EXCHANGE,
                                                   Wire_Writer().s64(exchange_tile.x).s64(exchange_tile.y).u64(exchange))));
        ASSERT_TRUE(client.wait_for_sends_acknowledged(pumping(*server)));
        // What was stored before the outage: the starter, whether or not its upsert has reached the client yet.
        const std::string stored_sql =
            "SELECT coalesce(string_agg(id::text, ' '), '') FROM entities WHERE owner_id = " + std::to_string(player);
        ASSERT_TRUE(client.wait_until([&] { return !query(cluster.url(), stored_sql).empty(); }, pumping(*server), 30s));
        before = Told::of(client, player);
        std::istringstream stored_ids(query(cluster.url(), stored_sql));
        for (std::uint64_t id = 0; stored_ids >> id;) before.creatures.insert(id);

        ASSERT_NO_FATAL_FAILURE(lose_the_database(client, *server, starter));
        // Acting goes on: each change is told once the journal keeps it.
        for (int spawn = 0; spawn < 2; ++spawn) ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, pair_bytes(starter.x, starter.y))));
        ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_ENTITY, Wire_Writer().u8(COW_KIND).s64(starter.x).s64(starter.y))));
        for (std::size_t i : {1u, 2u}) ASSERT_TRUE(client.send(client_packet::rpc(request_id::SPAWN_WALL, tile_request(land[i]))));
        const Wire_Tile pile_start{home.x * 32 + 20, home.y * 32 + 20};
        ASSERT_TRUE(client.send(client_packet::rpc(request_id::SPAWN_STOCKPILE, area_request({pile_start.x + 3, pile_start.y + 5}, pile_start))));
        ASSERT_TRUE(client.send(client_packet::rpc(BID_ORDER, Wire_Writer()
                                                                  .s64(exchange_tile.x)
                                                                  .s64(exchange_tile.y)
                                                                  .u64(exchange)
                                                                  .u8(wire::BERRY)
                                                                  .s64(4)
                                                                  .s64(10))));
        ASSERT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::FREE_TIME))));
        ASSERT_TRUE(client.wait_until(
            [&] {
                during = Told::of(client, player).beyond(before);
                return during.creatures.size() >= 4 && during.walls.size() >= 2 && !during.stockpiles.empty() &&
                       !during.bids.empty() && during.free_day;
            },
            pumping(*server), 30s))
            << during.creatures.size() << " creatures, " << during.walls.size() << " walls, " << during.stockpiles.size()
            << " stockpiles, " << during.bids.size() << " bids told during the outage; the new day told: " << during.free_day
            << "\n" << server->out();
        server->send_signal(SIGKILL);
        server->wait(30s);
    }

    const std::string owned = "owner_id = " + std::to_string(player);
    const std::string free_day =
        "SELECT count(*) FROM users, jsonb_array_elements_text(timetable->'slots') AS slot WHERE slot = 'FREE_TIME' AND id = " +
        std::to_string(player);
    ASSERT_TRUE(cluster.start()) << cluster.error();
    // The database was down when all of it was told.
    EXPECT_EQ("0", stored("entities", during.creatures, "true"));
    EXPECT_EQ("0", stored("blocks", during.walls, "true"));
    EXPECT_EQ("0", stored("stockpiles", during.stockpiles, "true"));
    EXPECT_EQ("0", stored("bid_orders", during.bids, "true"));
    EXPECT_NE("24", query(cluster.url(), free_day));

    std::unique_ptr<Server_Process> restarted = start_server();
    EXPECT_NE(std::string::npos, restarted->out().find(REPLAYED_TEXT)) << restarted->out();
    EXPECT_EQ(std::to_string(during.creatures.size()), stored("entities", during.creatures, "NOT deleted AND " + owned));
    EXPECT_EQ(std::to_string(during.walls.size()), stored("blocks", during.walls, "NOT deleted AND " + owned));
    EXPECT_EQ(std::to_string(during.stockpiles.size()), stored("stockpiles", during.stockpiles, owned));
    EXPECT_EQ(std::to_string(during.bids.size()),
              stored("bid_orders", during.bids, owned + " AND price = 4 AND volume = 10 AND exchange_id = " + std::to_string(exchange)));
    EXPECT_EQ("24", query(cluster.url(), free_day));
    restarted->send_signal(SIGTERM);
    Server_Run_Result result = restarted->wait(60s);
    EXPECT_EQ(0, result.exit_code) << result.out;
}

TEST_F(Write_Journal_E2e, AServerKilledWhileItReplaysLeavesTheNextStartToReplayAgainWithNothingLostOrDoubled) {
    std::uint64_t player = 0;
    Told told;
    {
        std::unique_ptr<Server_Process> server = start_server();
        Test_Client client;
        const Wire_Tile starter = log_in_and_start(client, "ada", player);
        ASSERT_NE(0u, player);
        const Wire_Chunk_Key home = chunk_of_tile(starter);
        ASSERT_TRUE(watch(client, *server, home));
        ASSERT_NO_FATAL_FAILURE(lose_the_database(client, *server, starter));
        // A long journal of several records: wheat on every free tile of the home chunk, each field with its
        // sowing task, a strip of rows at a time, each strip told before the next is asked for.
        for (std::int64_t strip = 0; strip < 4; ++strip) {
            const std::size_t fields = told.wheat.size();
            const Wire_Tile from{home.x * 32, home.y * 32 + strip * 8};
            ASSERT_TRUE(client.send(client_packet::rpc(request_id::SPAWN_WHEATS, area_request(from, {from.x + 31, from.y + 7}))));
            ASSERT_TRUE(client.send(client_packet::rpc(SPAWN_FOBBLE, pair_bytes(starter.x, starter.y))));
            ASSERT_TRUE(client.wait_until(
                [&] {
                    told = Told::of(client, player);
                    return told.wheat.size() > fields;
                },
                pumping(*server), 30s))
                << "strip " << strip << ": " << told.wheat.size() << " wheat fields told\n" << server->out();
        }
        server->send_signal(SIGKILL);
        server->wait(30s);
    }
    ASSERT_TRUE(cluster.start()) << cluster.error();

    // Killed once its replay has stored the first of the fields; whether it finished first is the race's to
    // say (on an idle machine it is cut in the middle: the fields are in four records).
    std::string outputs;
    {
        Server_Process interrupted(root, options());
        ASSERT_TRUE(interrupted.wait_for_output(SCHEMA_TEXT, 60s)) << interrupted.out();
        const auto deadline = std::chrono::steady_clock::now() + 30s;
        while (stored("blocks", told.wheat, "true") == "0" && std::chrono::steady_clock::now() < deadline) interrupted.pump(1ms);
        interrupted.send_signal(SIGKILL);
        outputs += interrupted.wait(30s).out;
    }
    const std::string cut_at = stored("blocks", told.wheat, "true");
    std::unique_ptr<Server_Process> restarted = start_server();
    outputs += restarted->out();
    // Each told object is stored once, under its id.
    const std::string owned = "NOT deleted AND owner_id = " + std::to_string(player);
    EXPECT_EQ(std::to_string(told.creatures.size()), stored("entities", told.creatures, owned))
        << cut_at << " fields were stored when the replay was cut\n" << outputs;
    EXPECT_EQ(std::to_string(told.wheat.size()), stored("blocks", told.wheat, owned))
        << cut_at << " fields were stored when the replay was cut\n" << outputs;
    restarted->send_signal(SIGTERM);
    Server_Run_Result result = restarted->wait(60s);
    EXPECT_EQ(0, result.exit_code) << result.out;
}

TEST_F(Write_Journal_E2e, WorkGivenToFobblesMadeInAnOutageIsStoredWithoutAnErrorLineWhenTheDatabaseComesBack) {
    std::unique_ptr<Server_Process> server = start_server();
    Test_Client client;
    std::uint64_t player = 0;
    ASSERT_NO_FATAL_FAILURE(play_through_an_outage(client, *server, player));
    const Journal_Told_Work told = Journal_Told_Work::of(client, player);

    ASSERT_TRUE(cluster.start()) << cluster.error();
    ASSERT_TRUE(client.wait_until([&] { return server->out().find(EMPTIED_TEXT) != std::string::npos; }, pumping(*server), 60s))
        << server->out();
    EXPECT_EQ(journal_write_errors(server->out() + server->err()), std::vector<std::string>{});
    expect_told_work_stored(&client, server.get(), told, player);
    server->send_signal(SIGTERM);
    Server_Run_Result result = server->wait(60s);
    EXPECT_EQ(0, result.exit_code) << result.out;
    EXPECT_EQ(journal_write_errors(result.out + result.err), std::vector<std::string>{});
}

TEST_F(Write_Journal_E2e, WorkGivenToFobblesMadeInAnOutageIsStoredWithoutAnErrorLineByTheReplayAfterAKill) {
    std::uint64_t player = 0;
    Journal_Told_Work told;
    {
        std::unique_ptr<Server_Process> server = start_server();
        Test_Client client;
        ASSERT_NO_FATAL_FAILURE(play_through_an_outage(client, *server, player));
        told = Journal_Told_Work::of(client, player);
        server->send_signal(SIGKILL);
        server->wait(30s);
    }
    ASSERT_TRUE(cluster.start()) << cluster.error();
    std::unique_ptr<Server_Process> restarted = start_server();
    EXPECT_NE(std::string::npos, restarted->out().find(REPLAYED_TEXT)) << restarted->out();
    EXPECT_EQ(journal_write_errors(restarted->out() + restarted->err()), std::vector<std::string>{});
    expect_told_work_stored(nullptr, nullptr, told, player);
    restarted->send_signal(SIGTERM);
    Server_Run_Result result = restarted->wait(60s);
    EXPECT_EQ(0, result.exit_code) << result.out;
}

}  // namespace
