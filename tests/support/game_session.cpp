/*
 * Logs a test client in, subscribes it to chunks and builds the bodies of requests that name
 * tiles. Whether a chunk is ready is judged from the packets the client has kept, by counting its
 * CHUNK_READY events.
 */
#include "tests/support/game_session.h"

#include <algorithm>

// A failed send, a missing reply and an unreadable one all give a default Login_Reply.
Login_Reply log_in(Test_Client& client, std::string_view name) {
    if (!client.send(client_packet::login_request(name))) return {};
    if (!client.wait_for_type(client_wire::LOGIN_REPLY)) return {};
    return read_login_reply(client.of_type(client_wire::LOGIN_REPLY).front()).value_or(Login_Reply{});
}

std::vector<Wire_Chunk_Key> ready_chunks(const Test_Client& client) {
    std::vector<Wire_Chunk_Key> keys;
    for (const Received_Packet& packet : client.packets()) {
        if (std::optional<Chunk_Ready> ready = read_chunk_ready(packet)) keys.push_back(ready->key);
    }
    return keys;
}

bool subscribe_and_wait(Test_Client& client, const std::vector<Wire_Chunk_Key>& keys, std::chrono::milliseconds timeout) {
    // Counted before the first request goes out, so that events from earlier subscriptions do not
    // end the wait.
    const std::vector<Wire_Chunk_Key> before = ready_chunks(client);
    for (Wire_Chunk_Key key : keys) {
        if (!client.send(client_packet::rpc(request_id::SUBSCRIBE_CHUNK, tile_request(key)))) return false;
    }
    return client.wait_until(
        [&] {
            const std::vector<Wire_Chunk_Key> now = ready_chunks(client);
            return std::all_of(keys.begin(), keys.end(), [&](Wire_Chunk_Key key) {
                // A key seen once before must be seen a second time. A key listed twice in `keys`
                // is satisfied by one new event.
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
