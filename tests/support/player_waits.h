#pragma once

// What an end-to-end test waits for as a player of the real server: an event it was sent, every request it
// sent so far handled, where its start put its first Fobble, the stockpiles it was told of.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/test_client.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <set>

// Whether the client was sent the server event `id` in a packet from the `from`-th on.
bool has_event(const Test_Client& client, std::uint16_t id, std::size_t from = 0);
// Asks for the economy snapshot and waits for it: the server handles a client's requests in order, so once it
// comes, every request the client sent before has been handled. `step` serves other clients meanwhile.
bool handled_so_far(Test_Client& client, const Test_Client::Step& step = {},
                    std::chrono::milliseconds timeout = std::chrono::seconds(60));
// The tile of the first camera position the server sent: where the start put the player's first Fobble.
std::optional<Wire_Tile> start_tile(const Test_Client& client);
// The ids of every stockpile the client was told of.
std::set<std::uint64_t> stockpiles_told(const Test_Client& client);
