// The tile search per expanded tile on open and blocked chunks, a search that floods a chunk in vain, the
// chunk search per expanded chunk, how many tile searches a stitched path needs per border, and paths across
// the borders of generated chunks (the generator's terrain and content): searches per border crossed, how
// many walks that exist are found, and what a failing search costs.

#include "game/chunk/block_occupancy.h"
#include "game/block/block_spawn.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/terrain.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_tile_chance.h"
#include "game/object/entity_storage.h"
#include "game/navigation/chunk_route.h"
#include "game/navigation/path_assembly.h"
#include "game/navigation/tile_search.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <unordered_map>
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

// Target: at most 250 us for a search whose goal is walkable but walled in: it expands every other tile of the
// chunk once and fails.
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

// ---- Generated chunks ----

// A square of generated chunks, as a generation worker makes them (terrain, trees, ore, bushes), READY and
// in groups by the joining rule.
void generate_area(s64 seed, chunk_key corner, s64 side) {
    world.world_seed = seed;
    world.start();
    init_world_tile_chance();
    install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
    for (s64 y = 0; y < side; ++y) {
        for (s64 x = 0; x < side; ++x) {
            Chunk* chunk = init_chunk(chunk_key(corner.x + x, corner.y + y));
            if (!chunk) std::abort();
            chunk->generation_state = ChunkGenerationState::GENERATING_TILES;
            EntityStorage creatures;
            generate_chunk(chunk, &creatures);
            reset_entity_storage(&creatures);
            chunk->generation_state = ChunkGenerationState::READY;
            add_chunk_to_a_group_or_make_a_new_one(chunk);
        }
    }
}

void leave_area() {
    install_chunk_lifecycle_hooks({});
    world.stop();
}

// Which tiles a walker can get between, over all loaded chunks: a flood that steps to the eight neighbours
// inside a chunk and to the facing tile across a border, numbering each connected set once.
struct Walk_Components {
    std::unordered_map<vec2l, s64, Vec2l_Hash> of;

    static bool can_step(world_tile from, world_tile to) {
        if (!is_traversable(to)) return false;
        if (world_tile_to_chunk_key(from) == world_tile_to_chunk_key(to)) return true;
        return std::llabs(to.x - from.x) + std::llabs(to.y - from.y) == 1;
    }

    s64 component(world_tile tile) {
        auto known = of.find(tile);
        if (known != of.end()) return known->second;
        const s64 id = static_cast<s64>(of.size()) + 1;
        std::vector<world_tile> stack{tile};
        of[tile] = id;
        while (!stack.empty()) {
            const world_tile at = stack.back();
            stack.pop_back();
            for (s64 dy = -1; dy <= 1; ++dy)
                for (s64 dx = -1; dx <= 1; ++dx) {
                    const world_tile next(at.x + dx, at.y + dy);
                    if ((dx == 0 && dy == 0) || of.count(next) || !can_step(at, next)) continue;
                    of[next] = id;
                    stack.push_back(next);
                }
        }
        return id;
    }

    // Whether a walk leads from the start (which may stand on a block) to the walkable end.
    bool connected(world_tile start, world_tile end) {
        const s64 goal = component(end);
        if (is_traversable(start)) return component(start) == goal;
        for (s64 dy = -1; dy <= 1; ++dy)
            for (s64 dx = -1; dx <= 1; ++dx) {
                const world_tile next(start.x + dx, start.y + dy);
                if (world_tile_to_chunk_key(next) == world_tile_to_chunk_key(start) && is_traversable(next) &&
                    component(next) == goal)
                    return true;
            }
        return false;
    }
};

struct Border_Pair {
    world_tile start;
    world_tile end;
    bool connected = false;
};

// Walks a fobble takes to work: from a walkable tile of the inner chunks to one up to 40 tiles away in
// another chunk, mostly across one border, now and then two.
std::vector<Border_Pair> border_pairs(chunk_key corner, s64 side, s64 wanted, u64 seed) {
    std::mt19937_64 random(seed);
    Walk_Components components;
    std::vector<Border_Pair> pairs;
    const s64 span = (side - 2) * CHUNK_TILES;
    while (static_cast<s64>(pairs.size()) < wanted) {
        const world_tile start((corner.x + 1) * CHUNK_TILES + static_cast<s64>(random() % static_cast<u64>(span)),
                               (corner.y + 1) * CHUNK_TILES + static_cast<s64>(random() % static_cast<u64>(span)));
        const world_tile end(start.x + static_cast<s64>(random() % 81) - 40, start.y + static_cast<s64>(random() % 81) - 40);
        if (world_tile_to_chunk_key(start) == world_tile_to_chunk_key(end)) continue;
        if (!is_valid_pathfinding_origin(start) || !is_traversable(end)) continue;
        pairs.push_back({start, end, components.connected(start, end)});
    }
    return pairs;
}

