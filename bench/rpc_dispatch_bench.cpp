// A client's SPAWN_ENTITY request through the RPC dispatcher (id, caller check, caller installed, argument
// reads, handler) against `submit_spawn_entity` alone, which the handler calls: the dispatcher's own work
// should stay within the cost of the command it queues. Compare the two times per item in one run.

#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/authoritative_submit.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/replication/player_sessions.h"
#include "targets/server/adapters/network/rpc_dispatch.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

namespace {

// A frame's worth of requests; the queue is emptied after each batch in both benchmarks alike.
constexpr int REQUESTS = 256;

// Player 7, logged in and bound to a peer of its own; the peer is never sent to (the request is complete).
struct Logged_In_Caller {
    ENetPeer peer = {};
    Peer_Login_Record record{7};

    Logged_In_Caller() {
        Player player;
        init_player_defaults(&player);
        player.id = 7;
        player.logged_in = true;
        authoritative_players[7] = player;
        peer.data = &record;
        bind_server_player_session(7, &peer);
    }
    ~Logged_In_Caller() {
        reset_server_player_sessions();
        deinit_authoritative_players();
    }
};

// RPC, SPAWN_ENTITY (30), creature kind PIG, tile (12, -40).
std::vector<u8> spawn_entity_request() {
    std::vector<u8> bytes = {9, 30, 0, 3};
    s64 tile[2] = {12, -40};
    bytes.resize(bytes.size() + sizeof tile);
    std::memcpy(bytes.data() + 4, tile, sizeof tile);
    return bytes;
}

void BM_SubmitSpawnEntity(benchmark::State& state) {
    reset_authoritative_host();
    for (auto _ : state) {
        for (int i = 0; i < REQUESTS; ++i) submit_spawn_entity(7, ENTITY_TYPE::PIG, world_tile(12, -40));
        benchmark::DoNotOptimize(authoritative_host.pending_commands.size());
        authoritative_host.pending_commands.clear();
    }
    state.SetItemsProcessed(state.iterations() * REQUESTS);
}
BENCHMARK(BM_SubmitSpawnEntity);

void BM_DispatchSpawnEntityRequest(benchmark::State& state) {
    Logged_In_Caller caller;
    const std::vector<u8> request = spawn_entity_request();
    reset_authoritative_host();
    for (auto _ : state) {
        for (int i = 0; i < REQUESTS; ++i) {
            Packet reader;
            packet_reader_init(reader, request.data(), static_cast<s64>(request.size()));
            u8 type = 0;
            packet_read_checked(reader, type);
            dispatch_rpc_client(reader, &caller.peer);
        }
        if (authoritative_host.pending_commands.size() != REQUESTS) state.SkipWithError("a request was not queued");
        authoritative_host.pending_commands.clear();
    }
    state.SetItemsProcessed(state.iterations() * REQUESTS);
}
BENCHMARK(BM_DispatchSpawnEntityRequest);

}  // namespace
