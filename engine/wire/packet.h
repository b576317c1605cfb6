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

// Makes room for n more bytes as `pw_bytes` would, so that the writes that fill them may skip the check.
inline void pw_reserve(Packet& packet, s64 n) {
    if (packet.data == nullptr || n > packet.capacity - packet.count) pw_reserve_slow(packet, n);
}

// Copies n bytes whose number is known only at run time. Most such copies on the wire are short (names,
// a few ids), and for those a call into the library's copy costs more than the copy: up to 32 bytes go
// as two overlapping loads and stores of a fixed width.
template <std::size_t W>
inline void wire_copy_ends(u8* to, const u8* from, std::size_t n) {
    u8 head[W];
    u8 tail[W];
    std::memcpy(head, from, W);
    std::memcpy(tail, from + n - W, W);
    std::memcpy(to, head, W);
    std::memcpy(to + n - W, tail, W);
}
inline void wire_copy(void* destination, const void* source, std::size_t n) {
    u8* to = static_cast<u8*>(destination);
    const u8* from = static_cast<const u8*>(source);
    // The shortest copies, most names among them, are told apart first.
    if (n <= 16) {
        if (n >= 8) {
            wire_copy_ends<8>(to, from, n);
        } else if (n >= 4) {
            wire_copy_ends<4>(to, from, n);
        } else if (n > 0) {
            // 1 to 3 bytes: the first, the middle and the last, which overlap as n allows.
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    } else if (n <= 32) {
        wire_copy_ends<16>(to, from, n);
    } else {
        std::memcpy(to, from, n);
    }
}

// Appends n bytes (n >= 0). Cannot fail.
inline void pw_bytes(Packet& packet, const void* bytes, s64 n) {
    if (packet.data == nullptr || n > packet.capacity - packet.count) return pw_bytes_slow(packet, bytes, n);
    if (n > 0) std::memcpy(packet.data + packet.count, bytes, static_cast<std::size_t>(n));
    packet.count += n;
}

// Inline: every received packet starts here, and a call costs more than the two stores.
inline void packet_reader_init(Packet& packet, const void* bytes, s64 length) {
    // A reader never writes through `data`; the pointer is shared with the building side of the record.
    packet.data = static_cast<u8*>(const_cast<void*>(bytes));
    packet.capacity = length;
}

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

// The unread bytes of a packet as two pointers. The reader of a record, string or array works on one of
// these, kept in registers, and sets the packet's cursor and failure from it once when it is done: a
// read checks its bytes with one comparison, and copying into the destination does not make the packet's
// members be loaded again.
struct Wire_Input {
    const u8* in = nullptr;
    const u8* end = nullptr;
};

// Takes n bytes when they are there; otherwise nothing moves and the result is false.
inline bool wire_take(Wire_Input& reader, void* destination, std::size_t n) {
    if (static_cast<std::size_t>(reader.end - reader.in) < n) return false;
    std::memcpy(destination, reader.in, n);
    reader.in += n;
    return true;
}

// Reads the first byte of a received packet (its PACKET_TYPE or NODE_PACKET_TYPE).
bool packet_read_checked(Packet& packet, u8& destination);
