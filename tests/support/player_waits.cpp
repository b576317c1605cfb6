/*
 * Answers questions about a player's progress by scanning the packets its test client has kept.
 * The scans change nothing and can run again and again as wait conditions, which is how the two
 * waiting functions use them after sending a request or logging in.
 */
#include "tests/support/player_waits.h"

#include "tests/support/world_state_messages.h"

#include <cstring>

namespace {
constexpr std::uint16_t GET_ECONOMY_SNAPSHOT_RPC = 15;
constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT_EVENT = 3;
}  // namespace

bool has_event(const Test_Client& client, std::uint16_t id, std::size_t from) {
    for (std::size_t i = from; i < client.packets().size(); ++i) {
        const std::optional<Rpc_Event> event = read_rpc_event(client.packets()[i]);
        if (event && event->id == id) return true;
    }
    return false;
}

bool handled_so_far(Test_Client& client, const Test_Client::Step& step, std::chrono::milliseconds timeout) {
    // Taken before the request is sent, so a snapshot that came earlier cannot pass for the answer
    // to this one.
    const std::size_t from = client.packets().size();
    return client.send(client_packet::rpc(GET_ECONOMY_SNAPSHOT_RPC)) &&
           client.wait_until([&] { return has_event(client, world_state_wire::ECONOMY_SNAPSHOT_EVENT, from); }, step, timeout);
}

std::optional<Wire_Tile> start_tile(const Test_Client& client) {
    for (const Received_Packet& packet : client.packets()) {
        const std::optional<Rpc_Event> event = read_rpc_event(packet);
        // Two 4-byte floats are needed, x then y; a shorter event is skipped and the search goes
        // on.
        if (!event || event->id != CAMERA_POSITION_SNAPSHOT_EVENT || event->arguments.size() < 8) continue;
        float x = 0, y = 0;
        std::memcpy(&x, event->arguments.data(), 4);
        std::memcpy(&y, event->arguments.data() + 4, 4);
        return tile_of_position(x, y);
    }
    return std::nullopt;
}

// The timeout is passed whole to the login and again to the wait for the start, not shared between
// them.
std::optional<Started_Player> log_in_and_wait_for_start(Test_Client& client, std::string_view name,
                                                        const Test_Client::Step& step, std::chrono::milliseconds timeout) {
    const Login_Reply login = client.log_in(name, step, timeout);
    if (login.result != client_wire::LOGIN_OK) return std::nullopt;
    if (!client.wait_until([&] { return start_tile(client).has_value(); }, step, timeout)) return std::nullopt;
    Started_Player player;
    player.id = login.player_id;
    // Safe to dereference, since the wait just ended with a tile found, and the scan returns the
    // first match again.
    player.start = *start_tile(client);
    const Wire_Chunk_Key home = chunk_of_tile(player.start);
    // A chunk is 32 tiles on a side, so chunk (2, -1) has its first tile at (64, -32).
    player.corner = {home.x * 32, home.y * 32};
    return player;
}

// A stockpile told of several times appears once.
std::set<std::uint64_t> stockpiles_told(const Test_Client& client) {
    std::set<std::uint64_t> ids;
    for (const Received_Packet& packet : client.packets())
        if (const std::optional<Wire_Stockpile> pile = read_stockpile_message(packet)) ids.insert(pile->id);
    return ids;
}
