/*
 * Sends and receives procedure calls between nodes. An incoming id picks an entry from a table
 * built at compile time; that entry decodes the arguments by the handler's own parameter types,
 * checks them once, installs the calling node and peer, and runs the handler. Handlers receive
 * only their arguments, so the caller's identity reaches them through the context and a file-wide
 * call state, both valid only during the call.
 */
#include "targets/server/adapters/network/node_rpc.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "engine/wire/wire_rule.h"
#include "targets/server/adapters/network/rpc_dispatch.h"

#include <array>
#include <tuple>

namespace {

// The discovery and peer of the call being handled, beside `network_node`: a handler's lines go through
// that peer's gate.
struct Node_Rpc_Call_State {
    ServerNodeDiscovery* discovery = nullptr;
    ENetPeer* peer = nullptr;
};
Node_Rpc_Call_State current_call;

// Installs the sending node for as long as it lives and puts back what was there on every way out.
class Node_Rpc_Scope {
public:
    // The old values are saved in the initializers, before the body overwrites them, so nested
    // calls unwind in the right order.
    Node_Rpc_Scope(ServerNodeDiscovery& discovery, ENetPeer* peer, ServerNode* node)
        : previous_node_(context().network_node), previous_call_(current_call) {
        context().network_node = node;
        current_call = {&discovery, peer};
    }
    ~Node_Rpc_Scope() {
        context().network_node = previous_node_;
        current_call = previous_call_;
    }
    Node_Rpc_Scope(const Node_Rpc_Scope&) = delete;
    Node_Rpc_Scope& operator=(const Node_Rpc_Scope&) = delete;

private:
    void* previous_node_;
    Node_Rpc_Call_State previous_call_;
};

using Node_Rpc_Call = void (*)(ServerNodeDiscovery& discovery, Packet& reader, ENetPeer* peer, ServerNode* node);

// With the handler as a template argument, each procedure gets a plain function of the one
// signature the table holds. The handler's parameter list decides what is read and in which order,
// so changing it changes the wire form and the packing side must follow.
template <auto Handler>
void node_rpc_read_and_call(ServerNodeDiscovery& discovery, Packet& reader, ENetPeer* peer, ServerNode* node) {
    typename Rpc_Handler_Parameters<decltype(Handler)>::Values values{};
    // Every argument is read even after a short one; the one check afterwards covers them all.
    std::apply([&](auto&... value) { (Rpc_Argument<std::remove_cvref_t<decltype(value)>>::read(reader, value), ...); }, values);
    // Returning before the scope is installed keeps a handler from running on half-read arguments.
    if (server_node_packet_failed(discovery, reader, peer, node, NODE_PACKET_TYPE::NODE_RPC)) return;
    Node_Rpc_Scope scope(discovery, peer, node);
    std::apply(Handler, std::move(values));
}

struct Node_Rpc_Row {
    RPC_NODE_ID id = RPC_NODE_ID::NONE;
    Node_Rpc_Call call = nullptr;
};

template <auto Handler>
constexpr Node_Rpc_Row node_rpc_row(RPC_NODE_ID id) {
    return {id, &node_rpc_read_and_call<Handler>};
}

using Node_Rpc_Table = std::array<Node_Rpc_Call, RPC_NODE_ID_LAST + 1>;

// Puts each call at the index of its id and leaves ids without a row null. The table is a
// constexpr variable, so a throw reached here stops the build: a second row for an id finds its
// slot taken and does not compile.
template <std::size_t N>
constexpr Node_Rpc_Table make_node_rpc_table(const std::array<Node_Rpc_Row, N>& rows) {
    Node_Rpc_Table table{};
    for (const Node_Rpc_Row& row : rows) {
        u16 id = static_cast<u16>(row.id);
        if (id == 0 || id > RPC_NODE_ID_LAST) throw "a node RPC row names no procedure";
        if (table[id] != nullptr) throw "two node RPC rows for one procedure";
        table[id] = row.call;
    }
    return table;
}

// A new procedure needs its row here, or its packets are dropped on arrival.
constexpr std::array NODE_RPC_ROWS = {
    node_rpc_row<handle_node_rpc_debug_ping>(RPC_NODE_ID::DEBUG_PING),
};
constexpr Node_Rpc_Table NODE_RPC_TABLE = make_node_rpc_table(NODE_RPC_ROWS);

// A packet of the procedure: the type byte, the id and the arguments in order.
template <class... Args>
Packet pack_node_rpc(RPC_NODE_ID id, const Args&... args) {
    Packet packet;
    packet_write(packet, NODE_PACKET_TYPE::NODE_RPC);
    packet_write(packet, id);
    (packet_write(packet, args), ...);
    return packet;
}

}  // namespace

ServerNode* rpc_node_caller() { return static_cast<ServerNode*>(context().network_node); }

void dispatch_rpc_node(ServerNodeDiscovery& discovery, Packet& reader, ENetPeer* peer, ServerNode* node) {
    u16 id = 0;
    // The reader must already stand past the type byte, which the packing side writes before the
    // id.
    packet_read(reader, id);
    if (server_node_packet_failed(discovery, reader, peer, node, NODE_PACKET_TYPE::NODE_RPC)) return;
    // The id comes from the sender, so its range is tested before it is used as an index. Unknown
    // ids, 0 among them, are dropped without a line and do not count as malformed.
    if (id > RPC_NODE_ID_LAST || NODE_RPC_TABLE[id] == nullptr) return;
    NODE_RPC_TABLE[id](discovery, reader, peer, node);
}

void handle_node_rpc_debug_ping(std::string message) {
    const ServerNode* node = rpc_node_caller();
    std::string_view sender = node && !node->id.empty() ? std::string_view(node->id) : std::string_view("<unknown>");
    // The gate counts a refused line as held back, so it is asked only when the line is otherwise
    // ready to be written. A call made outside dispatch has no discovery and logs without a gate.
    if (current_call.discovery && !server_node_peer_line_allowed(*current_call.discovery, current_call.peer)) return;
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Node RPC debug ping from %: %", sender, message);
}

// The text is packed from a view and read back as the handler's std::string; both use the same
// string form on the wire.
Packet pack_node_rpc_debug_ping(std::string_view message) { return pack_node_rpc(RPC_NODE_ID::DEBUG_PING, message); }

bool send_node_rpc_debug_ping(ServerNode* node, std::string_view message) {
    Packet packet = pack_node_rpc_debug_ping(message);
    return server_node_send_packet(node, &packet);
}

void broadcast_node_rpc_debug_ping(ServerNodeDiscovery& discovery, std::string_view message) {
    Packet packet = pack_node_rpc_debug_ping(message);
    node_packet_broadcast(discovery, &packet);
}
