// The server's sends to clients and its packet queue, each beside the bare operation it is built on:
//   packet_broadcast of 1,200 bytes to 32 logged-in players against 32 server_send_packet calls (and the
//   same pair done with ENet alone); a Wall UPSERT to a chunk without subscribers against encoding the
//   Wall alone; queueing and dispatching a packet of a type without handler against a bare copy and switch.

#include "definitions/context.h"
#include "engine/wire/wire_rule.h"
#include "game/object/records/block_kinds.h"
#include "game/chunk/tilemap.h"
#include "targets/server/adapters/replication/block_replication.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/runtime_state.h"
#include "tests/support/logged_in_players.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <vector>

namespace {

// Times the server's send and receive paths in pairs, so that the difference within a pair is the
// cost of the server's own layer. The four send cases differ only in the callable they hand to
// `run_sends`, which owns the players, the payload and the draining. The two Wall cases share a
// `Wall_World`, and the last two cases push the same constant input through the server's queue and
// through a local one. All of them use the context's temporary storage and reset it at intervals,
// so a long run does not pile up memory there.
constexpr int PLAYERS = 32;
// Bounds what can pile up between drains: 16 sends of 1,200 bytes are 19,200 payload bytes per
// player, or 512 sends over the 32 players.
constexpr int SENDS_BETWEEN_DRAINS = 16;

// `send` gets the players and a freshly written packet in every iteration. Writing that packet is
// timed too, but it costs the same in all four cases, so their differences come from `send` alone.
template <class Send>
void run_sends(benchmark::State& state, Send&& send) {
    Logged_In_Players players(PLAYERS);
    std::vector<u8> bytes(1200, 0x5A);
    bytes[0] = 10;
    int since_drain = 0;
    for (auto _ : state) {
        Packet packet;
        pw_bytes(packet, bytes.data(), static_cast<s64>(bytes.size()));
        send(players, packet);
        if (++since_drain == SENDS_BETWEEN_DRAINS) {
            // Draining is the clients' side of the traffic, so it is kept out of the measured
            // time.
            state.PauseTiming();
            players.drain();
            context().temporary_storage.reset();
            since_drain = 0;
            state.ResumeTiming();
        }
    }
    // The iteration count need not be a multiple of 16: after 100 iterations the last 4 sends are
    // still undrained here.
    players.drain();
    context().temporary_storage.reset();
}

void BM_BroadcastTo32Players(benchmark::State& state) {
    run_sends(state, [](Logged_In_Players&, const Packet& packet) { packet_broadcast(&packet); });
}
BENCHMARK(BM_BroadcastTo32Players);

void BM_SendPacketTo32Players(benchmark::State& state) {
    run_sends(state, [](Logged_In_Players& players, const Packet& packet) {
        for (ENetPeer* peer : players.peers) benchmark::DoNotOptimize(server_send_packet(peer, &packet, 0));
    });
}
BENCHMARK(BM_SendPacketTo32Players);

void BM_BareEnetSharedPacketTo32Peers(benchmark::State& state) {
    run_sends(state, [](Logged_In_Players& players, const Packet& packet) {
        // ENet copies the 1,200 bytes once here, and each send only adds a reference to the shared
        // packet.
        ENetPacket* shared = enet_packet_create(packet.data, static_cast<std::size_t>(packet.count), ENET_PACKET_FLAG_RELIABLE);
        for (ENetPeer* peer : players.peers) enet_peer_send(peer, 0, shared);
    });
}
BENCHMARK(BM_BareEnetSharedPacketTo32Peers);

void BM_BareEnetPacketPerPeerTo32Peers(benchmark::State& state) {
    run_sends(state, [](Logged_In_Players& players, const Packet& packet) {
        for (ENetPeer* peer : players.peers) {
            // One packet per peer means 32 allocations and 32 copies, 38,400 bytes per iteration.
            enet_peer_send(peer, 0, enet_packet_create(packet.data, static_cast<std::size_t>(packet.count), ENET_PACKET_FLAG_RELIABLE));
        }
    });
}
BENCHMARK(BM_BareEnetPacketPerPeerTo32Peers);

// A loaded grass chunk holding one Wall; the subscriptions name 32 players of other chunks.
struct Wall_World {
    Test_World world;
    Wall wall{};
    Wall_World() {
        world.start();
        Chunk* chunk = init_chunk(chunk_key(0, 0));
        chunk->tiles.fill(TILE_TYPE::GRASS);
        wall.block.id = 77;
        wall.block.owner_id = 1;
        wall.block.pos = world_tile(3, 4);
        // Player 1 gets chunk (1, 0) and player 32 chunk (32, 0), so chunk (0, 0) has no
        // subscriber although the subscription table is not empty.
        for (int i = 0; i < PLAYERS; ++i) add_chunk_subscription(static_cast<player_id>(i + 1), chunk_key(1 + i, 0));
    }
    ~Wall_World() {
        // The subscriptions live in the global server state and would otherwise carry over into
        // the next case.
        server_runtime_state.chunk_subscriptions.clear();
        world.stop();
        context().temporary_storage.reset();
    }
};

void BM_WallUpsertWithoutSubscribers(benchmark::State& state) {
    Wall_World world;
    int since_reset = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(send_replication_init_block(world.wall));
        if (++since_reset == 1024) {
            // This reset is timed, but only one iteration in 1,024 pays for it, and
            // `BM_EncodeWallAlone` resets at the same interval.
            context().temporary_storage.reset();
            since_reset = 0;
        }
    }
}
BENCHMARK(BM_WallUpsertWithoutSubscribers);

