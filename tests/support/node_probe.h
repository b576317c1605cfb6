#pragma once

// A scripted node peer: the packets of the node protocol as another node lays them out, written and read
// here from the wire layouts with the test client's own little-endian writers and readers, never with the
// server's node code. It talks through a `Test_Client` connected to a node port.
//
//   Test_Client probe;  ASSERT_TRUE(probe.connect(node_port));
//   probe.send(node_packet::hello("probe", "127.0.0.1", 4000));
//   probe.wait_for_type(node_wire::MEMBERSHIP);

#include "tests/support/test_client.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace node_wire {
constexpr std::uint8_t NONE = 0;
constexpr std::uint8_t HELLO = 1;
constexpr std::uint8_t MEMBERSHIP = 2;
constexpr std::uint8_t HEARTBEAT = 3;
constexpr std::uint8_t NODE_RPC = 4;
constexpr std::uint16_t PROTOCOL_VERSION = 1;
constexpr std::uint16_t DEBUG_PING = 1;
}  // namespace node_wire

// One node's identity: id, advertise host and port.
struct Node_Member {
    std::string id;
    std::string host;
    std::uint16_t port = 0;

    bool operator==(const Node_Member&) const = default;
};

namespace node_packet {
// HELLO: u16 version, id string, host string, u16 port.
Bytes hello(std::string_view id, std::string_view host, std::uint16_t port, std::uint16_t version = node_wire::PROTOCOL_VERSION);
// MEMBERSHIP: s64 count, then each member; `count` overrides the count written (for lying counts).
Bytes membership(const std::vector<Node_Member>& members);
Bytes membership_with_count(std::int64_t count, const std::vector<Node_Member>& members);
// HEARTBEAT: the sender's id string.
Bytes heartbeat(std::string_view id);
// NODE_RPC DEBUG_PING: u16 1, the message string.
Bytes debug_ping(std::string_view message);
}  // namespace node_packet

struct Node_Hello {
    std::uint16_t version = 0;
    Node_Member sender;
};
std::optional<Node_Hello> read_node_hello(const Received_Packet& packet);
std::optional<std::vector<Node_Member>> read_node_membership(const Received_Packet& packet);
std::optional<std::string> read_node_heartbeat(const Received_Packet& packet);
