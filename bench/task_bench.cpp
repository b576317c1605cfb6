// Tasks by id and the churn of roots beside a large tree.
//
// - get_task over 8 players with 50 and with 5 000 tasks each, ids in a fixed random order: one index of
//   every storage answers in one probe, so the cost per lookup should stay flat as the players' storages
//   grow (target: at most 100 ns, and at most 1.5 times the cost with 50 each). Each size is run
//   with every player's tasks made together (each player's ids one run) and with the players making theirs
//   in turn, as in a live world (every player's ids spread over the whole id range).
// - a root's add plus its removal with 10 roots queued, beside 100 and 10 000 stored children: neither the
//   add's find-again nor the removal may walk the storage (target: at most 1.5 times apart).

#include "definitions/context.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "game/task/task_trees.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr player_id PLAYERS = 8;

Id_Counter task_ids;

void set_up_players() {
    // The roots' create lines are formatted as in the server, and then dropped.
    ::context().logger = [](Context&, std::string_view, void*, const Log_Info&) {};
    bind_world_runtime({.next_task_id = &task_ids});
    for (player_id id = 1; id <= PLAYERS; ++id) {
        Player player;
        init_player_defaults(&player);
        player.id = id;
        player.task_manager = new TaskManager;
        init_task_manager(player.task_manager);
        authoritative_players[id] = player;
    }
}

void tear_down_players() {
    deinit_authoritative_players();
    bind_world_runtime({});
}

task_id add_gather_task(player_id owner) {
    TaskManager* manager = get_player(owner)->task_manager;
    GatherTask task{};
    init_task_header(&task.task, manager, owner, 0);
    GatherTask* stored = task_add_to_storage(manager, task);
    if (!stored) std::abort();
    return stored->task.id;
}

// Each player gets `per_player` gather roots, one player after the other or the players in turn; the ids
// come back shuffled.
std::vector<task_id> fill(s64 per_player, bool players_in_turn) {
    std::vector<task_id> ids;
    if (players_in_turn) {
        for (s64 n = 0; n < per_player; ++n)
            for (player_id id = 1; id <= PLAYERS; ++id) ids.push_back(add_gather_task(id));
    } else {
        for (player_id id = 1; id <= PLAYERS; ++id)
            for (s64 n = 0; n < per_player; ++n) ids.push_back(add_gather_task(id));
    }
    std::shuffle(ids.begin(), ids.end(), std::mt19937_64(1337));
    return ids;
}

void BM_GetTaskAmong8Players(benchmark::State& state) {
    set_up_players();
    std::vector<task_id> ids = fill(state.range(0), state.range(1) != 0);
    std::size_t next = 0;
    for (auto _ : state) {
        Task* task = get_task(ids[next]);
        benchmark::DoNotOptimize(task);
        next = next + 1 == ids.size() ? 0 : next + 1;
    }
    state.counters["tasks_per_player"] = static_cast<double>(state.range(0));
    state.counters["players_in_turn"] = static_cast<double>(state.range(1));
    tear_down_players();
}
BENCHMARK(BM_GetTaskAmong8Players)->ArgsProduct({{50, 5000}, {0, 1}});

// One player: a build root with `children` hauls, 10 gather roots queued; each iteration adds one more
// root and removes it again.
void BM_RootAddAndRemovalBesideChildren(benchmark::State& state) {
    set_up_players();
    TaskManager* manager = get_player(1)->task_manager;
    BuildTask* site = add_build_task(manager, world_tile(1, 1), 50, 1, false);
    for (s64 n = 0; n < state.range(0); ++n) {
        BuildsiteHaulTask haul{};
        init_task_header(&haul.task, manager, 1, site->task.id);
        if (!task_add_child(manager, site->task.id, haul)) std::abort();
    }
    for (int n = 0; n < 9; ++n) {
        GatherTask root{};
        init_task_header(&root.task, manager, 1, 0);
        task_add_root(manager, root);
    }
    for (auto _ : state) {
        GatherTask value{};
        init_task_header(&value.task, manager, 1, 0);
        GatherTask* root = task_add_root(manager, value);
        if (!root || !task_remove_from_storage(&root->task)) std::abort();
    }
    state.counters["children"] = static_cast<double>(state.range(0));
    tear_down_players();
}
BENCHMARK(BM_RootAddAndRemovalBesideChildren)->Arg(100)->Arg(10000);

}  // namespace
