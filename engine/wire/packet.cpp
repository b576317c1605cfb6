#include "engine/wire/packet.h"

#include "definitions/context.h"

#include <bit>

namespace {

void init_packet_to_write(Packet& packet, Arena& storage) {
    packet.data = storage.allocate_array<u8>(PACKET_INITIAL_CAPACITY);
    packet.capacity = PACKET_INITIAL_CAPACITY;
}

void realloc_packet(Packet& packet, s64 extra, Arena& storage) {
    s64 capacity = packet.capacity + extra;
    u8* data = storage.allocate_array<u8>(static_cast<std::size_t>(capacity));
    // Only the bytes written so far mean anything; the rest of the old block is left behind with it.
    if (packet.count > 0) std::memcpy(data, packet.data, static_cast<std::size_t>(packet.count));
    packet.data = data;
    packet.capacity = capacity;
}

}  // namespace

void init_packet_to_write(Packet& packet) { init_packet_to_write(packet, context().temporary_storage); }

void realloc_packet(Packet& packet, s64 extra) { realloc_packet(packet, extra, context().temporary_storage); }

void realloc_packet(Packet& packet) { realloc_packet(packet, packet.capacity); }

namespace {

// A packet that has bytes, or a block bigger than what is asked, grows from what it has.
[[gnu::noinline]] void pw_grow(Packet& packet, s64 n) {
    // The thread's storage is looked up once for the whole chain of doublings.
    Arena& storage = context().temporary_storage;
    if (packet.count == 0) {
        // Nothing written yet, so nothing to carry from block to block: the blocks that the doublings
        // pass through would never be written. They are taken with the block that is kept as one piece,
        // which leaves the frame's storage exactly as the doublings would (2C + 4C + ... + N/2 = N - 2C
        // bytes before a block of N, when the packet holds a block of C).
        const s64 first = 2 * packet.capacity;
        s64 capacity = packet.capacity;
        while (n > capacity) capacity *= 2;
        if (capacity >= first) {
            const s64 passed = capacity - first;
            u8* blocks = storage.allocate_array<u8>(static_cast<std::size_t>(passed + capacity));
            packet.data = blocks + passed;
            packet.capacity = capacity;
        }
        return;
    }
    while (n > packet.capacity - packet.count) realloc_packet(packet, packet.capacity, storage);
}

}  // namespace

void pw_reserve_slow(Packet& packet, s64 n) {
    if (packet.data != nullptr) return pw_grow(packet, n);
    // A fresh packet, as almost every packet starts: its blocks are powers of two from 64 up, and the ones
    // its doublings would pass through before the first that holds n are taken with that one as one piece,
    // which leaves the frame's storage exactly as the doublings would (64 + 128 + ... + C/2 = C - 64 bytes
    // before a block of C).
    const s64 capacity = n <= PACKET_INITIAL_CAPACITY ? PACKET_INITIAL_CAPACITY
                                                      : static_cast<s64>(std::bit_ceil(static_cast<u64>(n)));
    const s64 passed = capacity - PACKET_INITIAL_CAPACITY;
    u8* blocks = context().temporary_storage.allocate_array<u8>(static_cast<std::size_t>(passed + capacity));
    packet.data = blocks + passed;
    packet.capacity = capacity;
}

void pw_bytes_slow(Packet& packet, const void* bytes, s64 n) {
    pw_reserve_slow(packet, n);
    if (n > 0) std::memcpy(packet.data + packet.count, bytes, static_cast<std::size_t>(n));
    packet.count += n;
}

bool packet_read_checked(Packet& packet, u8& destination) { return pr_bytes(packet, &destination, 1); }
