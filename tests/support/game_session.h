#pragma once

// What an end-to-end test does as a player of the real server: log in, watch chunks and wait for their
// snapshots, send the gameplay requests. Bytes are laid out from the request table, never by server code.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/test_client.h"

#include <chrono>
#include <cstdint>
#include <string_view>
#include <vector>

// Client request ids, as a client knows them.
namespace request_id {
constexpr std::uint16_t GATHER = 12;
constexpr std::uint16_t REAP_WHEATS = 20;
constexpr std::uint16_t SELECT_HUNT_TARGET = 24;
constexpr std::uint16_t SELECT_ORE = 25;
constexpr std::uint16_t SELECT_TREE = 26;
constexpr std::uint16_t SPAWN_BED = 28;
constexpr std::uint16_t SPAWN_EXCHANGE = 31;
constexpr std::uint16_t SPAWN_STOCKPILE = 32;
constexpr std::uint16_t SPAWN_WALL = 33;
constexpr std::uint16_t SPAWN_WHEATS = 34;
constexpr std::uint16_t SPAWN_WORKSHOP = 35;
constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;
}  // namespace request_id

// Sends the login request and waits for the first LOGIN_REPLY; an all-zero reply when none came or it did
// not read.
Login_Reply log_in(Test_Client& client, std::string_view name);

// The chunks whose CHUNK_READY the client has had, in arrival order.
std::vector<Wire_Chunk_Key> ready_chunks(const Test_Client& client);

// Subscribes the chunks and waits until each has had one CHUNK_READY more than before (for the home chunk,
// the snapshot the login asked for may be that one).
bool subscribe_and_wait(Test_Client& client, const std::vector<Wire_Chunk_Key>& keys,
                        std::chrono::milliseconds timeout = std::chrono::seconds(90));

// The arguments of the tile requests, laid out as the request table gives them.
Bytes tile_request(Wire_Tile tile);
Bytes area_request(Wire_Tile start, Wire_Tile end);
Bytes target_request(Wire_Tile tile, std::uint64_t block);
