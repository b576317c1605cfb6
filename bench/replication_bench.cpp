// Replication's two bulk paths, each beside what bounds it:
//   the UPDATE ENTITY batches of one publish, 32 logged-in subscribers on real ENet peers each watching 25
//   chunks (4 subscribers a chunk), for 1,000 and 10,000 changed creatures: the time per creature (target:
//   at most 2 us, and the 10,000 figure within 1.5x of the 1,000 one);
//   one snapshot of a chunk of 300 blocks to a real peer against the bare encoding of its 300 block entries
//   (target: at most 3x), and beside both ENet's own part: the five encoded batches handed to the same peer
//   and flushed (BM_EnetSendThe300BlockBatches), the floor that no snapshot can go below.

#include "definitions/context.h"
#include "engine/wire/replication_head.h"
#include "engine/wire/wire_rule.h"
#include "game/object/records/block_kinds.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/tilemap.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/replication/entity_update_batching.h"
#include "targets/server/runtime_state.h"
#include "tests/support/logged_in_players.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>
#include <enet/enet.h>

#include <vector>

namespace {

constexpr int PLAYERS = 32;
constexpr int CHUNKS = 200;
constexpr int SUBSCRIBERS_PER_CHUNK = 4;
constexpr f32 CHUNK_WORLD_SIZE = 32.0f * 32.0f;

chunk_key watched_chunk(int c) { return chunk_key(c % 20, c / 20); }

// Chunk c is watched by players 4c+1 .. 4c+4 (mod 32): 25 chunks each, 4 subscribers a chunk.
void subscribe_players() {
    for (int c = 0; c < CHUNKS; ++c) {
        for (int k = 0; k < SUBSCRIBERS_PER_CHUNK; ++k) {
            add_chunk_subscription(static_cast<player_id>((c * SUBSCRIBERS_PER_CHUNK + k) % PLAYERS + 1), watched_chunk(c));
        }
    }
}

// Cows spread round-robin over the watched chunks.
std::vector<Cow> cows(s64 count) {
    std::vector<Cow> out(static_cast<std::size_t>(count));
    for (s64 i = 0; i < count; ++i) {
        Cow& cow = out[static_cast<std::size_t>(i)];
        chunk_key key = watched_chunk(static_cast<int>(i % CHUNKS));
        cow.entity.id = static_cast<entity_id>(i + 1);
        cow.entity.lifecycle_state = ENTITY_STATE::NONE;
        cow.entity.p = {static_cast<f32>(key.x) * CHUNK_WORLD_SIZE + 100.0f + static_cast<f32>(i % 7),
                        static_cast<f32>(key.y) * CHUNK_WORLD_SIZE + 200.0f};
    }
    return out;
}

void BM_EntityUpdatePublishPerCreature(benchmark::State& state) {
    Logged_In_Players players(PLAYERS);
    subscribe_players();
    std::vector<Cow> creatures = cows(state.range(0));
    for (auto _ : state) {
        Entity_Update_Publish publish;
        for (const Cow& cow : creatures) queue_entity_update(publish, cow);
        finish_entity_update_publish(publish);
        state.PauseTiming();
        if (publish.stats.records != static_cast<s64>(creatures.size()) * SUBSCRIBERS_PER_CHUNK) state.SkipWithError("lost records");
        players.drain();
        context().temporary_storage.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * state.range(0));
    server_runtime_state.chunk_subscriptions.clear();
}
BENCHMARK(BM_EntityUpdatePublishPerCreature)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

// A grass chunk in a group holding 300 blocks of several kinds, and one logged-in player.
struct Block_Chunk {
    Test_World world;
    Chunk* chunk = nullptr;
    Block_Chunk() {
        world.start();
        chunk = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
        for (s64 i = 0; i < 300; ++i) {
            world_tile pos(i % 32, i / 32);
            block_id id = static_cast<block_id>(i + 1);
            switch (i % 3) {
            case 0: insert_block_into_world_storage(chunk, make<Wall>(id, pos)); break;
            case 1: insert_block_into_world_storage(chunk, make<Tree>(id, pos)); break;
            default: insert_block_into_world_storage(chunk, make<Bed>(id, pos)); break;
            }
        }
    }
    ~Block_Chunk() {
        world.stop();
        context().temporary_storage.reset();
    }
    template <class Kind>
    static Kind make(block_id id, world_tile pos) {
        Kind block{};
        block.block.id = id;
        block.block.owner_id = 1;
        block.block.pos = pos;
        block.block.health = 100;
        return block;
    }
};

void BM_SnapshotOf300Blocks(benchmark::State& state) {
    Block_Chunk blocks;
    Logged_In_Players players(1);
    for (auto _ : state) {
        Chunk_Snapshot_Counts counts = send_chunk_snapshot(blocks.chunk, players.peers[0]);
        benchmark::DoNotOptimize(counts);
        state.PauseTiming();
        if (counts.packets != 5) state.SkipWithError("a snapshot of 300 blocks is five batches");
        players.drain();
        context().temporary_storage.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_SnapshotOf300Blocks)->Unit(benchmark::kMicrosecond);

// The same 300 entries, the same kind order and the same batches of 64, encoded and nothing else.
void BM_EncodeThe300BlockEntries(benchmark::State& state) {
    Block_Chunk blocks;
    for (auto _ : state) {
        Packet batch;
        s64 count = 0;
        for_each_type(Block_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&blocks.chunk->blocks), [&](const Kind& block) {
                if (count == CHUNK_SNAPSHOT_BLOCKS_PER_BATCH) {
                    benchmark::DoNotOptimize(batch.data);
                    batch = Packet{};
                    count = 0;
                }
                if (batch.count == 0) packet_begin_replication(batch, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
                packet_write(batch, block_type_code(type_of<Kind>()));
                packet_write(batch, block);
                count += 1;
            });
        });
        benchmark::DoNotOptimize(batch.data);
        state.PauseTiming();
        context().temporary_storage.reset();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EncodeThe300BlockEntries)->Unit(benchmark::kMicrosecond);

// ENet's part of a snapshot: the five batches, encoded once beforehand, each made an ENet packet, queued
// for the peer and flushed to the network, as the snapshot does with them.
void BM_EnetSendThe300BlockBatches(benchmark::State& state) {
    Block_Chunk blocks;
    Logged_In_Players players(1);
    std::vector<std::vector<u8>> batches;
    {
        Packet batch;
        s64 count = 0;
        auto close = [&] {
            batches.emplace_back(batch.data, batch.data + batch.count);
            batch = Packet{};
            count = 0;
        };
        for_each_type(Block_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&blocks.chunk->blocks), [&](const Kind& block) {
                if (count == CHUNK_SNAPSHOT_BLOCKS_PER_BATCH) close();
                if (batch.count == 0) packet_begin_replication(batch, REPLICATION_TYPE::UPSERT, OBJECT_TYPE::BLOCK);
                packet_write(batch, block_type_code(type_of<Kind>()));
                packet_write(batch, block);
                count += 1;
            });
        });
        close();
    }
    ENetPeer* peer = players.peers[0];
    for (auto _ : state) {
        for (const std::vector<u8>& bytes : batches) {
            ENetPacket* packet = enet_packet_create(bytes.data(), bytes.size(), ENET_PACKET_FLAG_RELIABLE);
            if (enet_peer_send(peer, 0, packet) != 0) state.SkipWithError("the peer refused a packet");
        }
        enet_host_flush(peer->host);
        state.PauseTiming();
        players.drain();
        state.ResumeTiming();
    }
}
BENCHMARK(BM_EnetSendThe300BlockBatches)->Unit(benchmark::kMicrosecond);

}  // namespace
