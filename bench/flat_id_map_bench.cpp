// The id maps of the world's blocks grow to millions of entries while chunks come in.
//
// - BM_FillingAMapOfGeneratedIds/ids: ids inserted one at a time until the map holds `ids` entries, as the
//   blocks of generated chunks are registered. Its counters: `mean_ns`, an insertion's mean, the anchor,
//   and `longest_ns`, the longest single insertion, which holds the frame that made it. A grow that moved
//   every entry at once made the longest a fifth of a second at four million; moved a few per insertion it
//   stays within the cost of allocating the new cells, and the same at one million and at four.
// - BM_LookingUpWhileAGrowIsMoved: look-ups of present ids right after a grow, while most entries still
//   wait in the old cells, beside BM_LookingUpAfterTheMoveEnded; the first may cost one more probe.

#include "engine/containers/flat_id_map.h"
#include "engine/platform/clock.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

struct Block_Place {
    s32 x = 0;
    s32 y = 0;
};

std::vector<u64> generated_ids(std::size_t count) {
    std::mt19937_64 draw(62);
    std::vector<u64> ids(count);
    for (u64& id : ids) id = (draw() & ~(u64{1} << 63)) | (u64{1} << 62);
    return ids;
}

void BM_FillingAMapOfGeneratedIds(benchmark::State& state) {
    const std::vector<u64> ids = generated_ids(static_cast<std::size_t>(state.range(0)));
    f64 longest = 0;
    f64 total = 0;
    for (auto _ : state) {
        Flat_Id_Map<Block_Place> map;
        for (u64 id : ids) {
            const f64 start = clock_seconds();
            map[id] = {1, 2};
            const f64 took = clock_seconds() - start;
            longest = std::max(longest, took);
            total += took;
        }
        benchmark::DoNotOptimize(map.size());
    }
    const f64 insertions = static_cast<f64>(ids.size()) * static_cast<f64>(state.iterations());
    state.counters["mean_ns"] = total / insertions * 1e9;
    state.counters["longest_ns"] = longest * 1e9;
}
BENCHMARK(BM_FillingAMapOfGeneratedIds)->ArgName("ids")->Arg(1 << 20)->Arg(1 << 22)->Iterations(2)->Unit(benchmark::kMillisecond);

// A map filled to the edge of a grow, then one insertion: the grow has just begun.
Flat_Id_Map<Block_Place> map_just_grown(const std::vector<u64>& ids) {
    Flat_Id_Map<Block_Place> map;
    for (std::size_t n = 0; n + 1 < ids.size(); ++n) map[ids[n]] = {1, 2};
    map[ids.back()] = {3, 4};
    return map;
}

void look_up_all(benchmark::State& state, const Flat_Id_Map<Block_Place>& map, const std::vector<u64>& ids) {
    for (auto _ : state) {
        s64 sum = 0;
        for (u64 id : ids) sum += map.find(id)->second.x;
        benchmark::DoNotOptimize(sum);
    }
    state.SetItemsProcessed(state.iterations() * static_cast<s64>(ids.size()));
}

// 2^19 entries fill 2^20 cells to the edge; the 2^19 + 1st starts the grow.
constexpr std::size_t EDGE = (std::size_t{1} << 19) + 1;

void BM_LookingUpWhileAGrowIsMoved(benchmark::State& state) {
    const std::vector<u64> ids = generated_ids(EDGE);
    const Flat_Id_Map<Block_Place> map = map_just_grown(ids);
    look_up_all(state, map, ids);
}
BENCHMARK(BM_LookingUpWhileAGrowIsMoved);

void BM_LookingUpAfterTheMoveEnded(benchmark::State& state) {
    std::vector<u64> ids = generated_ids(EDGE + EDGE / 2);
    Flat_Id_Map<Block_Place> map = map_just_grown(std::vector<u64>(ids.begin(), ids.begin() + EDGE));
    // Enough more insertions to end the move, without reaching the next grow.
    for (std::size_t n = EDGE; n < ids.size(); ++n) map[ids[n]] = {1, 2};
    ids.resize(EDGE);
    look_up_all(state, map, ids);
}
BENCHMARK(BM_LookingUpAfterTheMoveEnded);

}  // namespace
