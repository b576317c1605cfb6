#pragma once

// Node discovery: the server nodes of one cluster find one another from the seed endpoints of their
// configuration and from the membership lists they send each other, keep one ENet connection to every
// node they know, and watch each other's liveness by heartbeats. Only node ids, advertise endpoints,
// liveness and the debug ping cross between nodes.
//
// All of it is one `ServerNodeDiscovery` value with its own ENet host and a clock it is given, so that
// several can run in one process (the server has one, `server_node_discovery`). Main thread only, apart
// from the name resolver (node_resolver.h), which shares nothing but its queues.
//
// The node port is open to anyone and carries no secret, so a peer earns a say only by a valid HELLO:
//   - a HELLO with another version, this node's own id, an empty id or one outside the id rule of the
//     configuration is refused (a warning and a graceful disconnect) before any record is made;
//   - a MEMBERSHIP is merged only from a peer bound by a HELLO; the node list holds at most
//     NODE_LIST_CAPACITY records, and what would go past it is left out (one warning per interval);
//   - a peer without a valid HELLO NODE_HELLO_TIMEOUT after connecting, and a peer whose malformed packets
//     pass NODE_MALFORMED_LIMIT, is disconnected;
//   - the lines a peer (or an endpoint) can cause are written at most once per NODE_LOG_INTERVAL; the
//     lines held back are counted and summed up in one line when the interval is over.
//
// One connection per pair of nodes: when a HELLO moves a node to another peer, the earlier peer is
// disconnected; two connections made at once from both ends keep the one dialled by the lower id at both
// ends. A disconnect counts for a node only when it ends the node's current peer.
//
// A record dialled by endpoint text whose connection is answered by a HELLO under another endpoint (a
// seed written as a name where the node advertises an address) is marked answered by that node: it is not
// dialled while that node is connected and never listed in a MEMBERSHIP.

#include "definitions/types.h"
#include "game/server_config/server_config.h"
#include "targets/server/adapters/network/node_protocol.h"
#include "targets/server/adapters/network/node_resolver.h"

#include <enet/enet.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

inline constexpr std::size_t NODE_HOST_PEERS = 64;
inline constexpr std::size_t NODE_HOST_CHANNELS = 2;
inline constexpr f64 NODE_HEARTBEAT_INTERVAL = 1.0;
inline constexpr f64 NODE_STALE_AFTER = 10.0;
inline constexpr f64 NODE_RECONNECT_INTERVAL = 2.0;
inline constexpr f64 NODE_HELLO_TIMEOUT = 10.0;
inline constexpr std::size_t NODE_LIST_CAPACITY = 256;
inline constexpr s64 NODE_MALFORMED_LIMIT = 16;
inline constexpr f64 NODE_LOG_INTERVAL = 1.0;
// Two HELLOs of one node on two peers within this span are taken for connections made at once from both
// ends; later, the newer connection wins.
inline constexpr f64 NODE_CROSSED_DIAL_WINDOW = 2.0;

// Lines of one source written at most once per NODE_LOG_INTERVAL; the rest counted.
struct Node_Log_Gate {
    f64 opened = -1.0e300;
    s64 held_back = 0;
};

struct ServerNode {
    std::string id;              // empty until a HELLO, a HEARTBEAT or a membership entry names it
    Cluster_Endpoint advertise;  // where its node host listens
    ENetPeer* peer = nullptr;    // current connection or latest attempt
    bool connected = false;      // a HELLO arrived on `peer` and no disconnect since
    bool stale = true;           // not counted as live
    f64 last_seen = 0;
    f64 last_connect_attempt = 0;

    f64 bound_at = 0;                     // when a HELLO last bound it to `peer`
    ServerNode* answered_by = nullptr;    // the node that answered a dial of this record's endpoint
    bool resolving = false;               // a name lookup for `advertise` is in flight
    Node_Log_Gate endpoint_lines;         // resolve and connect failures
};

// What discovery keeps about one peer slot of its host, beside the peer's `data` (its node).
struct Node_Peer_State {
    bool dialled = false;       // this node started the connection
    bool hello_bound = false;   // a valid HELLO arrived on it
    bool dropping = false;      // disconnected by this node; its packets are no longer read
    f64 connected_at = 0;
    s64 malformed = 0;
    Node_Log_Gate lines;
};

struct ServerNodeDiscovery {
    bool enabled = false;
    ServerNodeInfo local;
    std::vector<Cluster_Endpoint> seeds;
    // Records are appended and never removed or moved: peers' `data` and `answered_by` point at them.
    std::deque<ServerNode> nodes;
    ENetHost* host = nullptr;
    f64 last_heartbeat_time = 0;
    f64 last_reconnect_time = 0;

