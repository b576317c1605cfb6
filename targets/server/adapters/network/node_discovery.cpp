/*
 * Keeps this server in touch with the other nodes over an ENet host of its own. server_nodes_start
 * binds the host and dials the seeds; server_nodes_update must then be called again and again,
 * since it reads the events, takes the resolver's answers and runs the timers. A HELLO binds a
 * peer to a ServerNode record, and the membership list sent back leads the other end to dial the
 * nodes it lacks. peer->data, ServerNode::peer and the Node_Peer_State of the slot describe one
 * connection and have to change together. Warnings pass through gates that hold back repeats and
 * report their number later.
 */
#include "targets/server/adapters/network/node_discovery.h"

#include "definitions/logger.h"
#include "engine/platform/udp_bind_probe.h"
#include "engine/platform/clock.h"
#include "engine/wire/wire_rule.h"
#include "targets/server/adapters/network/node_rpc.h"

#include <arpa/inet.h>

#include <cstring>

// The instance behind the overloads without a discovery argument; the other functions work on
// whichever instance they are given.
ServerNodeDiscovery server_node_discovery;

namespace {

// An instance may carry its own clock; without one the process clock counts. All timers of one
// instance must use the same source, so times are taken through here.
f64 now_of(const ServerNodeDiscovery& discovery) { return discovery.clock ? discovery.clock() : clock_seconds(); }

// The view points into node->id, so it is good only until that id changes.
std::string_view id_or_unknown(const ServerNode* node) {
    return node && !node->id.empty() ? std::string_view(node->id) : std::string_view("<unknown>");
}

// ENet keeps a host's peers in one array, so the distance from its start is the slot number and
// the index into peer_states. Gives null without a host or for a peer outside the array, which
// callers have to test.
Node_Peer_State* peer_state(ServerNodeDiscovery& discovery, const ENetPeer* peer) {
    if (!discovery.host || !peer) return nullptr;
    std::ptrdiff_t slot = peer - discovery.host->peers;
    if (slot < 0 || static_cast<std::size_t>(slot) >= discovery.peer_states.size()) return nullptr;
    return &discovery.peer_states[static_cast<std::size_t>(slot)];
}

std::string peer_address_text(const ENetPeer* peer) {
    char host[64] = {};
    enet_address_get_host_ip(&peer->address, host, sizeof host);
    return std::string(host, strnlen(host, sizeof host)) + ":" + std::to_string(peer->address.port);
}

// Ends the gate's interval: the count of the lines it held back goes out in one line. `source` names
// what the lines were about; it is only asked for when there is something to tell.
template <class Source>
void close_gate(ServerNodeDiscovery& discovery, Node_Log_Gate& gate, const Source& source) {
    // gates_holding_back counts the gates whose held_back is above zero. It goes down only here,
    // when a gate that held something is emptied, so an empty gate must return before that.
    if (gate.held_back == 0) return;
    log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: % more line(s) about % held back in the last second.", gate.held_back, source());
    gate.held_back = 0;
    if (discovery.gates_holding_back > 0) discovery.gates_holding_back -= 1;
}

// True when a line may be written now; a line refused is counted.
template <class Source>
bool gate_allows(ServerNodeDiscovery& discovery, Node_Log_Gate& gate, f64 now, const Source& source) {
    // The interval starts at the line that was let through, not on a fixed grid. With three lines
    // inside one interval the first is written and held_back ends at 2; the next line after the
    // interval first reports those 2, then passes itself.
    if (now - gate.opened >= NODE_LOG_INTERVAL) {
        close_gate(discovery, gate, source);
        gate.opened = now;
        return true;
    }
    // Only the step from 0 to 1 makes this gate a holding one; later lines raise its own count
    // alone.
    if (gate.held_back++ == 0) discovery.gates_holding_back += 1;
    return false;
}

// The text is built only when a gate has something to report. The lambda keeps a reference, so the
// endpoint must outlive the call it is passed to.
auto endpoint_source(const Cluster_Endpoint& endpoint) {
    return [&endpoint] { return "endpoint " + endpoint.host + ":" + std::to_string(endpoint.port); };
}
auto peer_source(const ENetPeer* peer) {
    return [peer] { return "peer " + peer_address_text(peer); };
}
auto capacity_source() {
    return [] { return std::string("the full node list"); };
}

// The slot is free again: whatever it held back is told now.
void forget_peer_state(ServerNodeDiscovery& discovery, ENetPeer* peer) {
    Node_Peer_State* state = peer_state(discovery, peer);
    if (!state) return;
    // Has to come before the reset below: wiping a gate that still holds lines would leave
    // gates_holding_back too high, and close_due_gates would scan for nothing from then on.
    close_gate(discovery, state->lines, peer_source(peer));
    *state = {};
}

// A graceful disconnect that this node asked for: the peer's packets are no longer read, and its
// disconnect changes no node.
void drop_peer(ServerNodeDiscovery& discovery, ENetPeer* peer) {
    if (Node_Peer_State* state = peer_state(discovery, peer)) state->dropping = true;
    // With data cleared, the DISCONNECT event that follows finds no node to mark, so a caller that
    // wants the node unconnected has to do it before or after this call itself.
    peer->data = nullptr;
    enet_peer_disconnect(peer, 0);
}

// Leaves the record in the list, so it can be dialled again. Being stale keeps it out of the
// membership lists sent to others. The peer's own data pointer is not touched here.
void make_unconnected(ServerNode& node) {
    node.connected = false;
    node.peer = nullptr;
    node.stale = true;
}

// True for a record whose endpoint turned out to belong to a node known under another endpoint, as
// long as that node is connected. Dialling it again would only open a second connection to the
// same node.
bool answered_elsewhere(const ServerNode& node) { return node.answered_by && node.answered_by->connected; }

// A refused HELLO: its line within the peer's gate, then a graceful disconnect. No record changes; the
// disconnect makes a node that was dialled on this peer unconnected.
template <class... Args>
void refuse_hello(ServerNodeDiscovery& discovery, ENetPeer* peer, f64 now, Log_Format format, const Args&... args) {
    Node_Peer_State* state = peer_state(discovery, peer);
    if (!state || gate_allows(discovery, state->lines, now, peer_source(peer))) log(LOG_WARNING, LOG_TOPIC_NETWORK, format, args...);
    // Unlike drop_peer this keeps peer->data, because the DISCONNECT event needs it to find the
    // node that was dialled on this peer.
    if (state) state->dropping = true;
    enet_peer_disconnect(peer, 0);
}

void warn_list_full(ServerNodeDiscovery& discovery, f64 now) {
    if (gate_allows(discovery, discovery.capacity_lines, now, capacity_source()))
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: the node list is full (% records); further nodes are left out.",
            discovery.nodes.size());
}

bool dial(ServerNodeDiscovery& discovery, ServerNode& node, const ENetAddress& address, f64 now) {
    // ENet only starts the connection here; success or failure arrives later as an event. Null
    // means no attempt could be started, for example because all peer slots are taken.
    ENetPeer* peer = enet_host_connect(discovery.host, &address, NODE_HOST_CHANNELS, 0);
    if (!peer) {
        if (gate_allows(discovery, node.endpoint_lines, now, endpoint_source(node.advertise)))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: failed to connect to %:%.", node.advertise.host, node.advertise.port);
        return false;
    }
    // The slot may have served an earlier connection, so its old state goes before the new marks
    // are set. The state cannot be null: the peer comes from this host, and peer_states was sized
    // to its peers at start.
    forget_peer_state(discovery, peer);
    Node_Peer_State* state = peer_state(discovery, peer);
    // Remembered for two later decisions: the CONNECT event must not wipe this state, and crossed
    // dials are settled by who dialled.
    state->dialled = true;
    state->connected_at = now;
    // Both directions of the link are set, yet the node is not connected until a HELLO arrives on
    // this peer.
    node.peer = peer;
    peer->data = &node;
    return true;
}

void warn_unresolved(ServerNodeDiscovery& discovery, ServerNode& node, f64 now) {
    if (gate_allows(discovery, node.endpoint_lines, now, endpoint_source(node.advertise)))
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: could not resolve seed %:%.", node.advertise.host, node.advertise.port);
}

// Second half of a dial by name: server_node_connect_endpoint hands the name to the resolver and
// marks the record, and a later update picks the answer up here. Answers are matched by endpoint
// text, since the record may have changed meanwhile.
void take_resolved_names(ServerNodeDiscovery& discovery, f64 now) {
    if (!discovery.resolver) return;
    std::vector<Node_Resolve_Answer> answers;
    discovery.resolver->take_answers(answers);
    for (const Node_Resolve_Answer& answer : answers) {
        ServerNode* node = server_node_find_by_endpoint(discovery, {answer.host, answer.port});
        if (!node) continue;
        // Cleared for failed answers too; while it is set, server_node_connect_endpoint starts no
        // new attempt for this record.
        node->resolving = false;
        // Connected meanwhile (the other end dialled): the answer has nothing left to do.
        if (node->connected || answered_elsewhere(*node)) continue;
        // No retry here: the attempt time was stamped when the name was requested, so the
        // reconnect timer decides when to ask again.
        if (!answer.ok) {
            warn_unresolved(discovery, *node, now);
            continue;
        }
        ENetAddress address = {};
        address.host = answer.address;
        address.port = answer.port;
        dial(discovery, *node, address, now);
    }
}

