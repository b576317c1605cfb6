// The frame's timetable pass: 1 000 fobbles in eight groups of four chunks, all asleep on their own sleep
// tasks in a SLEEP hour (owned by one player, or one fobble each by 1 000 players), and all idle in a WORK hour
// with empty queues, where every fobble seeks on every pass; and asleep again, met in another order on every
// pass. The pass is measured alone, per fobble; and once more among twenty thousand accounts without fobbles.

#include "bench/bench_world.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/player_timetable.h"
#include "game/task/default_timetable.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/task/task_trees.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <vector>

namespace {

constexpr s64 FOBBLES = 1000;
constexpr s64 GROUPS = 8;
constexpr s64 CHUNKS_SIDE = 2;  // four chunks a group
constexpr f64 SLEEP_HOUR = 2 * 3600.0 + 60.0;
constexpr f64 WORK_HOUR = 8 * 3600.0 + 60.0;

struct Timetable_World_Bench {
    Test_World world;
    std::vector<ChunkGroup*> groups;

    // `accounts` more players without a fobble: the accounts an old world keeps.
    Timetable_World_Bench(s64 players, bool asleep, s64 accounts = 0) {
        world.start();
        world.clock.rate = 0.0;
        groups = add_grass_groups(GROUPS, CHUNKS_SIDE);
        for (player_id id = 1; id <= static_cast<player_id>(players); ++id)
            initialize_player_timetable(Test_World::add_player_with_task_manager(id));
        for (s64 n = 0; n < accounts; ++n)
            initialize_player_timetable(Test_World::add_player_with_task_manager(static_cast<player_id>(players + 1 + n)));
        for (s64 n = 0; n < FOBBLES; ++n) {
            ChunkGroup* group = groups[static_cast<std::size_t>(n % GROUPS)];
            const player_id owner = static_cast<player_id>(1 + n % players);
            Fobble* stored = add_bench_fobble(group, n, owner);
            if (!asleep) continue;
            TaskManager* manager = get_player(owner)->task_manager;
            SleepTask sleep{};
            init_task_header(&sleep.task, manager, owner, 0);
            sleep.task.location = world_to_tile(stored->entity.p);
            sleep.bedid = static_cast<block_id>(100000 + n);
            sleep.target_fobble_id = stored->entity.id;
            SleepTask* stored_task = task_add_root(manager, sleep);
            if (!stored_task || !task_assign(&stored_task->task, stored)) std::abort();
            stored_task->task.state = TASK_STATE::RUNNING;
            stored->state = FOBBLE_STATE::SLEEPING;
        }
        // The first pass settles what each fobble is in; the measured ones find nothing to change.
        reconcile_all_player_timetables(asleep ? SLEEP_HOUR : WORK_HOUR);
        clear_journals();
    }
    ~Timetable_World_Bench() {
        world.stop();
        deinit_authoritative_players();
        reset_authoritative_host();
    }
    void clear_journals() {
        for (ChunkGroup* group : groups) clear_committed_change_journal(&group->committed_changes);
        clear_committed_change_journal(&authoritative_host.committed_changes);
    }
};

void per_fobble(benchmark::State& state) {
    state.SetItemsProcessed(state.iterations() * FOBBLES);
    state.counters["ns_per_fobble"] = benchmark::Counter(static_cast<double>(state.iterations() * FOBBLES),
                                                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                         benchmark::Counter::kIs1000);
}

// Target: at most 100 ns per fobble, with one player or with 1 000.
void BM_PassOverSleepingFobbles(benchmark::State& state) {
    Timetable_World_Bench bench(state.range(0), true);
    for (auto _ : state) benchmark::DoNotOptimize(reconcile_all_player_timetables(SLEEP_HOUR));
    for (ChunkGroup* group : bench.groups)
        if (!group->committed_changes.changes.empty()) std::abort();  // nothing changed on the way
    per_fobble(state);
}
BENCHMARK(BM_PassOverSleepingFobbles)->Arg(1)->Arg(1000)->ArgName("players");

// The same pass when every walk meets the fobbles in another order, as when fobbles cross into other groups:
// the groups' list is turned around between passes. Anchor: the pass above, whose walk never changes.
void BM_PassOverSleepingFobblesMetInAnotherOrder(benchmark::State& state) {
    Timetable_World_Bench bench(state.range(0), true);
    std::vector<ChunkGroup*>& order = world_tilemap.active_groups;
    for (auto _ : state) {
        std::reverse(order.begin(), order.end());
        benchmark::DoNotOptimize(reconcile_all_player_timetables(SLEEP_HOUR));
    }
    for (ChunkGroup* group : bench.groups)
        if (!group->committed_changes.changes.empty()) std::abort();  // nothing changed on the way
    per_fobble(state);
}
BENCHMARK(BM_PassOverSleepingFobblesMetInAnotherOrder)->Arg(1)->Arg(1000)->ArgName("players");

// Target: at most 150 ns per fobble, seeks included.
void BM_PassOverIdleFobblesInAWorkHour(benchmark::State& state) {
    Timetable_World_Bench bench(state.range(0), false);
    for (auto _ : state) benchmark::DoNotOptimize(reconcile_all_player_timetables(WORK_HOUR));
    per_fobble(state);
}
BENCHMARK(BM_PassOverIdleFobblesInAWorkHour)->Arg(1)->Arg(1000)->ArgName("players");

// The sleeping pass of three players' fobbles in a world of 3 accounts and in one of 20 003: the accounts
// that never had a fobble are to cost the pass nothing (target: the two within a few per cent).
void BM_PassAmongAccountsWithoutFobbles(benchmark::State& state) {
    Timetable_World_Bench bench(3, true, state.range(0) - 3);
    for (auto _ : state) benchmark::DoNotOptimize(reconcile_all_player_timetables(SLEEP_HOUR));
    per_fobble(state);
}
BENCHMARK(BM_PassAmongAccountsWithoutFobbles)->Arg(3)->Arg(20003)->ArgName("accounts");

}  // namespace