void BM_EncodeWallAlone(benchmark::State& state) {
    Wall_World world;
    int since_reset = 0;
    for (auto _ : state) {
        Packet packet;
        packet_write(packet, world.wall);
        benchmark::DoNotOptimize(packet.data);
        if (++since_reset == 1024) {
            context().temporary_storage.reset();
            since_reset = 0;
        }
    }
}
BENCHMARK(BM_EncodeWallAlone);

const u8 INPUT_PACKET[] = {5, 1, 2, 3, 4, 5, 6, 7};

void BM_QueueAndDispatchWithoutHandler(benchmark::State& state) {
    ENetPeer peer = {};
    int since_reset = 0;
    for (auto _ : state) {
        queue_server_packet(&peer, INPUT_PACKET, sizeof INPUT_PACKET);
        // Dispatching in every iteration keeps the queue from growing across iterations.
        process_server_commands();
        if (++since_reset == 1024) {
            context().temporary_storage.reset();
            since_reset = 0;
        }
    }
    context().temporary_storage.reset();
}
BENCHMARK(BM_QueueAndDispatchWithoutHandler);

// What the queue and the dispatch cannot go below: copy the bytes, remember them, switch on the first byte.
void BM_BareCopyAndSwitch(benchmark::State& state) {
    std::vector<Queued_Server_Packet> queue;
    int since_reset = 0;
    for (auto _ : state) {
        u8* copy = context().temporary_storage.allocate_array<u8>(sizeof INPUT_PACKET);
        std::memcpy(copy, INPUT_PACKET, sizeof INPUT_PACKET);
        queue.push_back({nullptr, copy, sizeof INPUT_PACKET});
        for (const Queued_Server_Packet& queued : queue) {
            // The input's first byte is 5, so the switch takes the default branch.
            switch (queued.data[0]) {
            case 2:
            case 7:
            case 9:
                benchmark::DoNotOptimize(queued.count);
                break;
            default:
                break;
            }
        }
        // Swapping with an empty vector also gives up the capacity, which `clear` would keep, so
        // every iteration pays for the allocation in `push_back`.
        std::vector<Queued_Server_Packet>().swap(queue);
        if (++since_reset == 1024) {
            context().temporary_storage.reset();
            since_reset = 0;
        }
    }
    context().temporary_storage.reset();
}
BENCHMARK(BM_BareCopyAndSwitch);

}  // namespace
