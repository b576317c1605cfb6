/*
 * Builds and parses node protocol packets for tests. Each builder writes a type byte and then the
 * fields in wire order; each reader checks that byte first and returns nothing for another type or
 * a packet too short for its fields, so a test can try a reader on whatever packet it received.
 */
#include "tests/support/node_probe.h"

namespace node_packet {

namespace {
// The same field order is read back in `read_node_membership`; the two must change together.
void member(Wire_Writer& out, const Node_Member& m) { out.string(m.id).string(m.host).u16(m.port); }
}  // namespace

Bytes hello(std::string_view id, std::string_view host, std::uint16_t port, std::uint16_t version) {
    Wire_Writer out;
    out.u8(node_wire::HELLO).u16(version).string(id).string(host).u16(port);
    return out.bytes();
}

// Writes `count` as given, without comparing it to the members that follow, so a test can announce
// five and send two.
Bytes membership_with_count(std::int64_t count, const std::vector<Node_Member>& members) {
    Wire_Writer out;
    out.u8(node_wire::MEMBERSHIP).s64(count);
    for (const Node_Member& m : members) member(out, m);
    return out.bytes();
}

Bytes membership(const std::vector<Node_Member>& members) {
    return membership_with_count(static_cast<std::int64_t>(members.size()), members);
}

Bytes heartbeat(std::string_view id) {
    Wire_Writer out;
    out.u8(node_wire::HEARTBEAT).string(id);
    return out.bytes();
}

Bytes debug_ping(std::string_view message) {
    Wire_Writer out;
    out.u8(node_wire::NODE_RPC).u16(node_wire::DEBUG_PING).string(message);
    return out.bytes();
}

}  // namespace node_packet

std::optional<Node_Hello> read_node_hello(const Received_Packet& packet) {
    Wire_Reader in(packet.bytes);
    if (in.u8() != node_wire::HELLO) return std::nullopt;
    Node_Hello hello;
    hello.version = in.u16();
    hello.sender.id = in.string();
    hello.sender.host = in.string();
    hello.sender.port = in.u16();
    // One check after the last field covers all the reads before it.
    if (in.failed()) return std::nullopt;
    return hello;
}

std::optional<std::vector<Node_Member>> read_node_membership(const Received_Packet& packet) {
    Wire_Reader in(packet.bytes);
    if (in.u8() != node_wire::MEMBERSHIP) return std::nullopt;
    std::int64_t count = in.s64();
    // Checked before the loop so that a wild count cannot drive it: 0 and 4096 are accepted, -1
    // and 4097 refused. A count of 0 gives an empty list, which differs from no result.
    if (in.failed() || count < 0 || count > 4096) return std::nullopt;
    std::vector<Node_Member> members;
    for (std::int64_t i = 0; i < count; ++i) {
        Node_Member m;
        m.id = in.string();
        m.host = in.string();
        m.port = in.u16();
        // Checked for each member, so a count of five with two members behind it ends at the
        // third.
        if (in.failed()) return std::nullopt;
        members.push_back(m);
    }
    return members;
}

std::optional<std::string> read_node_heartbeat(const Received_Packet& packet) {
    Wire_Reader in(packet.bytes);
    if (in.u8() != node_wire::HEARTBEAT) return std::nullopt;
    std::string id = in.string();
    if (in.failed()) return std::nullopt;
    return id;
}
