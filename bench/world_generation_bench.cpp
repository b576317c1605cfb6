// World generation and creature lookups: a whole chunk (tiles and content, no database), its tiles alone,
// the noise one sample at a time against four at once, and a creature found by id in a small and a large
// group.

#include "game/chunk/chunk_lifecycle_hooks.h"
#include "game/simulation/generated_ids.h"
#include "game/chunk/terrain.h"
#include "game/chunk/world_tile_chance.h"
#include "game/entity/entity_spawn.h"
#include "game/noise/noise.h"
#include "game/simulation/authoritative_chunk_generation.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <memory>
#include <vector>

namespace {

// Keys near the centre, on the coast and far out, so land, water and content all take their share.
const std::vector<chunk_key> KEYS = {chunk_key(0, 0),   chunk_key(1, -1),  chunk_key(-2, 3),    chunk_key(20, 0),
                                     chunk_key(19, 0),  chunk_key(-18, 3), chunk_key(300, -450), chunk_key(-7, 12),
                                     chunk_key(5, -13), chunk_key(40, 40), chunk_key(-1, -1),    chunk_key(2, 9)};

void populate(Chunk* chunk, EntityStorage* creatures) { populate_authoritative_generated_chunk(chunk, creatures); }

// Generates the keys in turn; `with_content` places trees, ore, bushes and animals as the server does.
void run_generation(benchmark::State& state, bool with_content) {
    Test_World world;
    world.start();
    init_world_tile_chance();
    install_chunk_lifecycle_hooks({.populate_generated_chunk_for_target = with_content ? populate : nullptr});
    Log_Capture quiet;  // the per-chunk info line is not what is measured
    auto chunk = std::make_unique<Chunk>();
    EntityStorage creatures;
    std::size_t next = 0;
    for (auto _ : state) {
        state.PauseTiming();
        reset_block_storage(&chunk->blocks);
        chunk->block_occupants.fill(0);
        reset_entity_storage(&creatures);
        chunk->key = KEYS[next++ % KEYS.size()];
        state.ResumeTiming();
        generate_chunk(chunk.get(), &creatures);
        benchmark::DoNotOptimize(chunk->tiles.data());
    }
    state.SetItemsProcessed(state.iterations());
    reset_block_storage(&chunk->blocks);
    reset_entity_storage(&creatures);
    install_chunk_lifecycle_hooks({});
    world.stop();
}

// Target: at most 250 us per chunk on one core.
void BM_GenerateChunk(benchmark::State& state) { run_generation(state, true); }
BENCHMARK(BM_GenerateChunk)->Unit(benchmark::kMicrosecond);

void BM_GenerateChunkTilesOnly(benchmark::State& state) { run_generation(state, false); }
BENCHMARK(BM_GenerateChunkTilesOnly)->Unit(benchmark::kMicrosecond);

// Target: per sample, noise2x4 at most noise2. Both walk one row of terrain samples.
void BM_Noise2PerSample(benchmark::State& state) {
    f32 x = 0.37f;
    const f32 y = 12.625f;
    for (auto _ : state) {
        for (s64 j = 0; j < 4; ++j) benchmark::DoNotOptimize(noise2(x + 0.0078125f * j, y));
        x += 0.03125f;
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_Noise2PerSample);

void BM_Noise2x4PerSample(benchmark::State& state) {
    f32 x = 0.37f;
    const f32 y = 12.625f;
    for (auto _ : state) {
        const std::array<f32, 4> xs = {x, x + 0.0078125f, x + 0.015625f, x + 0.0234375f};
        benchmark::DoNotOptimize(noise2x4(xs, y));
        x += 0.03125f;
    }
    state.SetItemsProcessed(state.iterations() * 4);
}
BENCHMARK(BM_Noise2x4PerSample);

// Target: among 1000 creatures at most twice the cost among 10.
void BM_GetEntityInGroup(benchmark::State& state) {
    Test_World world;
    world.start();
    Chunk* chunk = init_chunk(chunk_key(0, 0));
    chunk->generation_state = ChunkGenerationState::READY;
    add_chunk_to_a_group_or_make_a_new_one(chunk);
    const s64 count = state.range(0);
    std::vector<entity_id> ids;
    for (s64 i = 0; i < count; ++i) {
        const world_pos p(static_cast<f32>(i % 32) * 32.0f + 16.0f, static_cast<f32>(i / 32 % 32) * 32.0f + 16.0f);
        const EntitySpawnResult spawned = i % 3 == 0 ? spawn_entity<Cow>(0, p) : i % 3 == 1 ? spawn_entity<Fobble>(1, p) : spawn_entity<Pig>(0, p);
        if (!spawned.ok) std::abort();
        ids.push_back(spawned.id);
    }
    std::size_t next = 0;
    for (auto _ : state) {
        benchmark::DoNotOptimize(get_entity(ids[next]));
        next = (next + 7) % ids.size();
    }
    world.stop();
}
BENCHMARK(BM_GetEntityInGroup)->Arg(10)->Arg(1000);

}  // namespace
