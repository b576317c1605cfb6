#pragma once
// What the haul end-to-end tests share: a first run of the server that makes a player, its home chunk and
// its starter Fobble, and picks a 3 x 3 stockpile's corner on free land of the home chunk with a loose log's
// tile on the free land nearest it outside the stockpile, so that the walks stay short and where a forest
// walls land in, it walls in little of it.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <vector>

inline std::vector<Wire_Chunk_Key> chunks_around(Wire_Chunk_Key home) {
    std::vector<Wire_Chunk_Key> keys;
    for (std::int64_t dy = -1; dy <= 1; ++dy)
        for (std::int64_t dx = -1; dx <= 1; ++dx) keys.push_back({home.x + dx, home.y + dy});
    return keys;
}

// Every state of the stack the client was told of, in order.
inline std::vector<Snapshot_Item> item_sightings(const Test_Client& client, std::uint64_t id) {
    std::vector<Snapshot_Item> seen;
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Replication_Message> message = read_replication(packet);
        if (!message || message->object_type != replication_wire::ITEM) continue;
        if (message->replication_type != replication_wire::UPSERT && message->replication_type != replication_wire::UPDATE)
            continue;
        if (std::optional<Snapshot_Item> item = read_item_body(message->body); item && item->id == id) seen.push_back(*item);
    }
    return seen;
}

struct Haul_Site {
    std::uint64_t player = 0;
    Wire_Chunk_Key home{};
    Snapshot_Entity fobble{};
    Wire_Tile start{};     // the stockpile's corner: its first free slot
    Wire_Tile log_tile{};  // where the log and the Fobble go between the runs
};

// Run 1 of the server: "carter" logs in, its home chunk and starter Fobble come to be, the site is chosen,
// and the server stops. Fails the test (fatally) when the home chunk has no such free land.
inline void first_run_for_a_haul(Server_Run& run, Haul_Site& site) {
    using namespace std::chrono_literals;
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        const Login_Reply reply = log_in(client, "carter");
        ASSERT_EQ(client_wire::LOGIN_OK, reply.result);
        site.player = reply.player_id;
        site.home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
        ASSERT_TRUE(subscribe_and_wait(client, chunks_around(site.home)));
        // The starter Fobble comes with the home chunk's snapshot or right after it.
        ASSERT_TRUE(client.wait_until(
            [&] {
                Replicated_Objects seen;
                for (const Received_Packet& packet : client.packets()) read_upsert(packet, seen);
                for (const Snapshot_Entity& entity : seen.entities)
                    if (entity.kind == replication_wire::FOBBLE && entity.owner == site.player) site.fobble = entity;
                return site.fobble.id != 0;
            },
            {}, 30s));
        const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(client.packets(), site.home);
        ASSERT_TRUE(snapshot && !snapshot->malformed);
        const std::vector<Wire_Tile> land = free_land_beside_trees(*snapshot);
        auto inside = [](Wire_Tile tile, Wire_Tile from) {
            return tile.x >= from.x && tile.x <= from.x + 2 && tile.y >= from.y && tile.y <= from.y + 2;
        };
        auto steps = [](Wire_Tile a, Wire_Tile b) { return std::abs(a.x - b.x) + std::abs(a.y - b.y); };
        std::optional<Wire_Tile> log_tile;
        for (Wire_Tile tile : land) {
            if (tile.x - site.home.x * 32 > 29 || tile.y - site.home.y * 32 > 29) continue;
            std::optional<Wire_Tile> beside;
            for (Wire_Tile other : land)
                if (!inside(other, tile) && (!beside || steps(other, tile) < steps(*beside, tile))) beside = other;
            if (beside && steps(*beside, tile) <= 3) {
                site.start = tile;
                log_tile = *beside;
                break;
            }
        }
        ASSERT_TRUE(log_tile) << "no free land for the stockpile in the home chunk";
        site.log_tile = *log_tile;
    }
    run.stop_run();
}
