// The haul scheduler and the choice of a stockpile in a world that holds the whole stockpile budget, beside
// the same work in a world of few stockpiles: each benchmark runs at both sizes in one run, so that their
// ratio reads straight off the output.
//
// The world's stockpiles: 384 players, each with its share of the stockpiles (32 768 in all, or 384, one
// each), 4 × 8 tiles in the player's own home chunk far from the loaded land, half of their slots taken.
// None of those players has a fobble in the loaded land.
//
// IdlePass: one loaded chunk with 100 loose logs whose only worker's owner has no room (every one of its
// stockpiles full): the frame's pass finds no haul to make, as an idle world's does. Reported per frame.
// FindBest: the asking owner holds 100 stockpiles of the world, 3/4 full, spread over its home; the choice
// for a log at a spread of tiles, and the reachable choice beside it. Reported per call.
// WholeTableWalkAnchor: the walk of every stockpile the pass and the choice made before the table kept its
// indexes, for scale.
// HundredHauls: the frame of `BM_FrameOfHundredHauls` (stockpile_bench.cpp), 100 hauls into one stockpile,
// with the world's stockpiles beside it. Reported per haul.

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/entity_storage.h"
#include "game/object/records/fobble.h"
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

constexpr s64 HOMES = 384;
constexpr player_id FIRST_HOME_OWNER = 1000;
constexpr player_id WORKER_OWNER = 1;

struct Budget_World {
    Test_World world;
    entity_id next_entity = 1;

    Budget_World() {
        world.start();
        world.clock.rate = 0.0;
        if (!Test_World::add_player_with_task_manager(WORKER_OWNER)) std::abort();
        if (!Test_World::grass_chunk_in_its_own_group(chunk_key(0, 0))) std::abort();
    }
    ~Budget_World() {
        deinit_authoritative_stockpiles();
        deinit_authoritative_players();
        reset_authoritative_host();
        world.stop();
    }

    static void clear_journals() {
        for (ChunkGroup& group : world_tilemap.chunk_groups) clear_committed_change_journal(&group.committed_changes);
        clear_committed_change_journal(&authoritative_host.committed_changes);
    }

    // `count` stockpiles of 4 × 8 tiles of the owner, laid in the chunk at (cx, cy) and on, each with the
    // given share of its slots reserved (from its first slot on).
    static std::vector<stockpile_id> lay(player_id owner, s64 count, s64 cx, s64 cy, s64 taken_of_32) {
        std::vector<stockpile_id> made;
        for (s64 i = 0; i < count; ++i) {
            const world_tile start{cx * 32 + (i % 8) * 4, cy * 32 + (i / 8) % 4 * 8 + (i / 32) * 32};
            Stockpile* stockpile = create_stockpile_in_world(owner, start, {start.x + 4, start.y + 8});
            if (!stockpile) std::abort();
            for (s64 s = 0; s < taken_of_32; ++s) stockpile->item_slots.slots[static_cast<std::size_t>(s)].state = ITEM_SLOT_STATE::RESERVED;
            stockpile_recount_current(stockpile);
            made.push_back(stockpile->id);
        }
        return made;
    }