s64 borders_between(world_tile a, world_tile b) {
    const chunk_key ka = world_tile_to_chunk_key(a);
    const chunk_key kb = world_tile_to_chunk_key(b);
    return std::llabs(ka.x - kb.x) + std::llabs(ka.y - kb.y);
}

struct Quiet_Log {
    Logger_Proc logger = context().logger;
    Quiet_Log() {
        context().logger = [](Context&, std::string_view, void*, const Log_Info&) {};
    }
    ~Quiet_Log() { context().logger = logger; }
};

// Targets: at most 4 tile searches per border crossed on average; every walk that exists is found
// (found_of_connected 1.0). Walks between generated chunks of three seeds; `connected` is the share of pairs
// a walk joins, `found` the share of pairs planned.
void BM_FindPathAcrossGeneratedBorders(benchmark::State& state) {
    struct Area {
        s64 seed;
        chunk_key corner;
    };
    // Inland, and on two coasts where water cuts some walks off.
    const Area areas[] = {{1337, {-4, -4}}, {1337, {16, -4}}, {1337, {-22, -1}}};
    s64 borders = 0;
    s64 searches = 0;
    s64 pairs_run = 0;
    s64 connected = 0;
    s64 found = 0;
    s64 found_connected = 0;
    for (auto _ : state) {
        for (const Area& area : areas) {
            state.PauseTiming();
            generate_area(area.seed, area.corner, 8);
            const std::vector<Border_Pair> pairs = border_pairs(area.corner, 8, 300, static_cast<u64>(area.seed));
            state.ResumeTiming();
            {
                Quiet_Log quiet;
                for (const Border_Pair& pair : pairs) {
                    const s64 before = navigation_counts_on_this_thread().tile_searches;
                    const PathResult got = find_path(pair.start, pair.end);
                    const s64 ran = navigation_counts_on_this_thread().tile_searches - before;
                    pairs_run += 1;
                    connected += pair.connected;
                    found += got.found;
                    found_connected += got.found && pair.connected;
                    if (!got.found) continue;
                    // Borders crossed by the walk itself, which may go round through other chunks.
                    s64 crossed = 0;
                    for (std::size_t i = 0; i + 1 < got.path.size(); ++i) crossed += borders_between(got.path[i], got.path[i + 1]);
                    borders += crossed;
                    searches += ran;
                }
            }
            state.PauseTiming();
            leave_area();
            state.ResumeTiming();
        }
    }
    state.counters["searches_per_border"] = borders ? static_cast<double>(searches) / static_cast<double>(borders) : 0;
    state.counters["connected"] = pairs_run ? static_cast<double>(connected) / static_cast<double>(pairs_run) : 0;
    state.counters["found"] = pairs_run ? static_cast<double>(found) / static_cast<double>(pairs_run) : 0;
    state.counters["found_of_connected"] = connected ? static_cast<double>(found_connected) / static_cast<double>(connected) : 0;
    state.counters["per_path"] = benchmark::Counter(static_cast<double>(pairs_run), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FindPathAcrossGeneratedBorders)->Unit(benchmark::kMillisecond)->Iterations(1);

// Target: at most 250 us per failing search. Walks on a coast that no walk joins (the end across water, in a
// pocket of trees or ore), each searched in turn.
void BM_FindPathFailingAcrossGeneratedBorders(benchmark::State& state) {
    generate_area(1337, chunk_key(16, -4), 8);
    std::vector<Border_Pair> failing;
    for (const Border_Pair& pair : border_pairs(chunk_key(16, -4), 8, 6000, 1337))
        if (!pair.connected) failing.push_back(pair);
    if (failing.empty()) std::abort();
    Quiet_Log quiet;
    std::size_t i = 0;
    s64 found = 0;
    for (auto _ : state) {
        const Border_Pair& pair = failing[i++ % failing.size()];
        const PathResult got = find_path(pair.start, pair.end);
        found += got.found;
    }
    if (found != 0) std::abort();  // a walk where none exists
    state.counters["pairs"] = static_cast<double>(failing.size());
    leave_area();
}
BENCHMARK(BM_FindPathFailingAcrossGeneratedBorders)->Unit(benchmark::kMicrosecond);

}  // namespace