    // Seconds on a monotonic clock; the server's is `clock_seconds`.
    f64 (*clock)() = nullptr;
    Node_Resolve_Procedure resolve = node_resolve_with_system;

    std::vector<Node_Peer_State> peer_states;  // one per peer slot of `host`
    std::unique_ptr<Node_Resolver> resolver;
    Node_Log_Gate capacity_lines;
    std::size_t gates_holding_back = 0;  // gates with lines held back, summed up when their interval ends
    std::size_t peers_awaiting_hello = 0;
};

// The server's own discovery state.
extern ServerNodeDiscovery server_node_discovery;

// The server's hooks on `server_node_discovery` with the monotonic clock.
bool server_nodes_start(const Server_Config& config);
void server_nodes_update();
void server_nodes_shutdown();

// Starts discovery from the configuration: the single-node line without an advertise host; otherwise the
// node host on the advertise port (false, after its error line, when it cannot be created), the start
// line and a first connection to every seed. Keeps the discovery's clock and resolver procedure.
bool server_nodes_start(ServerNodeDiscovery& discovery, const Server_Config& config);
// Services the host without waiting until no event is left, takes in resolved names, then sends
// heartbeats, marks silent nodes stale and retries connections when each is due.
void server_nodes_update(ServerNodeDiscovery& discovery);
// Disconnects every peer at once and destroys the host; nothing more is logged. The list stays.
void server_nodes_shutdown(ServerNodeDiscovery& discovery);

// Lookups. Ids and hosts compare as bytes.
ServerNode* server_node_find_by_id(ServerNodeDiscovery& discovery, std::string_view id);
ServerNode* server_node_find_by_endpoint(ServerNodeDiscovery& discovery, const Cluster_Endpoint& endpoint);
ServerNode* server_node_find_by_peer(ServerNodeDiscovery& discovery, const ENetPeer* peer);
bool server_node_endpoints_equal(const Cluster_Endpoint& a, const Cluster_Endpoint& b);
bool server_node_is_own_endpoint(const ServerNodeDiscovery& discovery, const Cluster_Endpoint& endpoint);
// The node with this id, unchanged; else the node with this endpoint, which takes a non-empty id; else a
// new record. Null when a new record would pass NODE_LIST_CAPACITY.
ServerNode* server_node_get_or_add(ServerNodeDiscovery& discovery, std::string_view id, const Cluster_Endpoint& endpoint);

// Starts a connection to the endpoint when one is due. True when one was started (or handed to the
// resolver) or the node is connected already.
bool server_node_connect_endpoint(ServerNodeDiscovery& discovery, const Cluster_Endpoint& endpoint, f64 now);

void server_node_process_event(ServerNodeDiscovery& discovery, ENetEvent& event);
void server_node_handle_hello(ServerNodeDiscovery& discovery, ENetPeer* peer, Packet& reader);
void server_node_handle_membership(ServerNodeDiscovery& discovery, ENetPeer* peer, ServerNode* node, Packet& reader);
void server_node_handle_heartbeat(ServerNodeDiscovery& discovery, ENetPeer* peer, ServerNode* node, Packet& reader);
void server_node_handle_rpc(ServerNodeDiscovery& discovery, ENetPeer* peer, ServerNode* node, Packet& reader);

void server_node_merge_membership(ServerNodeDiscovery& discovery, const std::vector<ServerNodeInfo>& members);
std::vector<ServerNodeInfo> server_node_collect_membership(const ServerNodeDiscovery& discovery);

void server_node_send_hello(ServerNodeDiscovery& discovery, ENetPeer* peer);
void server_node_send_membership(ServerNodeDiscovery& discovery, ENetPeer* peer);
void server_node_send_heartbeat(ServerNodeDiscovery& discovery, ServerNode* node);

// To a node that exists, is connected and has a peer; false otherwise or when ENet refuses.
bool server_node_send_packet(ServerNode* node, const Packet* packet);
// To every node that is connected and not stale, in list order.
void node_packet_broadcast(ServerNodeDiscovery& discovery, const Packet* packet);

// After a handler's reads: when the reader failed, counts the peer's malformed packet (disconnecting it
// past the limit), writes "Dropping malformed node packet type=% from node=%." within the peer's line
// gate and gives true.
bool server_node_packet_failed(ServerNodeDiscovery& discovery, const Packet& reader, ENetPeer* peer, const ServerNode* node,
                               NODE_PACKET_TYPE type);

// Whether a node counts as live.
inline bool server_node_live(const ServerNode& node) { return node.connected && !node.stale; }

// Whether a line caused by this peer may be written now (its gate is open); counts it otherwise.
bool server_node_peer_line_allowed(ServerNodeDiscovery& discovery, const ENetPeer* peer);
