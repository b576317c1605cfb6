#pragma once

// What an end-to-end test waits for as a player of the real server: an event it was sent, every request it
// sent so far handled, where its start put its first Fobble (and the home a test may build in), the stockpiles
// it was told of.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/test_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>
#include <string_view>

// Whether the client was sent the server event `id` in a packet from the `from`-th on.
bool has_event(const Test_Client& client, std::uint16_t id, std::size_t from = 0);
// Asks for the economy snapshot and waits for it: the server handles a client's requests in order, so once it
// comes, every request the client sent before has been handled. `step` serves other clients meanwhile.
bool handled_so_far(Test_Client& client, const Test_Client::Step& step = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The tile of the first camera position the server sent: where the start put the player's first Fobble.
std::optional<Wire_Tile> start_tile(const Test_Client& client);

// A player logged in whose start is done: its id, where its first Fobble stands (land) and the first tile of
// the chunk it stands in. That chunk is ready once the start has put the Fobble there; the login reply's
// camera comes before the start and may name a chunk still generating (or not the one the start chose), so
// a test that builds at home takes the home from here.
struct Started_Player {
    std::uint64_t id = 0;
    Wire_Tile start{};
    Wire_Tile corner{};
};
// Logs the connected client in as `name` and waits for its start; nothing when the login is refused or the
// start does not come in `timeout`. `step` serves other clients meanwhile.
std::optional<Started_Player> log_in_and_wait_for_start(Test_Client& client, std::string_view name,
                                                        const Test_Client::Step& step = {},
                                                        std::chrono::milliseconds timeout = std::chrono::seconds(90));

// The ids of every stockpile the client was told of.
std::set<std::uint64_t> stockpiles_told(const Test_Client& client);
