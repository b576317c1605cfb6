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
