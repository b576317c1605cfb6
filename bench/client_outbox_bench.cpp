// What the client outbox costs and how long it holds a packet, in one run:
//   - main-thread time of a frame's sends to 32 logged-in players with their frame closed and released
//     through the outbox, against the same sends handed to ENet at once (target: the outbox's share of a
//     frame's main-thread time at most 5 %);
//   - frames between a change and its packet on the private PostgreSQL of the test command
//     (FOBBLES_TEST_DATABASE_URL): a frame writes one creature row and sends one packet; later frames pump
//     the pipeline and release, each ending in the 10 ms wait of the receive stage (counter frames_held).
//
//   FOBBLES_TEST_DATABASE_URL=$(scripts/pg start build/pg-test) build/bench/client_outbox_bench
//
// The two send cases differ only in the outbox: the same packets to the same number of peers, each frame's
// ENet traffic drained outside the timing. On a shared machine compare them pinned to one core, their
// repetitions interleaved so that both see the same load:
//   taskset -c 7 build/bench/client_outbox_bench --benchmark_filter=BM_FrameSends --benchmark_repetitions=10
//     --benchmark_enable_random_interleaving=true --benchmark_report_aggregates_only

#include "definitions/context.h"
#include "game/chunk/tilemap.h"
#include "game/object/records/animals.h"
#include "game/object/entity_storage.h"
#include "targets/server/adapters/replication/client_outbox.h"
#include "targets/server/adapters/replication/packet_senders.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "tests/support/db_test_database.h"
#include "tests/support/logged_in_players.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

constexpr int PLAYERS = 32;
// Sends of one frame: a replication publish to every player and a few answers.
constexpr int SENDS_PER_FRAME = 64;

Client_Outbox_Pipeline answered_pipeline(s64 batch) {
    return {.active = true, .unreachable = false, .last_batch = batch, .oldest_awaited_batch = 0, .stored_through_batch = batch};
}

void run_frames(benchmark::State& state, bool through_outbox) {
    Logged_In_Players players(PLAYERS);
    std::vector<u8> bytes(300, 0x5A);
    bytes[0] = 10;
    if (through_outbox) client_outbox_release(answered_pipeline(0), 0.0);
    s64 frame = 0;
    for (auto _ : state) {
        for (int i = 0; i < SENDS_PER_FRAME; ++i) {
            Packet packet;
            pw_bytes(packet, bytes.data(), static_cast<s64>(bytes.size()));
            server_send_packet(players.peers[static_cast<std::size_t>(i % PLAYERS)], &packet, 0);
        }
        frame += 1;
        // Every frame writes a batch, which has its outcome by the frame's end: the release's whole path.
        if (through_outbox) client_outbox_close_frame(answered_pipeline(frame), static_cast<f64>(frame));
        state.PauseTiming();
        players.drain();
        context().temporary_storage.reset();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * SENDS_PER_FRAME);
    reset_client_outbox();
}

void BM_FrameSendsThroughOutbox(benchmark::State& state) { run_frames(state, true); }
BENCHMARK(BM_FrameSendsThroughOutbox);

void BM_FrameSendsStraightToEnet(benchmark::State& state) { run_frames(state, false); }
BENCHMARK(BM_FrameSendsStraightToEnet);

Db_Test_Database* bench_database() {
    static std::unique_ptr<Db_Test_Database> database = std::make_unique<Db_Test_Database>();
    return database.get();
}

// One owned cow on the bench database, its writes pipelined.
void BM_FramesFromChangeToPacket(benchmark::State& state) {
    if (db_test_admin_url().empty() || !bench_database()->ok()) return state.SkipWithError("no bench database");
    Logged_In_Players players(1);
    reset_server_persistence_state();
    if (!db_connect(main_db_backend, bench_database()->url()).ok || !run_migrations(main_db_backend).ok ||
        !db_seed_entity_types(main_db_backend).ok || !db_async_start(main_db_backend)) {
        return state.SkipWithError("no pipeline");
    }
    Test_World world;
    world.start();
    ChunkGroup* group = Test_World::grass_chunk_in_a_group(chunk_key(0, 0))->group;
    Cow cow{};
    cow.entity.id = 1;
    cow.entity.owner_id = 1;
    entity_storage_add(&group->entities, cow);
    register_entity_in_group(1, group);
    Entity* stored = entity_storage_find(&group->entities, 1);
    release_client_outbox();

    s64 held_frames = 0;
    std::vector<u8> bytes = {10, 1};
    for (auto _ : state) {
        // The change: the cow's health, written in its frame, and the packet that tells it.
        stored->health = stored->health == 1 ? 2 : 1;
        entity_mark_persist_dirty(stored);
        Packet packet;
        pw_bytes(packet, bytes.data(), static_cast<s64>(bytes.size()));
        server_send_packet(players.peers[0], &packet, 0);
        db_flush_frame();
        close_client_outbox_frame_and_flush();
        while (client_outbox_held_count() > 0) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            db_async_pump(main_db_backend);
            release_client_outbox();
            held_frames += 1;
        }
        players.drain();
        context().temporary_storage.reset();
    }
    state.counters["frames_held"] = static_cast<double>(held_frames) / static_cast<double>(state.iterations());
    reset_client_outbox();
    db_async_drain(main_db_backend);
    db_disconnect(main_db_backend);
    db_reset_runtime_caches(main_db_backend);
    reset_server_persistence_state();
    world.stop();
}
BENCHMARK(BM_FramesFromChangeToPacket)->Iterations(50)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
