#pragma once

// Remote calls between nodes: a NODE_RPC packet is the type byte, a two-byte `RPC_NODE_ID` and the
// procedure's arguments in their wire forms. The glue is the rule of the client requests (rpc_dispatch.h):
// one row {id, handler} per procedure, whose handler's parameter list is its wire layout; every argument is
// read, the reader is checked once, and only then is the handler called. While a handler runs, the sending
// node is the thread context's `network_node`.
//
// Nothing in the server's stages sends a node RPC: a ping leaves only when its sender is called.

#include "definitions/format.h"
#include "definitions/types.h"
#include "engine/reflect/reflect_enum.h"
#include "engine/wire/packet.h"
#include "engine/wire/packet_type.h"
#include "targets/server/adapters/network/node_discovery.h"

#include <string>
#include <string_view>

enum class RPC_NODE_ID : u16 {
    NONE = 0,
    DEBUG_PING = 1,
};
REFLECT_ENUM(RPC_NODE_ID, NONE, DEBUG_PING);
inline void format_value(Format_Buffer& out, RPC_NODE_ID value) { format_protocol_enum(out, value); }

inline constexpr u16 RPC_NODE_ID_LAST = 1;

// The node whose call is being handled; null outside a node RPC handler.
ServerNode* rpc_node_caller();

// Reads the id after the type byte and runs the procedure's row; an id without a row is ignored without a
// line, an unreadable id or argument drops the packet through `server_node_packet_failed`.
void dispatch_rpc_node(ServerNodeDiscovery& discovery, Packet& reader, ENetPeer* peer, ServerNode* node);

// "Node RPC debug ping from %: %" (within the sending peer's line gate); nothing is answered.
void handle_node_rpc_debug_ping(std::string message);

Packet pack_node_rpc_debug_ping(std::string_view message);
bool send_node_rpc_debug_ping(ServerNode* node, std::string_view message);
void broadcast_node_rpc_debug_ping(ServerNodeDiscovery& discovery, std::string_view message);
