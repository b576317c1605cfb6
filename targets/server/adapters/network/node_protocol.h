#pragma once

// What the server nodes of one cluster say to one another over the node host: four packets, each
// beginning with a NODE_PACKET_TYPE byte, every value in the one encoding rule's wire form (u16 raw
// little-endian, a string as an s64 byte count and the bytes). There are no tags, lengths or versions
// beyond the fields below, and bytes after a body's last field are never read.
//
//   HELLO       u16 protocol version (1), node info of the sender           21 + n + h bytes
//   MEMBERSHIP  s64 member count k (0..4096), k node infos                   9 + sum(18 + n + h)
//   HEARTBEAT   node id of the sender                                        9 + n
//   NODE_RPC    u16 RPC_NODE_ID, the arguments of that procedure
//
// A node info is the id string, then the node endpoint: the advertise host string (exactly as configured
// or received, never resolved before sending) and the u16 port.
//
// The readers leave the reader failed on a short read or a count out of range, and read nothing they do
// not need: a count is refused before anything is allocated when even its smallest encoding cannot fit in
// the bytes left. Main thread only.

#include "definitions/format.h"
#include "definitions/types.h"
#include "engine/reflect/reflect_enum.h"
#include "engine/wire/packet.h"
#include "engine/wire/packet_type.h"
#include "game/server_config/cluster_endpoint.h"

#include <enet/enet.h>

#include <string>
#include <vector>

enum class NODE_PACKET_TYPE : u8 {
    NONE = 0,
    HELLO = 1,
    MEMBERSHIP = 2,
    HEARTBEAT = 3,
    NODE_RPC = 4,
};
REFLECT_ENUM(NODE_PACKET_TYPE, NONE, HELLO, MEMBERSHIP, HEARTBEAT, NODE_RPC);
inline void format_value(Format_Buffer& out, NODE_PACKET_TYPE value) { format_protocol_enum(out, value); }

// The one protocol version a node speaks and accepts.
inline constexpr u16 NODE_PROTOCOL_VERSION = 1;

// The most members a MEMBERSHIP may carry; the sender does not cap its list, a receiver refuses more.
inline constexpr s64 NODE_MAX_MEMBERS = 4096;

// The fewest bytes one node info takes on the wire: two empty strings and the port.
inline constexpr s64 NODE_INFO_MIN_BYTES = 8 + 8 + 2;

// A node's identity as HELLO and MEMBERSHIP carry it.
struct ServerNodeInfo {
    std::string id;
    Cluster_Endpoint advertise;

    bool operator==(const ServerNodeInfo&) const = default;
};

void node_packet_write_endpoint(Packet& packet, const Cluster_Endpoint& endpoint);
bool node_packet_read_endpoint(Packet& reader, Cluster_Endpoint& endpoint);
void node_packet_write_info(Packet& packet, const ServerNodeInfo& info);
bool node_packet_read_info(Packet& reader, ServerNodeInfo& info);
void node_packet_write_members(Packet& packet, const std::vector<ServerNodeInfo>& members);
// A count below 0, above NODE_MAX_MEMBERS or larger than the bytes left could hold fails the reader and
// leaves the list empty; otherwise the list takes the members in order up to the first that fails.
bool node_packet_read_members(Packet& reader, std::vector<ServerNodeInfo>& members);

// Whole packets, built in the frame's temporary storage.
Packet node_packet_hello(const ServerNodeInfo& sender);
Packet node_packet_membership(const std::vector<ServerNodeInfo>& members);
Packet node_packet_heartbeat(std::string_view sender_id);

// Queues the packet's bytes as one reliable ENet packet on channel 0 of the peer. False for a null peer or
// packet, or when ENet refuses; nothing is logged either way. The only door of node packets into ENet.
bool server_node_packet_send(ENetPeer* peer, const Packet* packet);
