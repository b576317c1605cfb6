#pragma once

// One client packet through the server's network edge: received from a peer that is only connected and
// then from one whose player is logged in, each time through the receive stage, the command stage and
// the end of the frame, on the server's real client host with two loopback peers made once per process.
//
// The game commands its requests queued are executed right after the command stage, as in a frame.
//
// True when what must hold held: the packet and command queues are empty after that, and the answer to
// the packet holds at most one ERROR packet, of three bytes. Crashes and sanitizer reports end the process.

#include <cstddef>
#include <cstdint>

bool fuzz_client_packet(const std::uint8_t* data, std::size_t size);

// The world mode: the input is a run of client packets, each two bytes of length (little-endian) and
// that many bytes (the last one cut where the input ends), all from the peer whose player is logged in, on
// a world of READY grass chunks round the origin with a second player. What accepted commands make
// (stockpiles, tasks, contracts, creatures, blocks) is kept from input to input and put back only after
// FUZZ_CLIENT_WORLD_INPUTS inputs, or once the world holds more than FUZZ_CLIENT_WORLD_OBJECT_BOUND
// objects, so that what many requests of one player pile up is reached. True under the same rules as
// above, for every packet of the input.
bool fuzz_client_world(const std::uint8_t* data, std::size_t size);

inline constexpr int FUZZ_CLIENT_WORLD_INPUTS = 4096;
inline constexpr long long FUZZ_CLIENT_WORLD_OBJECT_BOUND = 20000;
