#include "engine/wire/wire_rule.h"

void packet_write(Packet& packet, std::string_view text) {
    s64 count = static_cast<s64>(text.size());
    pw_bytes(packet, &count, sizeof(count));
    if (count > 0) pw_bytes(packet, text.data(), count);
}

bool packet_read(Packet& packet, std::string& text) {
    s64 count = 0;
    if (!pr_bytes(packet, &count, sizeof(count))) {
        text.clear();
        return false;
    }
    if (count < 0 || count > WIRE_MAX_COUNT || !packet_can_read(packet, count)) {
        text.clear();
        return packet_fail(packet);
    }
    text.assign(reinterpret_cast<const char*>(packet.data + packet.cursor), static_cast<std::size_t>(count));
    packet.cursor += count;
    return true;
}

void wire_write_string_member(Packet& packet, const void* member) {
    packet_write(packet, std::string_view(*static_cast<const std::string*>(member)));
}

bool wire_read_string_member(Packet& packet, void* member) {
    return packet_read(packet, *static_cast<std::string*>(member));
}
