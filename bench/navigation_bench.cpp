// The tile search per expanded tile on open and blocked chunks, a search that runs into the step limit,
// the chunk search per expanded chunk, and how many tile searches a stitched path needs per border.

#include "game/block/block_occupancy.h"
#include "game/block/block_spawn.h"
#include "game/chunk/tilemap.h"
#include "game/navigation/chunk_route.h"
#include "game/navigation/path_assembly.h"
#include "game/navigation/tile_search.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

Test_World world;
block_id next_wheat_id = 1;

// A READY chunk in which about `blocked_percent` of the tiles cannot be walked: half of those water, half
// trees; one tile in 64 of the rest carries wheat, which is walked over. Chosen by a seeded draw so every
// run builds the same world.
Chunk* blocked_chunk(chunk_key key, u32 blocked_percent, u64 seed) {
    Chunk* chunk = init_chunk(key);
    if (!chunk) std::abort();
    chunk->tiles.fill(TILE_TYPE::GRASS);
    std::mt19937_64 random(seed ^ static_cast<u64>(key.x * 7919 + key.y));
    for (s64 y = 0; y < CHUNK_TILES; ++y) {
        for (s64 x = 0; x < CHUNK_TILES; ++x) {
            const world_tile tile = chunk_tile_to_world_tile(key, vec2l{x, y});
            const u32 draw = static_cast<u32>(random() % 200);
            if (draw < blocked_percent) chunk->tiles[local_tile_index(vec2l{x, y})] = TILE_TYPE::WATER;
            else if (draw < 2 * blocked_percent) add_generated_block_to_chunk<Tree>(chunk, tile);
            else if (draw % 64 == 5) {
                Wheat wheat{};
                wheat.block.id = next_wheat_id++;
                wheat.block.pos = tile;
                if (!insert_block_into_world_storage(chunk, wheat)) std::abort();
            }
        }
    }
    chunk->generation_state = ChunkGenerationState::READY;
    return chunk;
}

struct Tile_Pair {
    world_tile start;
    world_tile goal;
};

// Pairs of walkable tiles of one chunk that a search connects.
std::vector<Tile_Pair> connected_pairs(chunk_key key, s64 wanted) {
    std::mt19937_64 random(17);
    std::vector<Tile_Pair> pairs;
    while (static_cast<s64>(pairs.size()) < wanted) {
        const auto tile = [&] {
            return chunk_tile_to_world_tile(key, {static_cast<s64>(random() % 32), static_cast<s64>(random() % 32)});
        };
        const Tile_Pair pair{tile(), tile()};
        if (!is_traversable(pair.start) || !a_star(pair.start, pair.goal).found) continue;
        pairs.push_back(pair);
    }
    return pairs;
}

