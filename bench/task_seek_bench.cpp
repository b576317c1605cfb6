// Seeking work when there is none to take, and waking a player's fobbles.
//
// - a repeated fruitless seek of one fobble with 10 and with 1 000 roots whose leaves wait on a deferral:
//   nothing the walk depends on changes, so the seek returns before walking (target: at most 100 ns per
//   seek, and at most 1.5 times apart between 10 and 1 000 roots).
// - the same seek walking every time (the shortcut off) over 1 000 deferred roots: the cost of the plain
//   walk per root (target: at most 150 ns per deferred root).
// - waking a player whose 1 000 fobbles, 125 in each of 8 groups, are all busy (target: at most 10 ns per
//   fobble).

#include "definitions/context.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/object/entity_storage.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_clock.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/task/task_trees.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>

namespace {

constexpr player_id OWNER = 1;
f64 now = 1000.0;

struct Seek_World {
    Test_World world;
    std::vector<entity_id> fobbles;

    Seek_World() {
        ::context().logger = [](Context&, std::string_view, void*, const Log_Info&) {};
        world.start();
        set_task_clock_source(&now);
        Test_World::add_player_with_task_manager(OWNER);
    }
    ~Seek_World() {
        set_task_clock_source(nullptr);
        task_seek_shortcut_enabled = true;
        deinit_authoritative_players();
        world.stop();
    }

    // Groups 1 to `groups`, each one READY chunk in a row, with `per_group` fobbles of the owner.
    void populate(s64 groups, s64 per_group, bool busy) {
        entity_id next = 1;
        for (s64 g = 0; g < groups; ++g) {
            ChunkGroup* group = Test_World::grass_chunk_in_its_own_group(chunk_key(g, 0))->group;
            for (s64 n = 0; n < per_group; ++n) {
                Fobble fobble{};
                fobble.entity.id = next++;
                fobble.entity.owner_id = OWNER;
                fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
                fobble.entity.p = world_pos{static_cast<f32>(g * 1024 + 16), static_cast<f32>(n % 32 * 32 + 16)};
                fobble.assigned = busy;
                fobble.taskid = busy ? 1 : 0;
                entity_storage_add(&group->entities, fobble);
                register_entity_in_group(fobble.entity.id, group);
                fobbles.push_back(fobble.entity.id);
            }
        }
    }

    // Roots whose leaves wait for their material until long after the run.
    void deferred_roots(s64 count) {
        TaskManager* manager = get_player(OWNER)->task_manager;
        for (s64 n = 0; n < count; ++n) {
            WoodCutTask cut{};
            init_task_header(&cut.task, manager, OWNER, 0);
            cut.task.location = {n % 32, 5};
            cut.task.next_assignment_attempt_time = now + 1.0e9;
            if (!task_add_root(manager, cut)) std::abort();
        }
    }
};

void BM_RepeatedFruitlessSeek(benchmark::State& state) {
    Seek_World world;
    world.populate(1, 1, false);
    world.deferred_roots(state.range(0));
    Fobble* fobble = get_fobble(world.fobbles[0]);
    fobble_seek_task(fobble);  // the one walk; every later seek may skip it
    for (auto _ : state) fobble_seek_task(fobble);
    if (fobble->assigned) std::abort();
}
BENCHMARK(BM_RepeatedFruitlessSeek)->Arg(10)->Arg(1000);

void BM_FullWalkPerDeferredRoot(benchmark::State& state) {
    Seek_World world;
    world.populate(1, 1, false);
    world.deferred_roots(state.range(0));
    task_seek_shortcut_enabled = false;
    Fobble* fobble = get_fobble(world.fobbles[0]);
    for (auto _ : state) fobble_seek_task(fobble);
    state.SetItemsProcessed(state.iterations() * state.range(0));
}
BENCHMARK(BM_FullWalkPerDeferredRoot)->Arg(1000);

void BM_WakeBusyFobblesOver8Groups(benchmark::State& state) {
    Seek_World world;
    world.populate(8, 125, true);
    world.deferred_roots(10);
    Player* owner = get_player(OWNER);
    for (auto _ : state) notify_idle_fobble_of_new_task(owner);
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_WakeBusyFobblesOver8Groups);

}  // namespace