    // The world's stockpiles: `total` over the 384 homes, far from the loaded chunk.
    static void lay_homes(s64 total) {
        for (s64 h = 0; h < HOMES; ++h) {
            const s64 share = total / HOMES + (h < total % HOMES ? 1 : 0);
            lay(FIRST_HOME_OWNER + static_cast<player_id>(h), share, 100 + (h % 32) * 4, 100 + (h / 32) * 4, 16);
        }
        clear_journals();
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
    static item_id put_log(world_tile at) {
        ItemStack stack = create_item_stack(type_of<Log>(), 2, 0, WORKER_OWNER);
        chunk_group_id pool = 0;
        const ItemOwner ground = make_chunk_group_item_owner(get_chunk_group(at)->id);
        if (!item_pool_id_for_owner(ground, at, &pool)) std::abort();
        ItemSlot slot;
        slot.owner = ground;
        slot.pos = at;
        if (!item_pool_add(pool, stack, slot)) std::abort();
        return stack.id;
    }
};

void BM_BudgetIdlePass(benchmark::State& state) {
    Budget_World w;
    Budget_World::lay_homes(state.range(0));
    w.add_fobble(WORKER_OWNER, {16, 16}, FOBBLE_STATE::HUNTING);
    Budget_World::lay(WORKER_OWNER, 2, 0, 2, 32);  // full
    for (s64 i = 0; i < 100; ++i) Budget_World::put_log({i % 32, i / 32});
    for (auto _ : state) {
        const s64 made = schedule_stockpile_hauling();
        if (made != 0) state.SkipWithError("a haul was made");
        benchmark::DoNotOptimize(made);
    }
    state.counters["stockpiles"] = static_cast<double>(authoritative_stockpiles.size());
}
BENCHMARK(BM_BudgetIdlePass)->Arg(HOMES)->Arg(32768)->Unit(benchmark::kMicrosecond);

template <bool reachable>
void find_best(benchmark::State& state) {
    Budget_World w;
    Budget_World::lay_homes(state.range(0));
    // The asking owner's 100 stockpiles, 24 of 32 slots taken, in and beside the loaded chunk.
    Budget_World::lay(WORKER_OWNER, 100, 0, 0, 24);
    Budget_World::clear_journals();
    std::vector<world_tile> from;
    for (s64 i = 0; i < 64; ++i) from.push_back({(i * 7) % 32, (i * 13) % 32});
    std::size_t next = 0;
    for (auto _ : state) {
        const world_tile at = from[next++ % from.size()];
        Stockpile* best = reachable ? find_best_reachable_stockpile_for_owner(WORKER_OWNER, at)
                                    : find_best_stockpile_for_owner(WORKER_OWNER, at);
        if (!best) state.SkipWithError("no stockpile found");
        benchmark::DoNotOptimize(best);
    }
    state.counters["stockpiles"] = static_cast<double>(authoritative_stockpiles.size());
}
void BM_BudgetFindBest(benchmark::State& state) { find_best<false>(state); }
void BM_BudgetFindBestReachable(benchmark::State& state) { find_best<true>(state); }
BENCHMARK(BM_BudgetFindBest)->Arg(HOMES)->Arg(32768)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_BudgetFindBestReachable)->Arg(HOMES)->Arg(32768)->Unit(benchmark::kMicrosecond);

// The anchor: what the pass and the choice cost when they walked the whole table, each stockpile's grid up to
// its first free slot: the owners with room gathered once (as the pass did every frame), and the choice for
// one log (the pass made it twice a log). Reported per walk.
void BM_BudgetWholeTableWalkAnchor(benchmark::State& state) {
    Budget_World w;
    Budget_World::lay_homes(state.range(0));
    Budget_World::lay(WORKER_OWNER, 100, 0, 0, 24);
    Budget_World::clear_journals();
    for (auto _ : state) {
        s64 with_room = 0;
        for (const auto& [id, stockpile] : authoritative_stockpiles) {
            if (stockpile.current >= stockpile.capacity) continue;
            for (const ItemSlot& slot : stockpile.item_slots.slots)
                if (slot.state == ITEM_SLOT_STATE::NONE) {
                    with_room += 1;
                    break;
                }
        }
        benchmark::DoNotOptimize(with_room);
    }
    state.counters["stockpiles"] = static_cast<double>(authoritative_stockpiles.size());
}
BENCHMARK(BM_BudgetWholeTableWalkAnchor)->Arg(HOMES)->Arg(32768)->Unit(benchmark::kMicrosecond);

void BM_BudgetHundredHauls(benchmark::State& state) {
    constexpr s64 HAULS = 100;
    Budget_World w;
    Budget_World::lay_homes(state.range(0));
    w.add_fobble(WORKER_OWNER, {16, 16}, FOBBLE_STATE::HUNTING);  // busy: the wake-up finds nobody idle
    std::vector<item_id> logs;
    for (s64 i = 0; i < HAULS; ++i) logs.push_back(Budget_World::put_log({i % 32, i / 32}));
    const stockpile_id pile = create_stockpile_in_world(WORKER_OWNER, {0, 8}, {32, 31})->id;
    Budget_World::clear_journals();
    TaskManager* manager = get_player(WORKER_OWNER)->task_manager;
    for (auto _ : state) {
        const s64 hauls = schedule_stockpile_hauling();
        state.PauseTiming();
        if (hauls != HAULS) state.SkipWithError("not every log got its haul");
        const std::vector<task_id> queued = manager->taskqueue;
        for (task_id id : queued) task_remove_from_storage(get_task(id));
        for (item_id id : logs) item_state_clear(&get_item(id)->state, ITEM_STATE::RESERVED);
        Stockpile* stockpile = get_stockpile(pile);
        init_stockpile_slots(stockpile);
        stockpile_recount_current(stockpile);
        Budget_World::clear_journals();
        state.ResumeTiming();
    }
    state.counters["per_haul"] = benchmark::Counter(static_cast<double>(state.iterations()) * HAULS,
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
    state.counters["stockpiles"] = static_cast<double>(authoritative_stockpiles.size());
}
BENCHMARK(BM_BudgetHundredHauls)->Arg(HOMES)->Arg(32768)->Unit(benchmark::kMicrosecond);

}  // namespace
