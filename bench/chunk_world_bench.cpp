// The chunk store's lookups and the chunk groups' steps on worlds of generated density: each chunk holds
// grass with a little water and about 150 terrain resources at hashed tiles, as generation places them.

#include "game/block/block_acting_rules.h"
#include "game/block/resource_blocks.h"
#include "game/block/block_spawn.h"
#include "game/chunk/acting_blocks.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <vector>

namespace {

Test_World world;

// A READY chunk with about 150 resources (a tree on one tile in 8, a bush on one in 48) and a few water tiles, chosen by a hash of the
// tile so every run builds the same world.
Chunk* generated_chunk(chunk_key key) {
    Chunk* chunk = init_chunk(key);
    if (!chunk) std::abort();
    chunk->tiles.fill(TILE_TYPE::GRASS);
    for (s64 y = 0; y < CHUNK_TILES; ++y) {
        for (s64 x = 0; x < CHUNK_TILES; ++x) {
            const world_tile tile = chunk_tile_to_world_tile(key, vec2l{x, y});
            const u32 hash = hash_world_tile(tile);
            if (hash % 29 == 0) chunk->tiles[local_tile_index(vec2l{x, y})] = TILE_TYPE::WATER;
            else if (hash % 8 == 1) add_generated_block_to_chunk<Tree>(chunk, tile);
            else if (hash % 48 == 2) add_generated_block_to_chunk<Bush>(chunk, tile);
        }
    }
    chunk->generation_state = ChunkGenerationState::READY;
    return chunk;
}

void empty_block_update(Block* block, f32) { benchmark::DoNotOptimize(block); }

// The block updates a case steps with.
enum class Updates {
    NONE,                        // the store's lookups only
    EMPTY_FOR_EVERY_KIND,        // every kind steps, doing nothing
    EMPTY_FOR_RESOURCES,         // the kinds that step in the world, doing nothing, every block visited
    EMPTY_FOR_RESOURCES_ACTING,  // the same with each kind's acting rule, so only acting blocks are visited
    REAL,                        // the installed updates
};

// One case's world: the store started with the case's updates installed; the table is emptied and the
// store stopped when the case ends, so no case sees another's updates or chunks.
class Bench_World {
public:
    explicit Bench_World(Updates updates) {
        world.start();
        switch (updates) {
        case Updates::NONE: break;
        case Updates::EMPTY_FOR_EVERY_KIND:
            for (auto& update : chunk_group_update_table.blocks) update = empty_block_update;
            break;
        case Updates::EMPTY_FOR_RESOURCES:
        case Updates::EMPTY_FOR_RESOURCES_ACTING: {
            const auto rules = block_acting_rules();
            for (std::size_t index = 0; index < rules.size(); ++index) {
                if (!rules[index]) continue;
                chunk_group_update_table.blocks[index] = empty_block_update;
                if (updates == Updates::EMPTY_FOR_RESOURCES_ACTING) chunk_group_update_table.block_acts[index] = rules[index];
            }
            break;
        }
        case Updates::REAL: install_block_updates(); break;
        }
    }
    ~Bench_World() {
        chunk_group_update_table = {};
        world.stop();
    }
    Bench_World(const Bench_World&) = delete;
    Bench_World& operator=(const Bench_World&) = delete;
};

// A counter of nanoseconds per item, `items_per_iteration` items a step.
void count_ns_per(benchmark::State& state, const char* name, s64 items_per_iteration) {
    state.SetItemsProcessed(state.iterations() * items_per_iteration);
    state.counters[name] = benchmark::Counter(static_cast<f64>(state.iterations() * items_per_iteration),
                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

s64 blocks_of(const ChunkGroup* group) {
    s64 blocks = 0;
    for (chunk_key key : group->chunks) blocks += get_chunk(key)->blocks.count;
    return blocks;
}

// Eight groups of 16 chunks each (4 x 4 squares far apart, so each fills one group).
void fill_eight_groups() {
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g)
        for (s64 i = 0; i < 16; ++i) add_chunk_to_a_group_or_make_a_new_one(generated_chunk(chunk_key(100 * g + i % 4, i / 4)));
}

// Target: at most 50 ns with the store full.
void BM_GetChunkWith4096Loaded(benchmark::State& state) {
    Bench_World bench(Updates::NONE);
    std::vector<chunk_key> keys;
    for (s64 i = 0; i < TILEMAP_CHUNK_LIMIT; ++i) {
        keys.push_back(chunk_key(i % 64 - 32, i / 64 - 32));
        init_chunk(keys.back());
    }
    std::shuffle(keys.begin(), keys.end(), std::mt19937_64(7));
    std::size_t next = 0;
    for (auto _ : state) {
        Chunk* chunk = get_chunk(keys[next]);
        benchmark::DoNotOptimize(chunk);
        next = (next + 1) & (keys.size() - 1);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_GetChunkWith4096Loaded);

// Target: at most 100 ns per tile, averaged over every tile of a generated chunk.
void BM_IsTraversableOverAGeneratedChunk(benchmark::State& state) {
    Bench_World bench(Updates::NONE);
    const chunk_key key(3, -2);
    Chunk* chunk = generated_chunk(key);
    for (s64 i = 0; i < 8; ++i) generated_chunk(chunk_key(i, 5));
    s64 walkable = 0;
    for (auto _ : state) {
        for (s64 y = 0; y < CHUNK_TILES; ++y)
            for (s64 x = 0; x < CHUNK_TILES; ++x) walkable += is_traversable(chunk_tile_to_world_tile(key, vec2l{x, y}));
    }
    benchmark::DoNotOptimize(walkable);
    count_ns_per(state, "ns_per_tile", CHUNK_TILE_COUNT);
    state.counters["blocks_in_chunk"] = static_cast<f64>(chunk->blocks.count);
}
BENCHMARK(BM_IsTraversableOverAGeneratedChunk);

// Target: at most 10 ns per block for one step of a group of 16 generated chunks with empty updates.
void BM_GroupStepOver16GeneratedChunks(benchmark::State& state) {
    Bench_World bench(Updates::EMPTY_FOR_EVERY_KIND);
    fill_eight_groups();
    ChunkGroup* group = world_tilemap.active_groups[0];
    const s64 blocks = blocks_of(group);
    for (auto _ : state) update_chunk_group(group, 1.0f / 240.0f);
    count_ns_per(state, "ns_per_block", blocks);
    state.counters["blocks"] = static_cast<f64>(blocks);
}
BENCHMARK(BM_GroupStepOver16GeneratedChunks);

// Every bush of the store in one state, with an id of its own as finalised chunks give it (so that its
// changes reach the journal), and every chunk's acting set built afresh by the installed rules.
void set_every_bush(BUSH_STATE state, f32 progress) {
    block_id next_id = 1;
    for_each_loaded_chunk([&](Chunk& chunk) {
        bucket_array_for_each(&kind_array<Bush>(&chunk.blocks), [&](Bush& bush) {
            bush.block.id = next_id++;
            bush.bushstate = state;
            bush.growthprogress = progress;
        });
        rebuild_acting_blocks(&chunk);
    });
}

s64 bushes_of(const ChunkGroup* group) {
    s64 bushes = 0;
    for (chunk_key key : group->chunks) bucket_array_for_each(&kind_array<Bush>(&get_chunk(key)->blocks), [&](Bush&) { bushes += 1; });
    return bushes;
}

// Target: at most 1.5 times BM_GroupStepOver16GeneratedChunks (empty updates of every block) for the same
// group with the resource kinds' own updates installed and nothing growing or worked down: grown bushes,
// trees and ores at full health.
void BM_GroupStepOver16GeneratedChunksRealUpdatesNothingActing(benchmark::State& state) {
    Bench_World bench(Updates::REAL);
    fill_eight_groups();
    set_every_bush(BUSH_STATE::GROWN, 1.0f);
    ChunkGroup* group = world_tilemap.active_groups[0];
    const s64 blocks = blocks_of(group);
    for (auto _ : state) update_chunk_group(group, 1.0f / 240.0f);
    count_ns_per(state, "ns_per_block", blocks);
    state.counters["blocks"] = static_cast<f64>(blocks);
}
BENCHMARK(BM_GroupStepOver16GeneratedChunksRealUpdatesNothingActing);

// Target: at most 150 ns per growing bush per step. Every bush of the group grows and records its change
// each step, into a journal that holds the group's entries as a frame's would. The step is so short that
// no bush ripens during the run, so every step finds all of them growing.
void BM_GroupStepEveryBushGrowing(benchmark::State& state) {
    Bench_World bench(Updates::REAL);
    fill_eight_groups();
    set_every_bush(BUSH_STATE::GROWING, 0.0f);
    ChunkGroup* group = world_tilemap.active_groups[0];
    const s64 bushes = bushes_of(group);
    // As on the group's own thread, which records into its journal without the lock the other threads take.
    mark_group_thread(group->id);
    for (auto _ : state) update_chunk_group(group, 1e-6f);
    mark_group_thread(0);
    count_ns_per(state, "ns_per_bush", bushes);
    state.counters["bushes"] = static_cast<f64>(bushes);
    state.counters["journal"] = static_cast<f64>(group->committed_changes.changes.size());
}
BENCHMARK(BM_GroupStepEveryBushGrowing);

// Target: at most 1 ms of wall time per frame (10 % of the 10 ms pace) for eight groups of 16 generated
// chunks stepping a 10 ms frame on their threads.
void BM_RunChunkGroupsEightGroupsTenMillisecondFrame(benchmark::State& state) {
    Bench_World bench(Updates::EMPTY_FOR_EVERY_KIND);
    fill_eight_groups();
    for (auto _ : state) run_chunk_groups(0.01);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RunChunkGroupsEightGroupsTenMillisecondFrame)->UseRealTime()->Unit(benchmark::kMicrosecond);

// A whole store of generated chunks (4096, a 64 x 64 square) spread over the eight groups, in which one
// block in a hundred acts: grown bushes and unworked trees stand still, and a hashed 1 % are growing bushes
// or trees worked down with a producer. Every resource kind has an (empty) update; no other kind has one,
// as no other kind steps.
void fill_store_with_one_percent_acting() {
    for (s64 i = 0; i < TILEMAP_CHUNK_LIMIT; ++i) {
        Chunk* chunk = generated_chunk(chunk_key(i % 64, i / 64));
        for_each_type(Block_Kinds{}, [&]<class Kind>() {
            bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [&](Kind& block) {
                const bool acting = hash_world_tile(block.block.pos) % 1000 < 10;
                if constexpr (std::is_same_v<Kind, Bush>) block.bushstate = acting ? BUSH_STATE::GROWING : BUSH_STATE::GROWN;
                if constexpr (std::is_same_v<Kind, Tree>) {
                    block.block.health = acting ? 0 : 100;
                    block.economic_producer_id = acting ? 5 : 0;
                }
            });
        });
        add_chunk_to_a_group_or_make_a_new_one(chunk);
    }
}

s64 acting_blocks_in_store() {
    s64 acting = 0;
    for_each_loaded_chunk([&](Chunk& chunk) { acting += chunk.acting_blocks.count; });
    return acting;
}

// CPU seconds of every thread of the process so far.
f64 process_cpu_seconds() {
    timespec now{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &now);
    return static_cast<f64>(now.tv_sec) + static_cast<f64>(now.tv_nsec) * 1e-9;
}

// Target: with the acting rules, at most 1 ms of wall time per 10 ms frame on 8 cores and 3 ms on 2 (run it
// under `taskset -c 0,1` for the second); beside it the same world stepped by a walk of every block. The
// counter `process_cpu_us` is the CPU of all threads per frame: on a loaded machine the wall time also
// holds the waits for a core at each of the frame's barriers, which the CPU time does not.
void BM_RunChunkGroups4096ChunksOnePercentActing(benchmark::State& state) {
    Bench_World bench(state.range(0) != 0 ? Updates::EMPTY_FOR_RESOURCES_ACTING : Updates::EMPTY_FOR_RESOURCES);
    fill_store_with_one_percent_acting();
    s64 blocks = 0;
    for_each_loaded_chunk([&](Chunk& chunk) {
        rebuild_acting_blocks(&chunk);
        blocks += chunk.blocks.count;
    });
    const f64 cpu_before = process_cpu_seconds();
    for (auto _ : state) run_chunk_groups(0.01);
    const f64 cpu_seconds = process_cpu_seconds() - cpu_before;
    state.SetItemsProcessed(state.iterations());
    state.counters["process_cpu_us"] = cpu_seconds * 1e6 / static_cast<f64>(state.iterations());
    state.counters["blocks"] = static_cast<f64>(blocks);
    state.counters["acting"] = static_cast<f64>(acting_blocks_in_store());
}
BENCHMARK(BM_RunChunkGroups4096ChunksOnePercentActing)->ArgName("acting_rules")->Arg(1)->Arg(0)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace
