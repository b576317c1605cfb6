/*
 * Feeds the same bytes to the node packet handler twice, on peer slot 0 and then on slot 1,
 * against a discovery that is created once and lives as long as the process. Before each packet
 * the node list and peer slots are rebuilt by hand, then snapshots of records and bindings are
 * taken so that the outcome can be compared with them. The clock is a variable moved forward by
 * hand, so the time the discovery reads depends on the number of packets handled and not on real
 * time.
 */
#include "fuzz/entries/node_packet_entry.h"

#include "definitions/context.h"
#include "targets/server/adapters/network/node_discovery.h"

#include <enet/enet.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

f64 fuzz_now = 1.0;
f64 fuzz_clock() { return fuzz_now; }
bool no_names(const std::string&, u32&) { return false; }
void drop_line(Context&, std::string_view, void*, const Log_Info&) {}

[[noreturn]] void give_up(const char* why) {
    std::fprintf(stderr, "fuzz_node_packet: %s\n", why);
    std::abort();
}

ServerNodeDiscovery& fuzz_discovery() {
    static ServerNodeDiscovery* made = [] {
        if (enet_initialize() != 0) give_up("enet_initialize failed");
        auto* discovery = new ServerNodeDiscovery();
        // Both hooks are replaced before the discovery starts, so it reads the hand-driven clock
        // and every name lookup fails at once.
        discovery->clock = fuzz_clock;
        discovery->resolve = no_names;
        Server_Config config;
        config.node_id = "local";
        config.node_advertise = {"127.0.0.1", 0};  // any free port: nothing connects to it
        if (!server_nodes_start(*discovery, config)) give_up("no node host");
        return discovery;
    }();
    return *made;
}

// The state every packet meets: one node "bound" on peer 0 (bound by its HELLO), peer 1 connected and
// silent, no other record, no peer slot in use beyond these two.
void put_back(ServerNodeDiscovery& discovery) {
    discovery.resolver.reset();
    discovery.nodes.clear();
    ServerNode& bound = discovery.nodes.emplace_back();
    bound.id = "bound";
    bound.advertise = {"10.0.0.2", 4000};
    bound.connected = true;
    bound.stale = false;
    bound.last_seen = fuzz_now;
    ENetHost* host = discovery.host;
    for (std::size_t slot = 0; slot < host->peerCount; ++slot) {
        ENetPeer* peer = &host->peers[slot];
        // The records these pointers may refer to were just cleared, so every slot drops its
        // pointer before slot 0 is bound again.
        peer->data = nullptr;
        if (slot >= 2 && peer->state != ENET_PEER_STATE_DISCONNECTED) enet_peer_reset(peer);
        discovery.peer_states[slot] = {};
    }
    for (ENetPeer* peer : {&host->peers[0], &host->peers[1]}) {
        // Replies queued for earlier packets are never sent, so they are freed here or they would
        // pile up on these two peers.
        enet_peer_reset_queues(peer);
        peer->state = ENET_PEER_STATE_CONNECTED;
        peer->address.host = 0x0100007F;
        peer->address.port = static_cast<u16>(5000 + (peer - host->peers));
    }
    bound.peer = &host->peers[0];
    host->peers[0].data = &bound;
    discovery.peer_states[0].hello_bound = true;
    discovery.gates_holding_back = 0;
    discovery.capacity_lines = {};
}

// Values copied out of a node, so that a snapshot stays as it was when the node changes. The peer
// and answered_by members compare by address, not by what they point to.
struct Record_View {
    std::string id;
    Cluster_Endpoint advertise;
    const ENetPeer* peer;
    bool connected;
    bool stale;
    f64 last_seen;
    const ServerNode* answered_by;
    bool operator==(const Record_View&) const = default;
};

std::vector<Record_View> records(const ServerNodeDiscovery& discovery) {
    std::vector<Record_View> views;
    for (const ServerNode& node : discovery.nodes)
        views.push_back({node.id, node.advertise, node.peer, node.connected, node.stale, node.last_seen, node.answered_by});
    return views;
}

std::vector<const void*> bindings(const ServerNodeDiscovery& discovery) {
    std::vector<const void*> data;
    for (std::size_t slot = 0; slot < discovery.host->peerCount; ++slot) data.push_back(discovery.host->peers[slot].data);
    return data;
}

bool one_packet(ServerNodeDiscovery& discovery, std::size_t slot, const std::uint8_t* data, std::size_t size) {
    put_back(discovery);
    // Runs after last_seen was set, so the bound node was last seen 1.0 before the packet: 1.0
    // against 2.0 for the first one. A handler that refreshes last_seen therefore shows up as a
    // changed record.
    fuzz_now += 1.0;
    std::vector<Record_View> before = records(discovery);
    std::vector<const void*> bound_before = bindings(discovery);
    ENetEvent event = {};
    event.type = ENET_EVENT_TYPE_RECEIVE;
    event.peer = &discovery.host->peers[slot];
    event.packet = enet_packet_create(size ? data : nullptr, size, ENET_PACKET_FLAG_RELIABLE);
    server_node_process_event(discovery, event);
    bool ok = true;
    // put_back cleared this slot's state, so a count above zero comes from this packet alone.
    if (discovery.peer_states[slot].malformed > 0 && (records(discovery) != before || bindings(discovery) != bound_before)) {
        std::fprintf(stderr, "fuzz_node_packet: a malformed packet changed the node records or their peers\n");
        ok = false;
    }
    if (discovery.nodes.size() > NODE_LIST_CAPACITY) {
        std::fprintf(stderr, "fuzz_node_packet: %zu node records\n", discovery.nodes.size());
        ok = false;
    }
    if (context().network_node != nullptr) {
        std::fprintf(stderr, "fuzz_node_packet: network_node left set\n");
        ok = false;
    }
    context().temporary_storage.reset();
    return ok;
}

}  // namespace

bool fuzz_node_packet(const std::uint8_t* data, std::size_t size) {
    Context& ctx = context();
    Logger_Proc logger = ctx.logger;
    ctx.logger = drop_line;
    ServerNodeDiscovery& discovery = fuzz_discovery();
    bool ok = one_packet(discovery, 0, data, size) && one_packet(discovery, 1, data, size);
    ctx.logger = logger;
    return ok;
}
