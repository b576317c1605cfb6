/*
 * Turns node identities and member lists into wire bytes and back, and hands finished packets to
 * ENet. Writers and readers mirror each other field by field, so a changed order or type on one
 * side needs the same change on the other. The packet builders write the type first, because the
 * receiver needs it to choose how the body is read.
 */
#include "targets/server/adapters/network/node_protocol.h"

#include "engine/wire/wire_rule.h"

void node_packet_write_endpoint(Packet& packet, const Cluster_Endpoint& endpoint) {
    packet_write(packet, std::string_view(endpoint.host));
    packet_write(packet, endpoint.port);
}

bool node_packet_read_endpoint(Packet& reader, Cluster_Endpoint& endpoint) {
    // A failed read leaves the reader failed, so both fields can be read in a row and checked once
    // at the end.
    packet_read(reader, endpoint.host);
    packet_read(reader, endpoint.port);
    return !reader.failed;
}

void node_packet_write_info(Packet& packet, const ServerNodeInfo& info) {
    packet_write(packet, std::string_view(info.id));
    node_packet_write_endpoint(packet, info.advertise);
}

bool node_packet_read_info(Packet& reader, ServerNodeInfo& info) {
    packet_read(reader, info.id);
    node_packet_read_endpoint(reader, info.advertise);
    return !reader.failed;
}

void node_packet_write_members(Packet& packet, const std::vector<ServerNodeInfo>& members) {
    packet_write(packet, static_cast<s64>(members.size()));
    for (const ServerNodeInfo& member : members) node_packet_write_info(packet, member);
}

bool node_packet_read_members(Packet& reader, std::vector<ServerNodeInfo>& members) {
    members.clear();
    s64 count = 0;
    // A count of 3 needs at least 3 * 18 = 54 bytes left, so 53 are refused. The range tests come
    // before the product, which therefore stays within 4096 * 18 = 73728 and cannot overflow.
    if (!packet_read(reader, count)) return false;
    // Anyone may send a count; memory is only taken for members whose bytes can be there.
    if (count < 0 || count > NODE_MAX_MEMBERS || !packet_can_read(reader, count * NODE_INFO_MIN_BYTES)) return packet_fail(reader);
    members.resize(static_cast<std::size_t>(count));
    // After a failure the list still has its full size, with default entries behind the failed
    // one, so the result must be checked before the list is used.
    for (ServerNodeInfo& member : members)
        if (!node_packet_read_info(reader, member)) return false;
    return true;
}

Packet node_packet_hello(const ServerNodeInfo& sender) {
    Packet packet;
    packet_write(packet, NODE_PACKET_TYPE::HELLO);
    packet_write(packet, NODE_PROTOCOL_VERSION);
    node_packet_write_info(packet, sender);
    return packet;
}

Packet node_packet_membership(const std::vector<ServerNodeInfo>& members) {
    Packet packet;
    packet_write(packet, NODE_PACKET_TYPE::MEMBERSHIP);
    node_packet_write_members(packet, members);
    return packet;
}

Packet node_packet_heartbeat(std::string_view sender_id) {
    Packet packet;
    packet_write(packet, NODE_PACKET_TYPE::HEARTBEAT);
    packet_write(packet, sender_id);
    return packet;
}

bool server_node_packet_send(ENetPeer* peer, const Packet* packet) {
    if (!peer || !packet) return false;
    // Without the no-allocate flag ENet copies the bytes, so the caller's packet need not outlive
    // this call.
    ENetPacket* message = enet_packet_create(packet->data, static_cast<std::size_t>(packet->count), ENET_PACKET_FLAG_RELIABLE);
    if (!message) return false;
    if (enet_peer_send(peer, 0, message) != 0) {
        // A refused packet stays its creator's to free.
        enet_packet_destroy(message);
        return false;
    }
    return true;
}
