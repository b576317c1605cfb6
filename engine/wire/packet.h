#pragma once

// The buffer of every packet the server builds or reads, and the two byte primitives under every value
// writer and reader. A packet is exactly the bytes appended to it: no length, tag or version in front.
//
// Building: a zeroed packet takes a 64-byte block from the calling thread's frame arena on its first
// append and doubles into a new arena block whenever an append does not fit, so a built packet lives
// until the end of the frame and must be handed to the transport (which copies it) within that frame.
//
// Reading: `packet_reader_init` points a zeroed packet at received bytes it does not own. The first read
// that fails sets `failed`, and every later read fails too, so message code may test each result or test
// `failed` once after the last read.

#include "definitions/types.h"

#include <cstring>

struct Packet {
    u8* data = nullptr;
    s64 count = 0;     // bytes written (building)
    s64 cursor = 0;    // offset of the next byte to read (reading)
    s64 capacity = 0;  // building: size of the block at `data`; reading: number of received bytes
    bool failed = false;
};

inline constexpr s64 PACKET_INITIAL_CAPACITY = 64;

// Takes the first 64-byte block from the temporary storage; the other members are left as they are.
void init_packet_to_write(Packet& packet);
// Moves the bytes into a block `extra` bytes larger; the old block is left to the frame's reset.
void realloc_packet(Packet& packet, s64 extra);
// Doubles the block.
void realloc_packet(Packet& packet);

void pw_bytes_slow(Packet& packet, const void* bytes, s64 n);
// Grows the packet exactly as an append of n bytes would (the first block, then doublings), copying nothing.
void pw_reserve_slow(Packet& packet, s64 n);

// Makes room for n more bytes as `pw_bytes` would, so that the appends that fill them may skip the check.
inline void pw_reserve(Packet& packet, s64 n) {
    if (packet.data == nullptr || n > packet.capacity - packet.count) pw_reserve_slow(packet, n);
}
// Appends n bytes into room already made by `pw_reserve`.
inline void pw_bytes_reserved(Packet& packet, const void* bytes, std::size_t n) {
    std::memcpy(packet.data + packet.count, bytes, n);
    packet.count += static_cast<s64>(n);
}

// Appends n bytes (n >= 0). Cannot fail.
inline void pw_bytes(Packet& packet, const void* bytes, s64 n) {
    if (packet.data == nullptr || n > packet.capacity - packet.count) return pw_bytes_slow(packet, bytes, n);
    if (n > 0) std::memcpy(packet.data + packet.count, bytes, static_cast<std::size_t>(n));
    packet.count += n;
}

void packet_reader_init(Packet& packet, const void* bytes, s64 length);

inline bool packet_can_read(const Packet& packet, s64 n) {
    return !packet.failed && packet.data != nullptr && n >= 0 && packet.cursor >= 0 &&
           n <= packet.capacity - packet.cursor;
}

inline bool packet_fail(Packet& packet) {
    packet.failed = true;
    return false;
}

// Takes n bytes at the cursor. On failure nothing is copied, the cursor stays and the packet is failed.
inline bool pr_bytes(Packet& packet, void* destination, s64 n) {
    if (!packet_can_read(packet, n)) return packet_fail(packet);
    if (n > 0) std::memcpy(destination, packet.data + packet.cursor, static_cast<std::size_t>(n));
    packet.cursor += n;
    return true;
}

// Takes n bytes at the cursor that `packet_can_read` has already found there.
inline void pr_bytes_checked(Packet& packet, void* destination, std::size_t n) {
    std::memcpy(destination, packet.data + packet.cursor, n);
    packet.cursor += static_cast<s64>(n);
}

// Reads the first byte of a received packet (its PACKET_TYPE or NODE_PACKET_TYPE).
bool packet_read_checked(Packet& packet, u8& destination);
