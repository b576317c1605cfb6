// The haul scheduler's frame.
//
// Scan: eight groups of one chunk, 1 000 ground stacks each (125 loose logs, the rest berries), and 100 or
// 1 000 fobbles of ten players spread over the groups. "full": every player's stockpile is full, so no log
// can go anywhere; "no_hauler_here": one more player has room but no fobble in any group, so every group is
// passed over before the nearest-fobble search. Reported per ground stack.
//
// Nearest and Far: see `Nearest_World` and `Far_World` below.
//
// Hauls: one group, 100 loose logs and one 32 × 32 stockpile of the owner of the one (busy) fobble; a frame
// schedules all 100 hauls. Reported per haul; the owner has no idle fobble, so the wake-up finds nobody.
//
// The per-item counters are CPU time (seconds, printed with their prefix) divided by the items.

#include "game/behaviour/fobble_needs.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/entity_storage.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/stockpile/stockpile_table.h"
#include "game/stockpile/stockpile_world.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr s64 GROUPS = 8;
constexpr s64 STACKS_PER_GROUP = 1000;
constexpr s64 LOGS_PER_GROUP = 125;
constexpr player_id PLAYERS = 10;
constexpr player_id ROOMY = 99;

struct Bench_World {
    Test_World world;
    std::vector<ChunkGroup*> groups;
    entity_id next_entity = 1;

    Bench_World() {
        world.start();
        world.clock.rate = 0.0;
    }
    ~Bench_World() {
        deinit_authoritative_stockpiles();
        deinit_authoritative_players();
        reset_authoritative_host();
        world.stop();
    }
    static void add_player(player_id id) {
        if (!Test_World::add_player_with_task_manager(id)) std::abort();
    }
    ChunkGroup* add_group(s64 g) {
        Chunk* chunk = Test_World::grass_chunk_in_its_own_group(chunk_key(g, 0));
        if (!chunk) std::abort();
        groups.push_back(chunk->group);
        return chunk->group;
    }
    void add_fobble(player_id owner, world_tile at, FOBBLE_STATE state) {
        Fobble fobble{};
        fobble.entity.id = next_entity++;
        fobble.entity.owner_id = owner;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = tile_to_world_center(at);
        fobble.state = state;
        ChunkGroup* group = get_chunk_group(at);
        if (!entity_storage_add(&group->entities, fobble)) std::abort();
        register_entity_in_group(fobble.entity.id, group);
    }
    static item_id put_on_ground(world_tile at, s64 count, const TypeInfo* kind, player_id owner) {
        ItemStack stack = create_item_stack(kind, count, 0, owner);
        chunk_group_id pool = 0;
        const ItemOwner ground = make_chunk_group_item_owner(get_chunk_group(at)->id);
        if (!item_pool_id_for_owner(ground, at, &pool)) std::abort();
        ItemSlot slot;
        slot.owner = ground;
        slot.pos = at;
        if (!item_pool_add(pool, stack, slot)) std::abort();
        return stack.id;
    }
    // Every slot of the stockpile reserved.
    static void fill(Stockpile* stockpile) {
        for (ItemSlot& slot : stockpile->item_slots.slots) slot.state = ITEM_SLOT_STATE::RESERVED;
        stockpile_recount_current(stockpile);
    }
};

