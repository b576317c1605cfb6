// One client's share of ENet, in one run:
//   - BM_UpdateBatchToPeerAtItsBound: a frame's 1,173-byte UPDATE ENTITY batch (18 of 180 wandering cows)
//     sent to a peer whose client reads nothing and whose share of ENet is full, so the batch is taken
//     apart and merged into what waits; beside BM_UpdateBatchToUnboundedPeer, the same batch handed to ENet
//     with enet_peer_send (the send path as it was), and BM_UpdateBatchToPeerWithRoom, the same batch
//     through the queue to a peer that reads (ENet takes it at once);
//   - BM_HostService/queued/bounded: one enet_host_service of the client host while `queued` such batches
//     were sent to a peer that reads nothing, through the queue (bounded 1: ENet holds at most the share)
//     or straight to ENet (0: ENet holds them all); queued 0 is the anchor.
//
//   build/bench/client_send_queue_bench
//
// The peers are real loopback clients of `Logged_In_Players`; a client that "reads nothing" is simply not
// serviced, so ENet never sees its acknowledgements and the peer's reliable window stays full.

#include "engine/wire/packet.h"
#include "engine/wire/replication_head.h"
#include "game/object/kind_codes.h"
#include "game/object/records/animals.h"
#include "targets/server/adapters/replication/client_host.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/client_send_queue.h"
#include "targets/server/adapters/replication/entity_replication.h"
#include "tests/support/logged_in_players.h"

#include <benchmark/benchmark.h>

#include <vector>

namespace {

constexpr int COWS = 180;
constexpr int COWS_PER_BATCH = 18;

// The batch of the i-th frame: the next 18 cows of the herd, each with a value of that frame.
std::vector<u8> update_batch(s64 frame) {
    Packet packet;
    packet_begin_replication(packet, REPLICATION_TYPE::UPDATE, OBJECT_TYPE::ENTITY);
    for (int i = 0; i < COWS_PER_BATCH; ++i) {
        Cow cow{};
        cow.entity.id = static_cast<entity_id>(1 + (frame * COWS_PER_BATCH + i) % COWS);
        cow.entity.health = static_cast<s32>(frame);
        write_entity_entry(packet, cow);
    }
    return {packet.data, packet.data + packet.count};
}

ENetPacket* enet_packet_of(const std::vector<u8>& bytes) {
    return enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
}

// Fills the peer's share of ENet with small events, so every later send waits.
void fill_share(ENetPeer* peer) {
    const u8 event[2] = {10, 1};
    for (s64 i = 0; i <= CLIENT_SEND_BOUND_PACKETS; ++i) client_send_queue_send(peer, 0, enet_packet_create(event, 2, ENET_PACKET_FLAG_RELIABLE));
}

// The frames' batches, made before the timing; the sends take them in turn.
std::vector<std::vector<u8>> batches() {
    std::vector<std::vector<u8>> made;
    for (s64 frame = 0; frame < COWS / COWS_PER_BATCH; ++frame) made.push_back(update_batch(frame));
    return made;
}

void BM_UpdateBatchToPeerAtItsBound(benchmark::State& state) {
    Logged_In_Players players(1);
    ENetPeer* peer = players.peers[0];
    fill_share(peer);
    const std::vector<std::vector<u8>> made = batches();
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(client_send_queue_send(peer, 0, enet_packet_of(made[next])));
        next = (next + 1) % made.size();
    }
    state.counters["waiting"] = static_cast<double>(client_send_queue_waiting_count(peer));
    state.SetItemsProcessed(state.iterations());
    reset_client_outbox();
}
BENCHMARK(BM_UpdateBatchToPeerAtItsBound);

// Every batch stays queued in ENet for the whole run, as it did for a client that reads nothing; the
// iterations are fixed so that the memory it piles up stays within reason.
void BM_UpdateBatchToUnboundedPeer(benchmark::State& state) {
    Logged_In_Players players(1);
    ENetPeer* peer = players.peers[0];
    const std::vector<std::vector<u8>> made = batches();
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(enet_peer_send(peer, 0, enet_packet_of(made[next])));
        next = (next + 1) % made.size();
    }
    state.SetItemsProcessed(state.iterations());
    reset_client_outbox();
}
BENCHMARK(BM_UpdateBatchToUnboundedPeer)->Iterations(100000);

void BM_UpdateBatchToPeerWithRoom(benchmark::State& state) {
    Logged_In_Players players(1);
    ENetPeer* peer = players.peers[0];
    const std::vector<std::vector<u8>> made = batches();
    std::size_t next = 0;
    int since_drain = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(client_send_queue_send(peer, 0, enet_packet_of(made[next])));
        next = (next + 1) % made.size();
        if (++since_drain == 64) {
            state.PauseTiming();
            players.drain();
            pump_client_send_queues();
            since_drain = 0;
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations());
    reset_client_outbox();
}
BENCHMARK(BM_UpdateBatchToPeerWithRoom);

void BM_HostService(benchmark::State& state) {
    const s64 queued = state.range(0);
    const bool bounded = state.range(1) != 0;
    Logged_In_Players players(1);
    ENetPeer* peer = players.peers[0];
    const std::vector<std::vector<u8>> made = batches();
    for (s64 i = 0; i < queued; ++i) {
        ENetPacket* packet = enet_packet_of(made[static_cast<std::size_t>(i) % made.size()]);
        if (bounded) {
            client_send_queue_send(peer, 0, packet);
        } else {
            enet_peer_send(peer, 0, packet);
        }
    }
    // The window's worth leaves; the client never acknowledges it.
    enet_host_flush(client_host);
    ENetEvent event;
    for (auto _ : state) benchmark::DoNotOptimize(enet_host_service(client_host, &event, 0));
    state.counters["commands_in_enet"] =
        static_cast<double>(enet_list_size(&peer->outgoingCommands) + enet_list_size(&peer->sentReliableCommands));
    reset_client_outbox();
}
BENCHMARK(BM_HostService)->Args({0, 0})->Args({1000, 0})->Args({10000, 0})->Args({1000, 1})->Args({10000, 1});

}  // namespace
