// The fobble step of working fobbles: 1 000 fobbles in eight groups of 16 chunks, each ticking a running
// tree (its leaves answer RUNNING) on a task among 10 000 stored tasks of 10 players, so that every step
// finds its task by id among ten players' storages, lowers hunger, ticks root, sequence and leaf and records
// the fobble. Once on one thread, and as whole frames of the groups' threads.

#include "bench/bench_world.h"
#include "game/behaviour/behaviour_builders.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/behaviour/fobble_update.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_header.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr f32 DT = 1.0f / 240.0f;
constexpr s64 FOBBLES = 1000;
constexpr s64 PLAYERS = 10;
constexpr s64 TASKS_PER_PLAYER = 1000;
constexpr s64 GROUPS = 8;
constexpr s64 CHUNKS_SIDE = 4;  // 16 chunks a group

BehaviourReturnType keep_running(Fobble*, BehaviourNode*, Task*, f32) { return BehaviourReturnType::RUNNING; }

struct Working_World {
    Test_World world;
    std::vector<ChunkGroup*> groups;
    std::vector<Fobble*> fobbles;

    // `fobble_groups` of the eight groups get the fobbles, spread evenly.
    explicit Working_World(s64 fobble_groups) {
        world.start();
        reset_behaviour_tick_table();
        set_behaviour_tick(BEHAVIOUR_NODE_TYPE::WALK, keep_running);
        groups = add_grass_groups(GROUPS, CHUNKS_SIDE);
        // Ten players whose task ids interleave, as ids from one counter do when players make tasks at once.
        for (player_id id = 1; id <= static_cast<player_id>(PLAYERS); ++id) {
            Test_World::add_player_with_task_manager(id);
        }
        std::vector<Task*> tasks;
        for (s64 n = 0; n < TASKS_PER_PLAYER; ++n) {
            for (player_id id = 1; id <= static_cast<player_id>(PLAYERS); ++id) {
                TaskManager* manager = get_player(id)->task_manager;
                WoodCutTask cut{};
                init_task_header(&cut.task, manager, id, 0);
                cut.task.location = world_tile(n % 128, n / 128);
                tasks.push_back(&task_add_root(manager, cut)->task);
            }
        }
        for (s64 n = 0; n < FOBBLES; ++n) {
            ChunkGroup* group = groups[static_cast<std::size_t>(n % fobble_groups)];
            Task* task = tasks[static_cast<std::size_t>(n * 10 + n % PLAYERS)];
            Fobble* stored = add_bench_fobble(group, n, task->owner_id);
            // Picked up as the step picks up: assigned, started, its tree built.
            task->state = TASK_STATE::RUNNING;
            task->assigned_fobble_id = stored->entity.id;
            stored->assigned = true;
            stored->taskid = task->id;
            stored->state = FOBBLE_STATE::WOODCUTTING;
            stored->behaviour = make_woodcutbehaviour(false);
            fobbles.push_back(stored);
        }
        chunk_group_update_table = {};
        install_fobble_update(&chunk_group_update_table);
    }
    ~Working_World() {
        world.stop();
        chunk_group_update_table = {};
        reset_behaviour_tick_table();
        deinit_authoritative_players();
        reset_authoritative_host();
    }
    void clear_journals() {
        for (ChunkGroup* group : groups) clear_committed_change_journal(&group->committed_changes);
    }
};

// Target: at most 250 ns CPU per step of a working fobble on one thread.
void BM_WorkingFobbleStep(benchmark::State& state) {
    Working_World working(GROUPS);
    s64 rounds = 0;
    for (auto _ : state) {
        for (Fobble* fobble : working.fobbles) update(fobble, DT);
        if (++rounds % 64 == 0) {
            state.PauseTiming();
            working.clear_journals();
            for (Fobble* fobble : working.fobbles) fobble->hunger = 100.0f;
            state.ResumeTiming();
        }
    }
    for (Fobble* fobble : working.fobbles)
        if (!fobble->behaviour || fobble->state != FOBBLE_STATE::WOODCUTTING) std::abort();
    state.SetItemsProcessed(state.iterations() * FOBBLES);
    state.counters["ns_per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * FOBBLES),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                       benchmark::Counter::kIs1000);
}
BENCHMARK(BM_WorkingFobbleStep);

// Target: on four or more cores, the frame of eight groups stepping 125 working fobbles each takes no more wall
// time than the frame of one group stepping all 1 000. A frame of 0.05 s is twelve steps.
void BM_GroupsStepWorkingFobbles(benchmark::State& state) {
    Working_World working(state.range(0));
    for (auto _ : state) {
        run_chunk_groups(0.05);
        state.PauseTiming();
        working.clear_journals();
        state.ResumeTiming();
    }
    state.counters["fobbles"] = static_cast<double>(FOBBLES);
}
BENCHMARK(BM_GroupsStepWorkingFobbles)->Arg(1)->Arg(8)->ArgName("fobble_groups")->UseRealTime()->Unit(benchmark::kMillisecond);

}  // namespace
