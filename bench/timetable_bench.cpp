// The frame's timetable pass: 1 000 fobbles in eight groups of four chunks, all asleep on their own sleep
// tasks in a SLEEP hour (owned by one player, or one fobble each by 1 000 players), and all idle in a WORK hour
// with empty queues, where every fobble seeks on every pass. The pass is measured alone, per fobble.

#include "game/chunk/chunk_geometry.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/player_timetable.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/task/task_trees.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

namespace {

constexpr s64 FOBBLES = 1000;
constexpr s64 GROUPS = 8;
constexpr s64 CHUNKS_PER_GROUP = 4;
constexpr f64 SLEEP_HOUR = 2 * 3600.0 + 60.0;
constexpr f64 WORK_HOUR = 8 * 3600.0 + 60.0;

struct Timetable_World_Bench {
    Test_World world;
    std::vector<ChunkGroup*> groups;

    Timetable_World_Bench(s64 players, bool asleep) {
        world.start();
        world.clock.rate = 0.0;
        for (s64 g = 0; g < GROUPS; ++g) {
            ChunkGroup* group = activate_new_group();
            for (s64 c = 0; c < CHUNKS_PER_GROUP; ++c) {
                Chunk* chunk = init_chunk(chunk_key(g * 2 + c % 2, c / 2));
                if (!chunk) std::abort();
                chunk->tiles.fill(TILE_TYPE::GRASS);
                chunk->generation_state = ChunkGenerationState::READY;
                chunk->group = group;
                chunk->chunk_group = group->id;
                group->chunks.push_back(chunk->key);
            }
            groups.push_back(group);
        }
        for (player_id id = 1; id <= static_cast<player_id>(players); ++id) {
            Player player;
            init_player_defaults(&player);
            player.id = id;
            initialize_player_timetable(&player);
            player.task_manager = new TaskManager;
            init_task_manager(player.task_manager);
            authoritative_players[id] = player;
        }
        for (s64 n = 0; n < FOBBLES; ++n) {
            ChunkGroup* group = groups[static_cast<std::size_t>(n % GROUPS)];
            const player_id owner = static_cast<player_id>(1 + n % players);
            Fobble fobble{};
            fobble.entity.id = static_cast<entity_id>(10 + n);
            fobble.entity.owner_id = owner;
            fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
            fobble.entity.health = 100;
            const chunk_key home = group->chunks[static_cast<std::size_t>(n % CHUNKS_PER_GROUP)];
            fobble.entity.p = tile_to_world_center(world_tile(home.x * 32 + n % 32, home.y * 32 + (n / 32) % 32));
            entity_storage_add(&group->entities, fobble);
            register_entity_in_group(fobble.entity.id, group);
            if (!asleep) continue;
            Fobble* stored = get_fobble(fobble.entity.id);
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

// Target: at most 150 ns per fobble, seeks included.
void BM_PassOverIdleFobblesInAWorkHour(benchmark::State& state) {
    Timetable_World_Bench bench(state.range(0), false);
    for (auto _ : state) benchmark::DoNotOptimize(reconcile_all_player_timetables(WORK_HOUR));
    per_fobble(state);
}
BENCHMARK(BM_PassOverIdleFobblesInAWorkHour)->Arg(1)->Arg(1000)->ArgName("players");

}  // namespace