// Tells counts that no further line would bring out: a gate otherwise reports only when the next
// line about its source arrives. The early return spares the scan of all slots and nodes while
// nothing is held back.
void close_due_gates(ServerNodeDiscovery& discovery, f64 now) {
    if (discovery.gates_holding_back == 0) return;
    auto due = [&](const Node_Log_Gate& gate) { return gate.held_back > 0 && now - gate.opened >= NODE_LOG_INTERVAL; };
    for (std::size_t slot = 0; slot < discovery.peer_states.size(); ++slot) {
        Node_Log_Gate& gate = discovery.peer_states[slot].lines;
        if (due(gate)) close_gate(discovery, gate, peer_source(&discovery.host->peers[slot]));
    }
    for (ServerNode& node : discovery.nodes)
        if (due(node.endpoint_lines)) close_gate(discovery, node.endpoint_lines, endpoint_source(node.advertise));
    if (due(discovery.capacity_lines)) close_gate(discovery, discovery.capacity_lines, capacity_source());
}

// Peers that connected and never said who they are hold a slot of the 64 for nothing.
void drop_silent_peers(ServerNodeDiscovery& discovery, f64 now) {
    for (std::size_t slot = 0; slot < discovery.peer_states.size(); ++slot) {
        Node_Peer_State& state = discovery.peer_states[slot];
        ENetPeer* peer = &discovery.host->peers[slot];
        // Slots still connecting are left to the reconnect logic, which gives up pending dials,
        // and peers already being dropped need no second disconnect.
        if (peer->state != ENET_PEER_STATE_CONNECTED || state.hello_bound || state.dropping) continue;
        // Counted from the CONNECT event, which stamps connected_at anew, so the time a dial took
        // to get through is not held against the peer.
        if (now - state.connected_at < NODE_HELLO_TIMEOUT) continue;
        if (gate_allows(discovery, state.lines, now, peer_source(peer)))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: disconnecting peer % that sent no hello.", peer_address_text(peer));
        drop_peer(discovery, peer);
    }
}

// Counts per connection, since the state is wiped when the slot is freed. May drop the peer and
// unbind its node, so a caller must not go on handling the packet afterwards.
void count_malformed(ServerNodeDiscovery& discovery, ENetPeer* peer) {
    Node_Peer_State* state = peer_state(discovery, peer);
    if (!state || state->dropping) return;
    state->malformed += 1;
    // The limit itself is still tolerated: with a limit of 3, the third bad packet returns here
    // and the fourth disconnects. The warning below skips the gate, as the dropping flag lets it
    // come only once per connection.
    if (state->malformed <= NODE_MALFORMED_LIMIT) return;
    log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: disconnecting peer % after % malformed packets.", peer_address_text(peer),
        state->malformed);
    // The node is unbound before drop_peer, which clears peer->data; the later DISCONNECT event
    // could no longer find it. Only a node bound to this very peer is touched.
    ServerNode* node = static_cast<ServerNode*>(peer->data);
    if (node && node->peer == peer) {
        bool was_connected = node->connected;
        make_unconnected(*node);
        if (was_connected) log(LOG_NONE, LOG_TOPIC_NETWORK, "Node discovery: node disconnected id=%.", id_or_unknown(node));
    }
    drop_peer(discovery, peer);
}

}  // namespace

// Shares the peer's gate with the lines written here, so all warnings about one peer together get
// one line per interval. A peer without a slot has no gate and is always allowed.
bool server_node_peer_line_allowed(ServerNodeDiscovery& discovery, const ENetPeer* peer) {
    Node_Peer_State* state = peer_state(discovery, peer);
    if (!state) return true;
    return gate_allows(discovery, state->lines, now_of(discovery), peer_source(peer));
}

bool server_node_endpoints_equal(const Cluster_Endpoint& a, const Cluster_Endpoint& b) { return a.port == b.port && a.host == b.host; }

// Compares text, so this server's address written another way is not recognised; such a dial goes
// out and ends at the HELLO, where the own id is refused.
bool server_node_is_own_endpoint(const ServerNodeDiscovery& discovery, const Cluster_Endpoint& endpoint) {
    return !discovery.local.advertise.host.empty() && server_node_endpoints_equal(discovery.local.advertise, endpoint);
}

ServerNode* server_node_find_by_id(ServerNodeDiscovery& discovery, std::string_view id) {
    // Records known only by endpoint have an empty id; without this test an empty search would
    // return the first of them.
    if (id.empty()) return nullptr;
    for (ServerNode& node : discovery.nodes)
        if (node.id == id) return &node;
    return nullptr;
}

