// Node discovery's share of a frame, each beside the bare operation it is built on:
//   server_nodes_update of a node with 16 live nodes and no traffic against one enet_host_service call
//   (timeout 0) of an idle host; 1 000 malformed node packets through the router in one frame, with the
//   summary lines of the held-back warnings, per packet.

#include "definitions/context.h"
#include "targets/server/adapters/network/node_discovery.h"
#include "tests/support/udp_port.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace {

f64 bench_now = 0.5;
f64 bench_clock() { return bench_now; }
void drop_line(Context&, std::string_view, void*, const Log_Info&) {}

struct Quiet_Log {
    Logger_Proc previous;
    Quiet_Log() : previous(context().logger) { context().logger = drop_line; }
    ~Quiet_Log() { context().logger = previous; }
};

std::unique_ptr<ServerNodeDiscovery> started_node(const std::string& id, std::vector<Cluster_Endpoint> seeds, u16& port) {
    Bound_Udp_Port free_port;
    port = free_port.port();
    free_port.release();
    auto discovery = std::make_unique<ServerNodeDiscovery>();
    discovery->clock = bench_clock;
    Server_Config config;
    config.node_id = id;
    config.node_advertise = {"127.0.0.1", port};
    config.node_seeds = std::move(seeds);
    if (!server_nodes_start(*discovery, config)) return nullptr;
    return discovery;
}

void BM_IdleHostServiceCall(benchmark::State& state) {
    enet_initialize();
    ENetAddress any = {};
    any.host = ENET_HOST_ANY;
    ENetHost* host = enet_host_create(&any, NODE_HOST_PEERS, NODE_HOST_CHANNELS, 0, 0);
    ENetEvent event;
    for (auto _ : state) benchmark::DoNotOptimize(enet_host_service(host, &event, 0));
    enet_host_destroy(host);
}
BENCHMARK(BM_IdleHostServiceCall);

void BM_NodesUpdateWith16LiveNodes(benchmark::State& state) {
    enet_initialize();
    Quiet_Log quiet;
    bench_now = 0.5;
    u16 center_port = 0;
    std::unique_ptr<ServerNodeDiscovery> center = started_node("center", {}, center_port);
    std::vector<std::unique_ptr<ServerNodeDiscovery>> others;
    for (int i = 0; i < 16; ++i) {
        u16 port = 0;
        others.push_back(started_node("n" + std::to_string(i), {{"127.0.0.1", center_port}}, port));
    }
    auto all_live = [&] {
        std::size_t live = 0;
        for (const ServerNode& node : center->nodes) live += server_node_live(node);
        return live == 16;
    };
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!all_live() && std::chrono::steady_clock::now() < deadline) {
        server_nodes_update(*center);
        for (auto& other : others) server_nodes_update(*other);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (!all_live()) {
        state.SkipWithError("the 16 nodes did not join");
        return;
    }
    for (auto _ : state) server_nodes_update(*center);
    for (auto& other : others) server_nodes_shutdown(*other);
    server_nodes_shutdown(*center);
    context().temporary_storage.reset();
}
BENCHMARK(BM_NodesUpdateWith16LiveNodes);

// Malformed packets of three kinds from 62 peer slots marked connected (nothing goes on the network: the
// host is not serviced while they are handled), then the frame's update that writes the summary lines.
void BM_ThousandMalformedNodePacketsInOneFrame(benchmark::State& state) {
    enet_initialize();
    Quiet_Log quiet;
    bench_now = 0.5;
    u16 port = 0;
    std::unique_ptr<ServerNodeDiscovery> node = started_node("center", {}, port);
    const std::vector<std::vector<u8>> shapes = {
        {},
        {1, 1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 'a'},           // HELLO cut short in its id
        {2, 0x01, 0x10, 0, 0, 0, 0, 0, 0},                // MEMBERSHIP of 4097
    };
    constexpr int PACKETS = 1000;
    constexpr std::size_t PEERS = 62;
    std::vector<ENetEvent> events(PACKETS);
    for (auto _ : state) {
        state.PauseTiming();
        for (std::size_t slot = 0; slot < PEERS; ++slot) {
            ENetPeer* peer = &node->host->peers[slot];
            peer->state = ENET_PEER_STATE_CONNECTED;
            peer->address.host = 0x0100007F;
            peer->address.port = static_cast<u16>(10000 + slot);
            node->peer_states[slot] = {};
        }
        node->gates_holding_back = 0;
        for (int i = 0; i < PACKETS; ++i) {
            const std::vector<u8>& bytes = shapes[static_cast<std::size_t>(i) % shapes.size()];
            events[static_cast<std::size_t>(i)] = {};
            events[static_cast<std::size_t>(i)].type = ENET_EVENT_TYPE_RECEIVE;
            events[static_cast<std::size_t>(i)].peer = &node->host->peers[static_cast<std::size_t>(i) % PEERS];
            events[static_cast<std::size_t>(i)].packet =
                enet_packet_create(bytes.empty() ? nullptr : bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
        }
        bench_now += 2.0;
        state.ResumeTiming();
        for (ENetEvent& event : events) server_node_process_event(*node, event);
        // The slots go back to unused before the host is serviced: no datagram goes to the made-up peers.
        state.PauseTiming();
        for (std::size_t slot = 0; slot < PEERS; ++slot) {
            ENetPeer* peer = &node->host->peers[slot];
            enet_peer_reset_queues(peer);
            peer->state = ENET_PEER_STATE_DISCONNECTED;
        }
        state.ResumeTiming();
        // The next frame's update sums up what the gates held back.
        bench_now += 1.0;
        server_nodes_update(*node);
        state.PauseTiming();
        context().temporary_storage.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * PACKETS);
    server_nodes_shutdown(*node);
}
BENCHMARK(BM_ThousandMalformedNodePacketsInOneFrame);

}  // namespace
