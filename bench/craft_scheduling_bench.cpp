// The frame's craft scheduling when it has nothing to do: every workshop is visited, since there is no list
// of waiting orders, but only the chunks that hold one are (target: 100 ns per workshop without a waiting
// order, with 1 000 chunks and 200 workshops, and a world without workshops next to free whatever its
// chunks). The chunks case has no workshop; the workshops case stores 200 built, idle workshops whose one
// order is already in progress, as the world stores them, so the cost per workshop is the difference of
// the two frames divided by 200 (`per_workshop` gives the whole frame over 200, an upper bound).

#include "definitions/context.h"
#include "game/object/records/workshop.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/tilemap.h"
#include "game/object/block_storage.h"
#include "game/simulation/authoritative_craft_scheduling.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr s64 CHUNKS = 1000;
constexpr s64 WORKSHOPS = 200;

Test_World world;

void load_chunks() {
    for (s64 i = 0; i < CHUNKS; ++i) {
        Chunk* chunk = init_chunk(chunk_key(i % 40, i / 40));
        if (!chunk) std::abort();
        chunk->tiles.fill(TILE_TYPE::GRASS);
        chunk->generation_state = ChunkGenerationState::READY;
    }
}

// One workshop in every fifth chunk, built and idle, its only order in progress.
void place_workshops() {
    block_id next = 1;
    for (s64 i = 0; i < WORKSHOPS; ++i) {
        const chunk_key key(i * 5 % 40, i * 5 / 40);
        Workshop workshop{};
        workshop.block.id = next++;
        workshop.block.pos = chunk_tile_to_world_tile(key, vec2l{3, 3});
        workshop.block.owner_id = 1;
        workshop.type = WORKSHOP_TYPE::MILL;
        workshop.workshopstate = WORKSHOP_STATE::IDLE;
        workshop.orders.push_back(CraftOrder{.id = workshop.block.id, .state = CRAFT_ORDER_STATE::INPROGRESS,
                                             .type = CRAFT_ORDER_TYPE::MANY, .amount = 3});
        if (!insert_block_into_world_storage(get_chunk(key), workshop)) std::abort();
    }
}

void run(benchmark::State& state, bool workshops) {
    ::context().logger = [](Context&, std::string_view, void*, const Log_Info&) {};
    world.start();
    load_chunks();
    if (workshops) place_workshops();
    s64 created = 0;
    for (auto _ : state) created += schedule_authoritative_workshop_crafts();
    if (created != 0) std::abort();
    state.counters["per_chunk"] = benchmark::Counter(static_cast<double>(CHUNKS),
                                                     benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    if (workshops)
        state.counters["per_workshop"] = benchmark::Counter(
            static_cast<double>(WORKSHOPS), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
    world.stop();
}

void BM_NothingToSchedule_Chunks(benchmark::State& state) { run(state, false); }
void BM_NothingToSchedule_ChunksAndWorkshops(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_NothingToSchedule_Chunks)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_NothingToSchedule_ChunksAndWorkshops)->Unit(benchmark::kMicrosecond);

}  // namespace