ServerNode* server_node_find_by_endpoint(ServerNodeDiscovery& discovery, const Cluster_Endpoint& endpoint) {
    if (endpoint.host.empty()) return nullptr;
    for (ServerNode& node : discovery.nodes)
        if (server_node_endpoints_equal(node.advertise, endpoint)) return &node;
    return nullptr;
}

// Finds records by their current connection, including a dial that has not been answered yet.
ServerNode* server_node_find_by_peer(ServerNodeDiscovery& discovery, const ENetPeer* peer) {
    if (!peer) return nullptr;
    for (ServerNode& node : discovery.nodes)
        if (node.peer == peer) return &node;
    return nullptr;
}

// The id decides before the endpoint: a known id returns its record with the stored endpoint
// unchanged, even if the caller names another. Null means the list is full and nothing was added.
ServerNode* server_node_get_or_add(ServerNodeDiscovery& discovery, std::string_view id, const Cluster_Endpoint& endpoint) {
    if (ServerNode* node = server_node_find_by_id(discovery, id)) return node;
    if (ServerNode* node = server_node_find_by_endpoint(discovery, endpoint)) {
        // A record made from a seed text gets its name here. A record that already had a different
        // id takes the new one, so the last id given for an endpoint counts.
        if (!id.empty()) node->id = std::string(id);
        return node;
    }
    // Bounds new records only; known nodes are still found when the list is full.
    if (discovery.nodes.size() >= NODE_LIST_CAPACITY) return nullptr;
    // The list is a deque that grows at its end, so pointers to older records, such as those in
    // peer->data and answered_by, stay valid.
    ServerNode& node = discovery.nodes.emplace_back();
    node.id = std::string(id);
    node.advertise = endpoint;
    return &node;
}

// True means connected already or an attempt under way from this call; false covers an endpoint
// that cannot be dialled, one whose interval is not over and a failed attempt. Callable as often
// as wanted, since the record paces itself.
bool server_node_connect_endpoint(ServerNodeDiscovery& discovery, const Cluster_Endpoint& endpoint, f64 now) {
    if (!discovery.host || endpoint.host.empty() || server_node_is_own_endpoint(discovery, endpoint)) return false;
    ServerNode* node = server_node_find_by_endpoint(discovery, endpoint);
    if (node && (node->connected || answered_elsewhere(*node))) return true;
    // Keeps one attempt per record and interval, whether the call comes from a seed, the reconnect
    // timer or a membership list.
    if (node && (node->resolving || now - node->last_connect_attempt < NODE_RECONNECT_INTERVAL)) return false;
    if (!node) {
        node = server_node_get_or_add(discovery, {}, endpoint);
        if (!node) {
            warn_list_full(discovery, now);
            return false;
        }
    }
    // Counted before anything can fail, so that a failed attempt waits its interval too.
    node->last_connect_attempt = now;
    // An attempt still pending when the next is due is given up, so dead endpoints cannot hold peer slots.
    if (node->peer && !node->connected) {
        // enet_peer_reset raises no DISCONNECT event, so what that event would have undone is
        // undone by hand: both pointers and the slot's state. The state goes first, while the
        // peer's address can still name the lines held back.
        ENetPeer* pending = node->peer;
        node->peer = nullptr;
        pending->data = nullptr;
        forget_peer_state(discovery, pending);
        enet_peer_reset(pending);
    }

    ENetAddress address = {};
    address.port = endpoint.port;
    // A host text with a zero byte in it names no host; cut at the zero it would name another.
    if (std::memchr(endpoint.host.data(), 0, endpoint.host.size()) != nullptr) {
        warn_unresolved(discovery, *node, now);
        return false;
    }
    // inet_pton writes network byte order, which is what ENet keeps in address.host, so the value
    // is copied as it is; the port stays in host order.
    in_addr numeric = {};
    if (inet_pton(AF_INET, endpoint.host.c_str(), &numeric) == 1) {
        address.host = numeric.s_addr;
        return dial(discovery, *node, address, now);
    }
    // A name: looked up off the main thread, dialled when the answer comes.
    if (!discovery.resolver) discovery.resolver = std::make_unique<Node_Resolver>(discovery.resolve);
    // If the request is not taken, resolving stays false and the attempt time set above delays the
    // next try.
    node->resolving = discovery.resolver->request(endpoint.host, endpoint.port);
    return node->resolving;
}

