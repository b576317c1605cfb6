#include "tests/support/game_session.h"

#include <algorithm>
#include <set>
#include <utility>

Login_Reply log_in(Test_Client& client, std::string_view name) { return client.log_in(name); }

std::vector<Wire_Chunk_Key> ready_chunks(const Test_Client& client) {
    std::vector<Wire_Chunk_Key> keys;
    for (const Received_Packet& packet : client.packets()) {
        if (std::optional<Chunk_Ready> ready = read_chunk_ready(packet)) keys.push_back(ready->key);
    }
    return keys;
}

bool subscribe_and_wait(Test_Client& client, const std::vector<Wire_Chunk_Key>& keys, std::chrono::milliseconds timeout) {
    const std::vector<Wire_Chunk_Key> before = ready_chunks(client);
    for (Wire_Chunk_Key key : keys) {
        if (!client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, tile_request(key)))) return false;
    }
    return client.wait_until(
        [&] {
            const std::vector<Wire_Chunk_Key> now = ready_chunks(client);
            return std::all_of(keys.begin(), keys.end(), [&](Wire_Chunk_Key key) {
                return std::count(now.begin(), now.end(), key) > std::count(before.begin(), before.end(), key);
            });
        },
        {}, timeout);
}

Bytes tile_request(Wire_Tile tile) { return Wire_Writer().s64(tile.x).s64(tile.y).bytes(); }

Bytes area_request(Wire_Tile start, Wire_Tile end) {
    return Wire_Writer().s64(start.x).s64(start.y).s64(end.x).s64(end.y).bytes();
}

Bytes target_request(Wire_Tile tile, std::uint64_t block) { return Wire_Writer().s64(tile.x).s64(tile.y).u64(block).bytes(); }

std::vector<Snapshot_Entity> entity_sightings(const Test_Client& client, std::uint64_t id) {
    std::vector<Snapshot_Entity> seen;
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Replication_Message> message = read_replication(packet);
        if (!message || message->object_type != replication_wire::ENTITY) continue;
        if (message->replication_type != replication_wire::UPSERT && message->replication_type != replication_wire::UPDATE)
            continue;
        std::optional<std::vector<Snapshot_Entity>> entries = read_entity_entries(message->body);
        if (!entries) continue;
        for (const Snapshot_Entity& entry : *entries)
            if (entry.id == id) seen.push_back(entry);
    }
    return seen;
}

std::vector<Block_Sighting> block_sightings(const Test_Client& client, std::uint64_t id) {
    std::vector<Block_Sighting> seen;
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Replication_Message> message = read_replication(packet);
        if (!message || message->object_type != replication_wire::BLOCK) continue;
        std::optional<std::vector<Snapshot_Block>> entries = read_block_entries(message->body);
        if (!entries) continue;
        for (const Snapshot_Block& entry : *entries)
            if (entry.id == id) seen.push_back({message->replication_type, entry});
    }
    return seen;
}

std::vector<Wire_Tile> free_land_beside_trees(const Chunk_Snapshot& snapshot) {
    std::set<std::pair<std::int64_t, std::int64_t>> taken;
    for (const Snapshot_Block& block : snapshot.blocks) taken.insert({block.tile.x, block.tile.y});
    for (const Snapshot_Entity& entity : snapshot.entities) taken.insert({entity.tile.x, entity.tile.y});
    std::vector<Wire_Tile> out;
    for (const Snapshot_Block& tree : snapshot.blocks) {
        if (tree.kind != replication_wire::TREE) continue;
        for (std::int64_t dy = -1; dy <= 1; ++dy) {
            for (std::int64_t dx = -1; dx <= 1; ++dx) {
                const Wire_Tile tile{tree.tile.x + dx, tree.tile.y + dy};
                if (!(chunk_of_tile(tile) == snapshot.ready.key)) continue;
                if (!taken.insert({tile.x, tile.y}).second) continue;
                out.push_back(tile);
            }
        }
    }
    return out;
}
