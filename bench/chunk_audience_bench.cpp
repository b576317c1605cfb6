// The cost of finding a chunk's audience for one send, against how many chunks the subscribers watch: a
// chunk with 32 subscribers, each holding 1 or 256 subscriptions (the others to chunks of their own). The
// players are not in the players table, so every subscriber is looked at and none is sent to: what is
// measured is the walk over the audience, not ENet.

#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/runtime_state.h"

#include <benchmark/benchmark.h>

namespace {

constexpr int SUBSCRIBERS = 32;

void BM_SendToAChunkWith32Subscribers(benchmark::State& state) {
    const s64 per_player = state.range(0);
    server_runtime_state.chunk_subscriptions.clear();
    for (int player = 1; player <= SUBSCRIBERS; ++player) {
        add_chunk_subscription(static_cast<player_id>(player), chunk_key(0, 0));
        for (s64 other = 1; other < per_player; ++other) add_chunk_subscription(static_cast<player_id>(player), chunk_key(player, other));
    }
    const u8 bytes[] = {10, 0, 0, 0};
    Packet packet;
    pw_bytes(packet, bytes, sizeof bytes);
    for (auto _ : state) benchmark::DoNotOptimize(packet_send_to_chunk_subscribers(&packet, chunk_key(0, 0)));
    state.counters["subscriptions"] = static_cast<double>(server_runtime_state.chunk_subscriptions.size());
    server_runtime_state.chunk_subscriptions.clear();
}
BENCHMARK(BM_SendToAChunkWith32Subscribers)->Arg(1)->Arg(256);

}  // namespace
