#include "engine/wire/packet.h"

#include "definitions/context.h"

void init_packet_to_write(Packet& packet) {
    packet.data = context().temporary_storage.allocate_array<u8>(PACKET_INITIAL_CAPACITY);
    packet.capacity = PACKET_INITIAL_CAPACITY;
}

void realloc_packet(Packet& packet, s64 extra) {
    s64 capacity = packet.capacity + extra;
    u8* data = context().temporary_storage.allocate_array<u8>(static_cast<std::size_t>(capacity));
    // Only the bytes written so far mean anything; the rest of the old block is left behind with it.
    if (packet.count > 0) std::memcpy(data, packet.data, static_cast<std::size_t>(packet.count));
    packet.data = data;
    packet.capacity = capacity;
}

void realloc_packet(Packet& packet) { realloc_packet(packet, packet.capacity); }

void pw_reserve_slow(Packet& packet, s64 n) {
    if (packet.data == nullptr) init_packet_to_write(packet);
    while (n > packet.capacity - packet.count) realloc_packet(packet);
}

void pw_bytes_slow(Packet& packet, const void* bytes, s64 n) {
    pw_reserve_slow(packet, n);
    if (n > 0) std::memcpy(packet.data + packet.count, bytes, static_cast<std::size_t>(n));
    packet.count += n;
}

void packet_reader_init(Packet& packet, const void* bytes, s64 length) {
    // A reader never writes through `data`; the pointer is shared with the building side of the record.
    packet.data = static_cast<u8*>(const_cast<void*>(bytes));
    packet.capacity = length;
}

bool packet_read_checked(Packet& packet, u8& destination) { return pr_bytes(packet, &destination, 1); }