bool server_nodes_start(ServerNodeDiscovery& discovery, const Server_Config& config) {
    // A restart must close the old host first, because the assignment below would drop the only
    // pointer to it.
    if (discovery.host) server_nodes_shutdown(discovery);
    // Clock and resolve procedure are settings of the caller, not state of a run, so they survive
    // the reset.
    f64 (*clock)() = discovery.clock;
    Node_Resolve_Procedure resolve = discovery.resolve;
    discovery = ServerNodeDiscovery{};
    discovery.clock = clock;
    discovery.resolve = resolve;

    discovery.local = {config.node_id, config.node_advertise};
    discovery.seeds = config.node_seeds;
    // Without an advertised endpoint there is nothing others could dial. That counts as success:
    // host stays null and the update returns at once.
    discovery.enabled = !config.node_advertise.host.empty();
    if (!discovery.enabled) {
        log(LOG_NONE, LOG_TOPIC_NETWORK, "Node discovery: single-node server (no node advertise endpoint configured).");
        return true;
    }
    ENetAddress address = {};
    address.host = ENET_HOST_ANY;
    address.port = config.node_advertise.port;
    discovery.host = enet_host_create(&address, NODE_HOST_PEERS, NODE_HOST_CHANNELS, 0, 0);
    if (!discovery.host) {
        log(LOG_ERROR, LOG_TOPIC_NETWORK, "Node discovery: could not bind server-to-server host on port %.", config.node_advertise.port);
        const std::string reason = udp_bind_failure_reason(config.node_advertise.port);
        if (!reason.empty()) log(LOG_WARNING, LOG_TOPIC_NETWORK, "UDP port % could not be bound: %.", config.node_advertise.port, reason);
        return false;
    }
    // One state per peer slot, made before the first dial, which relies on finding its state.
    discovery.peer_states.assign(discovery.host->peerCount, {});
    log(LOG_NONE, LOG_TOPIC_NETWORK, "Node discovery: node id=% advertise=%:% seeds=%.", discovery.local.id, discovery.local.advertise.host,
        discovery.local.advertise.port, discovery.seeds);
    f64 now = now_of(discovery);
    for (const Cluster_Endpoint& seed : discovery.seeds) server_node_connect_endpoint(discovery, seed, now);
    return true;
}

// Events come first, so that what has already arrived counts before the timers judge who is stale,
// silent or due for a dial.
void server_nodes_update(ServerNodeDiscovery& discovery) {
    if (!discovery.host) return;
    ENetEvent event;
    while (enet_host_service(discovery.host, &event, 0) > 0) server_node_process_event(discovery, event);

    // Read after the events: handlers stamp last_seen with the clock too, and an earlier time here
    // could make those ages negative.
    f64 now = now_of(discovery);
    take_resolved_names(discovery, now);

    if (now - discovery.last_heartbeat_time >= NODE_HEARTBEAT_INTERVAL) {
        // Stale nodes get heartbeats as well; they are still connected, and the other end judges
        // this node by what it receives.
        for (ServerNode& node : discovery.nodes)
            if (node.connected) server_node_send_heartbeat(discovery, &node);
        discovery.last_heartbeat_time = now;
    }

    for (ServerNode& node : discovery.nodes) {
        // Staleness leaves the connection open. The next HELLO, membership list or heartbeat from
        // the node lifts it, so the warning is logged once per silence.
        if (!node.connected || node.stale || node.last_seen <= 0 || now - node.last_seen < NODE_STALE_AFTER) continue;
        node.stale = true;
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: node stale id=%.", id_or_unknown(&node));
    }

    if (now - discovery.last_reconnect_time >= NODE_RECONNECT_INTERVAL) {
        // Seeds are records too, so the loop below meets them again; an attempt just made has age
        // 0 there and is skipped.
        for (const Cluster_Endpoint& seed : discovery.seeds) server_node_connect_endpoint(discovery, seed, now);
        // By index: a connection attempt may add no record here, but the list is a deque all the same.
        for (std::size_t i = 0; i < discovery.nodes.size(); ++i) {
            ServerNode& node = discovery.nodes[i];
            if (!node.connected && !node.advertise.host.empty()) server_node_connect_endpoint(discovery, node.advertise, now);
        }
        discovery.last_reconnect_time = now;
    }

    drop_silent_peers(discovery, now);
    close_due_gates(discovery, now);
}