// Target: at most 200 ns per expanded tile in open, 20 % and 35 % blocked chunks.
void BM_AStarPerExpandedTile(benchmark::State& state) {
    world.start();
    const chunk_key key(0, 0);
    blocked_chunk(key, static_cast<u32>(state.range(0)), 3);
    const std::vector<Tile_Pair> pairs = connected_pairs(key, 256);
    const s64 steps_before = navigation_counts_on_this_thread().tile_steps;
    std::size_t i = 0;
    for (auto _ : state) {
        const Tile_Pair& pair = pairs[i++ % pairs.size()];
        PathResult found = a_star(pair.start, pair.goal);
        benchmark::DoNotOptimize(found.path.data());
    }
    const s64 steps = navigation_counts_on_this_thread().tile_steps - steps_before;
    state.counters["per_tile"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["tiles_per_search"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
    world.stop();
}
BENCHMARK(BM_AStarPerExpandedTile)->Arg(0)->Arg(20)->Arg(35);

// Target: at most 250 us for a search that gives up after 1025 steps. The goal is walkable but walled in.
void BM_AStarRunningIntoTheStepLimit(benchmark::State& state) {
    world.start();
    Chunk* chunk = blocked_chunk(chunk_key(0, 0), 0, 3);
    for (s64 y = 19; y <= 21; ++y)
        for (s64 x = 19; x <= 21; ++x)
            if (x != 20 || y != 20) chunk->tiles[local_tile_index(vec2l{x, y})] = TILE_TYPE::WATER;
    chunk->tiles[local_tile_index(vec2l{20, 20})] = TILE_TYPE::GRASS;
    // The warning of each search would dominate the figure; the logger is the log ring's business.
    const Log_Level level = context().log_level;
    context().log_level = NORMAL;
    const Logger_Proc logger = context().logger;
    context().logger = [](Context&, std::string_view, void*, const Log_Info&) {};
    for (auto _ : state) {
        PathResult found = a_star(world_tile(0, 0), world_tile(20, 20));
        if (found.found) std::abort();
    }
    context().logger = logger;
    context().log_level = level;
    world.stop();
}
BENCHMARK(BM_AStarRunningIntoTheStepLimit)->Unit(benchmark::kMicrosecond);

// Target: at most 2 us per expanded chunk. A 48 x 48 field of 20 % blocked chunks, corner to corner.
void BM_ChunkSearchPerExpandedChunk(benchmark::State& state) {
    world.start();
    for (s64 y = 0; y < 48; ++y)
        for (s64 x = 0; x < 48; ++x) blocked_chunk(chunk_key(x, y), 20, 5);
    const s64 steps_before = navigation_counts_on_this_thread().chunk_steps;
    for (auto _ : state) {
        ChunkRouteResult route = find_chunk_path(chunk_key(0, 0), chunk_key(47, 30));
        if (!route.found) std::abort();
    }
    const s64 steps = navigation_counts_on_this_thread().chunk_steps - steps_before;
    state.counters["per_chunk"] =
        benchmark::Counter(static_cast<double>(steps), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["chunks_per_search"] = static_cast<double>(steps) / static_cast<double>(state.iterations());
    world.stop();
}
BENCHMARK(BM_ChunkSearchPerExpandedChunk)->Unit(benchmark::kMicrosecond);

// Target: at most 4 tile searches per border crossed, on average. Random pairs in an 8 x 8 field of 20 %
// blocked chunks; each found path counts its borders (route length - 1) and its tile searches, the final
// segment included.
void BM_FindPathTileSearchesPerBorder(benchmark::State& state) {
    world.start();
    for (s64 y = 0; y < 8; ++y)
        for (s64 x = 0; x < 8; ++x) blocked_chunk(chunk_key(x, y), 20, 9);
    const Logger_Proc logger = context().logger;
    context().logger = [](Context&, std::string_view, void*, const Log_Info&) {};
    std::mt19937_64 random(23);
    s64 borders = 0;
    s64 searches = 0;
    s64 paths = 0;
    for (auto _ : state) {
        const world_tile start(static_cast<s64>(random() % 256), static_cast<s64>(random() % 256));
        const world_tile end(static_cast<s64>(random() % 256), static_cast<s64>(random() % 256));
        const s64 before = navigation_counts_on_this_thread().tile_searches;
        PathResult found = find_path(start, end);
        const s64 ran = navigation_counts_on_this_thread().tile_searches - before;
        if (!found.found || world_tile_to_chunk_key(start) == world_tile_to_chunk_key(end)) continue;
        state.PauseTiming();
        const s64 crossed = static_cast<s64>(find_chunk_path(world_tile_to_chunk_key(start), world_tile_to_chunk_key(end)).route.size()) - 1;
        state.ResumeTiming();
        borders += crossed;
        searches += ran;
        paths += 1;
    }
    context().logger = logger;
    state.counters["searches_per_border"] = borders ? static_cast<double>(searches) / static_cast<double>(borders) : 0;
    state.counters["borders_per_path"] = paths ? static_cast<double>(borders) / static_cast<double>(paths) : 0;
    world.stop();
}
BENCHMARK(BM_FindPathTileSearchesPerBorder)->Unit(benchmark::kMicrosecond);

}  // namespace
