// What a full login's snapshot of the world costs the frame that sends it: every player and every stockpile
// of a world's history (20 419 players, 32 768 stockpiles) built and handed to a newcomer's connection, and
// the same for a world of 419 players and none, each login on a fresh connection.
//   items_per_second  the messages built and handed over a second

#include "game/player/authoritative_players.h"
#include "game/stockpile/stockpile_table.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/replication/initial_state.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <memory>

namespace {

void BM_FullLoginSnapshot(benchmark::State& state) {
    const s64 players = state.range(0);
    const s64 stockpiles = state.range(1);
    Loopback_Server server;
    for (s64 n = 1; n <= players; ++n) server.add_player(static_cast<player_id>(n), false);
    for (s64 n = 1; n <= stockpiles; ++n) {
        Stockpile stockpile;
        stockpile.id = static_cast<stockpile_id>(n);
        stockpile.owner_id = static_cast<player_id>(1 + n % 384);
        stockpile.start = world_tile{n % 1000, n / 1000};
        stockpile.end = world_tile{n % 1000 + 1, n / 1000 + 3};
        stockpile.capacity = 3;
        authoritative_stockpiles.emplace(stockpile.id, stockpile);
    }
    for (auto _ : state) {
        state.PauseTiming();
        Test_Client client;
        ENetPeer* peer = server.connect(client);
        if (!peer) std::abort();
        state.ResumeTiming();
        send_init_players(peer);
        send_init_stockpiles(peer);
        state.PauseTiming();
        close_client_connection(peer);
        state.ResumeTiming();
    }
    reset_authoritative_stockpiles();
    state.SetItemsProcessed(state.iterations() * (players + stockpiles));
}
BENCHMARK(BM_FullLoginSnapshot)->Args({419, 0})->Args({20419, 32768})->ArgNames({"players", "stockpiles"})->Unit(benchmark::kMillisecond);

}  // namespace
