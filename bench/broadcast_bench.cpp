// A broadcast's cost in a world of 3 accounts and in one of 20 003, with the same two players logged in and
// connected: the accounts that are not logged in are to cost a broadcast nothing (target: the two within a
// few per cent). The clients take what was sent every 256 broadcasts, outside the measured time, so that
// the queues stay short.

#include "engine/wire/wire_rule.h"
#include "game/player/authoritative_players.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>
#include <vector>

namespace {

void BM_BroadcastAmongAccounts(benchmark::State& state) {
    const s64 accounts = state.range(0);
    Loopback_Server server;
    std::vector<std::unique_ptr<Test_Client>> clients;
    for (player_id id = 1; id <= 2; ++id) {
        clients.push_back(std::make_unique<Test_Client>());
        ENetPeer* peer = server.connect(*clients.back());
        if (!peer) std::abort();
        server.log_in(id, peer);
    }
    for (s64 n = 3; n <= accounts; ++n) server.add_player(static_cast<player_id>(n), false);
    Packet packet;
    const u8 body[] = {10, 5, 0, 42};
    pw_bytes(packet, body, sizeof body);
    s64 sent = 0;
    for (auto _ : state) {
        packet_broadcast(&packet);
        if (++sent % 256 != 0) continue;
        state.PauseTiming();
        for (auto& client : clients) {
            const std::size_t before = client->packets().size();
            if (!client->wait_for_packets(before + 1, server.receive())) std::abort();
            client->clear_packets();
        }
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_BroadcastAmongAccounts)->Arg(3)->Arg(20003)->ArgName("accounts");

}  // namespace