// Does nothing without a host. The node records remain for reading until the next start, but
// without any connection.
void server_nodes_shutdown(ServerNodeDiscovery& discovery) {
    if (!discovery.host) return;
    if (discovery.resolver) discovery.resolver->stop();
    discovery.resolver.reset();
    for (ServerNode& node : discovery.nodes) {
        // The peers are freed with the host, so no record may keep pointing at one.
        node.peer = nullptr;
        node.connected = false;
        node.resolving = false;
    }
    // Every peer of the host, bound to a node or not, goes now; nothing is told or logged any more.
    for (std::size_t slot = 0; slot < discovery.host->peerCount; ++slot) {
        ENetPeer* peer = &discovery.host->peers[slot];
        peer->data = nullptr;
        // Sends the notice at once and raises no event, which fits since the host is destroyed
        // right after and nobody would read one.
        if (peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_disconnect_now(peer, 0);
    }
    enet_host_destroy(discovery.host);
    discovery.host = nullptr;
    discovery.peer_states.clear();
    // Gates are emptied without a report, so the count of holding gates has to be zeroed with
    // them.
    discovery.gates_holding_back = 0;
    discovery.capacity_lines = {};
    for (ServerNode& node : discovery.nodes) node.endpoint_lines = {};
}

bool server_nodes_start(const Server_Config& config) {
    server_node_discovery.clock = clock_seconds;
    return server_nodes_start(server_node_discovery, config);
}
void server_nodes_update() { server_nodes_update(server_node_discovery); }
void server_nodes_shutdown() { server_nodes_shutdown(server_node_discovery); }

// Handles one event of the node host. ENet reports CONNECT at both ends, so each side sends its
// HELLO without waiting for the other's.
void server_node_process_event(ServerNodeDiscovery& discovery, ENetEvent& event) {
    ENetPeer* peer = event.peer;
    switch (event.type) {
    case ENET_EVENT_TYPE_CONNECT: {
        Node_Peer_State* state = peer_state(discovery, peer);
        // An incoming connection may reuse a slot, so old state goes. A dialled one was cleaned in
        // dial and must keep its dialled mark.
        if (state && !state->dialled) forget_peer_state(discovery, peer);
        if (state) state->connected_at = now_of(discovery);
        if (!peer->data) peer->data = server_node_find_by_peer(discovery, peer);
        server_node_send_hello(discovery, peer);
        break;
    }
    case ENET_EVENT_TYPE_RECEIVE: {
        Node_Peer_State* state = peer_state(discovery, peer);
        // Packets of a peer being dropped are taken off the host and destroyed unread.
        if (state && !state->dropping) {
            Packet reader;
            packet_reader_init(reader, event.packet->data, static_cast<s64>(event.packet->dataLength));
            u8 type = 0;
            ServerNode* node = static_cast<ServerNode*>(peer->data);
            if (!packet_read_checked(reader, type)) {
                if (server_node_peer_line_allowed(discovery, peer)) log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: dropping malformed packet.");
                // A packet without even a type byte counts towards the same limit as one whose
                // contents cannot be read.
                count_malformed(discovery, peer);
            } else {
                switch (static_cast<NODE_PACKET_TYPE>(type)) {
                case NODE_PACKET_TYPE::HELLO:
                    server_node_handle_hello(discovery, peer, reader);
                    break;
                case NODE_PACKET_TYPE::MEMBERSHIP:
                    server_node_handle_membership(discovery, peer, node, reader);
                    break;
                case NODE_PACKET_TYPE::HEARTBEAT:
                    server_node_handle_heartbeat(discovery, peer, node, reader);
                    break;
                case NODE_PACKET_TYPE::NODE_RPC:
                    server_node_handle_rpc(discovery, peer, node, reader);
                    break;
                // An unknown type is ignored and not counted as malformed, so a node that sends
                // additional types keeps its connection.
                default:
                    break;
                }
            }
        }
        // A RECEIVE event hands the packet to its receiver, so it is destroyed on every path, and
        // only after the handlers are done with the reader.
        enet_packet_destroy(event.packet);
        break;
    }
    case ENET_EVENT_TYPE_DISCONNECT: {
        // A dial that was never answered ends here as well, since ENet reports it as a disconnect.
        ServerNode* node = static_cast<ServerNode*>(peer->data);
        // Only the end of a node's current connection counts for the node: an attempt it gave up on or a
        // connection it moved away from says nothing about it.
        if (node && node->peer == peer) {
            make_unconnected(*node);
            log(LOG_NONE, LOG_TOPIC_NETWORK, "Node discovery: node disconnected id=%.", id_or_unknown(node));
        }
        peer->data = nullptr;
        forget_peer_state(discovery, peer);
        break;
    }
    case ENET_EVENT_TYPE_NONE:
        break;
    }
}

// Turns a connection into a known node. Refusals come before any record is made or changed; after
// them the peer is bound, replacing an older connection where needed.
void server_node_handle_hello(ServerNodeDiscovery& discovery, ENetPeer* peer, Packet& reader) {
    u16 version = 0;
    ServerNodeInfo info;
    // Both reads are judged together through reader.failed. A HELLO too short for this layout is
    // therefore malformed, whatever version it names.
    packet_read(reader, version);
    node_packet_read_info(reader, info);
    // Read without a node: a HELLO is what makes one.
    if (server_node_packet_failed(discovery, reader, peer, nullptr, NODE_PACKET_TYPE::HELLO)) return;
    f64 now = now_of(discovery);
    if (version != NODE_PROTOCOL_VERSION) {
        refuse_hello(discovery, peer, now, "Node discovery: rejecting node % with protocol version %.", info.id, version);
        return;
    }
    // Happens when this server reaches itself under another text, or when two servers are
    // configured with one id.
    if (info.id == discovery.local.id) {
        refuse_hello(discovery, peer, now, "Node discovery: rejecting duplicate/self node id %.", info.id);
        return;
    }
    // An id this node could not be configured with never names a node: refusing it keeps junk out of the
    // list and out of every other node's list.
    if (!is_valid_node_id(info.id)) {
        refuse_hello(discovery, peer, now, "Node discovery: rejecting node with invalid id '%'.", info.id);
        return;
    }
    ServerNode* node = server_node_get_or_add(discovery, info.id, info.advertise);
    if (!node) {
        warn_list_full(discovery, now);
        // peer->data is kept, as in refuse_hello, so the disconnect still frees a record dialled
        // on this peer.
        if (Node_Peer_State* state = peer_state(discovery, peer)) state->dropping = true;
        enet_peer_disconnect(peer, 0);
        return;
    }
    Node_Peer_State* state = peer_state(discovery, peer);

    // Set when this server dialled the peer. Say seed b:9000 is answered by n2, which advertises
    // c:9000: previous is the nameless b:9000 record, node is n2. The first becomes unconnected
    // and gets answered_by = n2, so it is not dialled again while n2 is connected.
    ServerNode* previous = static_cast<ServerNode*>(peer->data);
    if (previous && previous != node) {
        // The peer speaks for another node now: the one it was bound to loses it.
        if (previous->peer == peer) {
            bool was_connected = previous->connected;
            make_unconnected(*previous);
            if (was_connected) log(LOG_NONE, LOG_TOPIC_NETWORK, "Node discovery: node disconnected id=%.", id_or_unknown(previous));
        }
        // A record dialled by an endpoint text was answered by this node under another endpoint.
        if (previous->id.empty()) previous->answered_by = node;
    }

    if (node->connected && node->peer && node->peer != peer) {
        ENetPeer* current = node->peer;
        Node_Peer_State* current_state = peer_state(discovery, current);
        bool current_dialled = current_state && current_state->dialled;
        // Crossed means one connection was dialled from each end within the window. Two dialled
        // from the same end, or a late second one, are a reconnect and the newer wins.
        bool crossed = now - node->bound_at < NODE_CROSSED_DIAL_WINDOW && current_dialled != (state && state->dialled);
        // Both ends dialled at once: both keep the connection the lower id dialled. Otherwise the newer
        // connection is the one the node uses now.
        bool keep_current = crossed && current_dialled == (discovery.local.id < node->id);
        if (keep_current) {
            drop_peer(discovery, peer);
            return;
        }
        // Cleared together with the old peer's data, so the old connection's end is not taken for
        // the end of the new one.
        node->peer = nullptr;
        drop_peer(discovery, current);
    }

    // Taken before the fields change, so that a repeated HELLO or a switch of connections does not
    // log another join.
    bool was_live = server_node_live(*node);
    node->peer = peer;
    node->connected = true;
    node->stale = false;
    node->last_seen = now;
    node->bound_at = now;
    // The node now speaks for this record itself, so it belongs in membership lists again.
    node->answered_by = nullptr;
    peer->data = node;
    if (state) state->hello_bound = true;
    if (!was_live)
        log(LOG_NONE, LOG_TOPIC_NETWORK, "Node discovery: node joined id=% endpoint=%:%.", info.id, info.advertise.host, info.advertise.port);
    // Sent after the binding, so the list already contains the receiver, which skips its own id
    // when merging.
    server_node_send_membership(discovery, peer);
}

void server_node_handle_membership(ServerNodeDiscovery& discovery, ENetPeer* peer, ServerNode* node, Packet& reader) {
    std::vector<ServerNodeInfo> members;
    node_packet_read_members(reader, members);
    if (server_node_packet_failed(discovery, reader, peer, node, NODE_PACKET_TYPE::MEMBERSHIP)) return;
    Node_Peer_State* state = peer_state(discovery, peer);
    // A node sends its HELLO before anything else on the same channel; a list from a peer that never
    // said who it is could fill the node list with anything.
    if (state && !state->hello_bound) {
        if (server_node_peer_line_allowed(discovery, peer))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: ignoring membership from peer % that sent no hello.", peer_address_text(peer));
        return;
    }
    // A membership list is as good a sign of life as a heartbeat.
    if (node) {
        node->last_seen = now_of(discovery);
        node->stale = false;
    }
    server_node_merge_membership(discovery, members);
}

void server_node_handle_heartbeat(ServerNodeDiscovery& discovery, ENetPeer* peer, ServerNode* node, Packet& reader) {
    std::string id;
    packet_read(reader, id);
    if (server_node_packet_failed(discovery, reader, peer, node, NODE_PACKET_TYPE::HEARTBEAT)) return;
    // Before the HELLO there may be no record to refresh; the heartbeat is then ignored.
    if (!node) return;
    node->last_seen = now_of(discovery);
    node->stale = false;
    // A record known by its endpoint learns its id, unless the id is one no node may have or another
    // record holds it already.
    if (node->id.empty() && is_valid_node_id(id) && id != discovery.local.id && !server_node_find_by_id(discovery, id)) node->id = id;
}

void server_node_handle_rpc(ServerNodeDiscovery& discovery, ENetPeer* peer, ServerNode* node, Packet& reader) {
    // A stale node has to be heard from by HELLO, membership or heartbeat first; its RPC packets
    // alone do not make it current.
    if (!node || node->stale) {
        if (server_node_peer_line_allowed(discovery, peer))
            log(LOG_WARNING, LOG_TOPIC_NETWORK, "Node discovery: dropping node RPC from unknown/stale peer.");
        return;
    }
    dispatch_rpc_node(discovery, reader, peer, node);
}

void server_node_merge_membership(ServerNodeDiscovery& discovery, const std::vector<ServerNodeInfo>& members) {
    f64 now = now_of(discovery);
    bool left_out = false;
    for (const ServerNodeInfo& member : members) {
        // Entries without a name or an endpoint cannot be dialled or passed on, and the sender's
        // list normally includes this node itself.
        if (member.id.empty() || member.advertise.host.empty() || member.id == discovery.local.id) continue;
        if (!is_valid_node_id(member.id)) continue;
        ServerNode* node = server_node_get_or_add(discovery, member.id, member.advertise);
        if (!node) {
            left_out = true;
            continue;
        }
        // The endpoint from the list is dialled, not the stored one. If n2 is stored at b:9000 and
        // the list says c:9000, a nameless record for c:9000 is made and dialled, and n2's HELLO
        // ties the two together.
        if (!node->connected) server_node_connect_endpoint(discovery, member.advertise, now);
    }
    // One warning for the whole list, however many members found no place.
    if (left_out) warn_list_full(discovery, now);
}

std::vector<ServerNodeInfo> server_node_collect_membership(const ServerNodeDiscovery& discovery) {
    std::vector<ServerNodeInfo> members;
    if (!discovery.local.id.empty()) members.push_back(discovery.local);
    for (const ServerNode& node : discovery.nodes) {
        // Only named, current nodes are passed on. A record answered by another node is left out,
        // because that node stands in the list under its own endpoint.
        if (node.id.empty() || node.advertise.host.empty() || node.stale || node.answered_by) continue;
        members.push_back({node.id, node.advertise});
    }
    return members;
}

void server_node_send_hello(ServerNodeDiscovery& discovery, ENetPeer* peer) {
    if (!discovery.enabled || !peer) return;
    Packet packet = node_packet_hello(discovery.local);
    server_node_packet_send(peer, &packet);
}

void server_node_send_membership(ServerNodeDiscovery& discovery, ENetPeer* peer) {
    if (!discovery.enabled || !peer) return;
    Packet packet = node_packet_membership(server_node_collect_membership(discovery));
    server_node_packet_send(peer, &packet);
}

void server_node_send_heartbeat(ServerNodeDiscovery& discovery, ServerNode* node) {
    if (!node || !node->connected || !node->peer) return;
    Packet packet = node_packet_heartbeat(discovery.local.id);
    server_node_send_packet(node, &packet);
}

bool server_node_send_packet(ServerNode* node, const Packet* packet) {
    if (!node || !node->peer || !node->connected) return false;
    return server_node_packet_send(node->peer, packet);
}

// Reaches the nodes that are live at this moment; nothing is kept for the others.
void node_packet_broadcast(ServerNodeDiscovery& discovery, const Packet* packet) {
    for (ServerNode& node : discovery.nodes)
        if (server_node_live(node)) server_node_send_packet(&node, packet);
}

// Called by the handlers after their reads: true means the packet was counted as malformed,
// perhaps with the peer dropped, and the handler must return without using what it read.
bool server_node_packet_failed(ServerNodeDiscovery& discovery, const Packet& reader, ENetPeer* peer, const ServerNode* node,
                               NODE_PACKET_TYPE type) {
    if (!reader.failed) return false;
    if (server_node_peer_line_allowed(discovery, peer))
        log(LOG_WARNING, LOG_TOPIC_NETWORK, "Dropping malformed node packet type=% from node=%.", type, id_or_unknown(node));
    count_malformed(discovery, peer);
    return true;
}