void scan(benchmark::State& state, bool roomy_player) {
    const s64 fobbles = state.range(0);
    Bench_World w;
    for (player_id p = 1; p <= PLAYERS; ++p) w.add_player(p);
    for (s64 g = 0; g < GROUPS; ++g) w.add_group(g);
    for (s64 g = 0; g < GROUPS; ++g) {
        for (s64 i = 0; i < STACKS_PER_GROUP; ++i) {
            const world_tile at{g * 32 + i % 32, i / 32};
            const bool log = i % (STACKS_PER_GROUP / LOGS_PER_GROUP) == 0;
            Bench_World::put_on_ground(at, 3, log ? type_of<Log>() : type_of<Berry>(), 1);
        }
    }
    for (s64 f = 0; f < fobbles; ++f) {
        const s64 g = f % GROUPS;
        w.add_fobble(static_cast<player_id>(1 + f % PLAYERS), {g * 32 + (f / GROUPS) % 32, 31}, FOBBLE_STATE::IDLE);
    }
    for (player_id p = 1; p <= PLAYERS; ++p)
        Bench_World::fill(create_stockpile_in_world(p, {static_cast<s64>(p) * 3, 40}, {static_cast<s64>(p) * 3 + 2, 42}));
    if (roomy_player) {
        w.add_player(ROOMY);
        create_stockpile_in_world(ROOMY, {0, 50}, {4, 54});
    }
    for (auto _ : state) {
        const s64 made = schedule_stockpile_hauling();
        if (made != 0) state.SkipWithError("a haul was made");
        benchmark::DoNotOptimize(made);
    }
    state.counters["per_ground_stack"] = benchmark::Counter(
        static_cast<double>(state.iterations()) * GROUPS * STACKS_PER_GROUP,
        benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

void BM_SchedulerScanAllFull(benchmark::State& state) { scan(state, false); }
void BM_SchedulerScanNoHaulerHere(benchmark::State& state) { scan(state, true); }
BENCHMARK(BM_SchedulerScanAllFull)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_SchedulerScanNoHaulerHere)->Arg(100)->Arg(1000)->Unit(benchmark::kMicrosecond);

// Nearest: the same eight groups and stacks; the ten full players' fobbles stand beside the log columns and
// one fobble of a player with room stands in each group's corner, so every log reaches the nearest-worker
// search and its answer is always a full player's worker: no haul. The anchor asks `get_closest_fobble`, the
// walk over every worker of the group, for the same logs. Reported per log, as the workers grow.
struct Nearest_World {
    Bench_World w;
    std::vector<world_tile> logs;

    explicit Nearest_World(s64 fobbles) {
        for (player_id p = 1; p <= PLAYERS; ++p) w.add_player(p);
        w.add_player(ROOMY);
        for (s64 g = 0; g < GROUPS; ++g) w.add_group(g);
        for (s64 g = 0; g < GROUPS; ++g) {
            for (s64 i = 0; i < STACKS_PER_GROUP; ++i) {
                const world_tile at{g * 32 + i % 32, i / 32};
                const bool log = i % (STACKS_PER_GROUP / LOGS_PER_GROUP) == 0;
                Bench_World::put_on_ground(at, 3, log ? type_of<Log>() : type_of<Berry>(), 1);
                if (log) logs.push_back(at);
            }
            w.add_fobble(ROOMY, {g * 32 + 31, 31}, FOBBLE_STATE::HUNTING);
        }
        for (s64 f = 0; f < fobbles; ++f) {
            const s64 g = f % GROUPS;
            const s64 k = f / GROUPS;
            w.add_fobble(static_cast<player_id>(1 + f % PLAYERS), {g * 32 + 8 * (k % 4) + 1, (k / 4) % 32}, FOBBLE_STATE::HUNTING);
        }
        for (player_id p = 1; p <= PLAYERS; ++p)
            Bench_World::fill(create_stockpile_in_world(p, {static_cast<s64>(p) * 3, 40}, {static_cast<s64>(p) * 3 + 2, 42}));
        create_stockpile_in_world(ROOMY, {0, 50}, {4, 54});
    }
};

void count_per_log(benchmark::State& state, const std::vector<world_tile>& logs) {
    state.counters["per_log"] = benchmark::Counter(static_cast<double>(state.iterations() * logs.size()),
                                                   benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

// Frames of the scheduler that make no haul; `first_pass_hauls`: a pass before them schedules the hauls
// there are, so that the frames measured find those reserved.
template <class World>
void frames_without_a_haul(benchmark::State& state, bool first_pass_hauls) {
    World world(state.range(0));
    if (first_pass_hauls && schedule_stockpile_hauling() == 0) state.SkipWithError("no log lies nearest a worker with room");
    for (auto _ : state) {
        const s64 made = schedule_stockpile_hauling();
        if (made != 0) state.SkipWithError("a haul was made");
        benchmark::DoNotOptimize(made);
    }
    count_per_log(state, world.logs);
}

// The anchor: `get_closest_fobble`, the walk over every worker of the group, for every log.
template <class World>
void closest_fobble_walk_of_every_log(benchmark::State& state) {
    World world(state.range(0));
    for (auto _ : state) {
        for (world_tile at : world.logs) benchmark::DoNotOptimize(get_closest_fobble(at));
    }
    count_per_log(state, world.logs);
}

void BM_SchedulerNearestWorkerOfEveryLog(benchmark::State& state) { frames_without_a_haul<Nearest_World>(state, false); }
BENCHMARK(BM_SchedulerNearestWorkerOfEveryLog)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

void BM_ClosestFobbleWalkOfEveryLog(benchmark::State& state) { closest_fobble_walk_of_every_log<Nearest_World>(state); }
BENCHMARK(BM_ClosestFobbleWalkOfEveryLog)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

// Far: one group of 4 × 4 chunks (128 × 128 tiles) with 1 000 loose logs spread over it; the ten full
// players' workers stand all over it, and the 32 workers of the one player with room in its first chunk, as
// a group of several homes holds them once most homes' stockpiles are full. Most logs lie far from every
// worker who could haul them; the anchor again asks `get_closest_fobble` for every log. Reported per log.
struct Far_World {
    Bench_World w;
    std::vector<world_tile> logs;

    explicit Far_World(s64 fobbles) {
        constexpr s64 SIDE = 4 * 32;
        for (player_id p = 1; p <= PLAYERS; ++p) w.add_player(p);
        w.add_player(ROOMY);
        ChunkGroup* group = nullptr;
        for (s64 y = 0; y < 4; ++y)
            for (s64 x = 0; x < 4; ++x) {
                Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(x, y));
                if (!chunk || (group && chunk->group != group)) std::abort();
                group = chunk->group;
            }
        for (s64 i = 0; i < 1000; ++i) {
            const world_tile at{(i * 37) % SIDE, (i * 61) % SIDE};
            Bench_World::put_on_ground(at, 3, type_of<Log>(), 1);
            logs.push_back(at);
        }
        for (s64 f = 0; f < fobbles; ++f)
            w.add_fobble(static_cast<player_id>(1 + f % PLAYERS), {(f * 53) % SIDE, (f * 29 + 7) % SIDE}, FOBBLE_STATE::HUNTING);
        for (s64 f = 0; f < 32; ++f) w.add_fobble(ROOMY, {f % 8, f / 8}, FOBBLE_STATE::HUNTING);
        for (player_id p = 1; p <= PLAYERS; ++p)
            Bench_World::fill(create_stockpile_in_world(p, {static_cast<s64>(p) * 3, 200}, {static_cast<s64>(p) * 3 + 2, 202}));
        // Room for every log the roomy player's workers stand nearest, and to spare.
        create_stockpile_in_world(ROOMY, {96, 96}, {126, 126});
    }
};

void BM_SchedulerLogsFarFromAnyHauler(benchmark::State& state) { frames_without_a_haul<Far_World>(state, true); }
BENCHMARK(BM_SchedulerLogsFarFromAnyHauler)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

void BM_ClosestFobbleWalkOfEveryFarLog(benchmark::State& state) { closest_fobble_walk_of_every_log<Far_World>(state); }
BENCHMARK(BM_ClosestFobbleWalkOfEveryFarLog)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

void BM_FrameOfHundredHauls(benchmark::State& state) {
    constexpr s64 HAULS = 100;
    Bench_World w;
    w.add_player(1);
    w.add_group(0);
    w.add_fobble(1, {16, 16}, FOBBLE_STATE::HUNTING);  // busy: the wake-up finds nobody idle
    std::vector<item_id> logs;
    for (s64 i = 0; i < HAULS; ++i) logs.push_back(Bench_World::put_on_ground({i % 32, i / 32}, 2, type_of<Log>(), 1));
    Stockpile* made = create_stockpile_in_world(1, {0, 40}, {32, 72});
    const stockpile_id pile = made->id;
    TaskManager* manager = get_player(1)->task_manager;
    for (auto _ : state) {
        const s64 hauls = schedule_stockpile_hauling();
        state.PauseTiming();
        if (hauls != HAULS) state.SkipWithError("not every log got its haul");
        // Back to the start: the hauls go, the logs and the grid are free again, the journals empty.
        const std::vector<task_id> queued = manager->taskqueue;
        for (task_id id : queued) task_remove_from_storage(get_task(id));
        for (item_id id : logs) item_state_clear(&get_item(id)->state, ITEM_STATE::RESERVED);
        Stockpile* stockpile = get_stockpile(pile);
        init_stockpile_slots(stockpile);
        stockpile_recount_current(stockpile);
        for (ChunkGroup& group : world_tilemap.chunk_groups) clear_committed_change_journal(&group.committed_changes);
        clear_committed_change_journal(&authoritative_host.committed_changes);
        state.ResumeTiming();
    }
    state.counters["per_haul"] = benchmark::Counter(static_cast<double>(state.iterations()) * HAULS,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FrameOfHundredHauls)->Unit(benchmark::kMicrosecond);

}  // namespace
