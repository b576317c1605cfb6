// Seeking work when there is none to take, and waking a player's fobbles.
//
// - a repeated fruitless seek of one fobble with 10 and with 1 000 roots whose leaves wait on a deferral:
//   nothing the walk depends on changes, so the seek returns before walking (target: at most 100 ns per
//   seek, and at most 1.5 times apart between 10 and 1 000 roots); the same for an owner with a day of work.
// - the same seek walking every time (the shortcut off) over 1 000 deferred roots: the cost of the plain
//   walk per root (target: at most 150 ns per deferred root).
// - waking a player whose 1 000 fobbles, 125 in each of 8 groups, are all busy (target: at most 10 ns per
//   fobble).
// - the route test of a seek as the world grows: a fobble in a square of 16, 64 and 256 READY chunks (1x, 4x,
//   16x) walks 100 roots whose work lies in a chunk no route reaches, so that every root is route-tested at
//   every seek; beside it, the chunk search that each of those tests would cost when searched (its cost grows
//   with the chunks the fobble can reach; the seek's must not). Items are roots tested.
// - bringing the component labels up to the world after a tree falls in each of those squares: the cost a
//   frame pays when a block changed.
// - a frame of seeks by a crowd of 8 and of 32 workers cut off from 100 roots, more than a root has retry
//   slots, beside the same frame with every seek walking.
// - a felled tree's logs announced to 32 players whose 160 queued roots each hold no haul waiting for logs,
//   beside the same announcement when every player's queue must be walked (a craft haul in each).

#include "definitions/context.h"
#include "game/block/block_removal.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/navigation/chunk_components.h"
#include "game/navigation/chunk_route.h"
#include "game/object/entity_storage.h"
#include "game/player/authoritative_players.h"
#include "game/task/default_timetable.h"
#include "game/task/task_clock.h"
#include "game/task/task_header.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/task/task_trees.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <vector>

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
    void deferred_roots(s64 count, player_id owner = OWNER) {
        TaskManager* manager = get_player(owner)->task_manager;
        for (s64 n = 0; n < count; ++n) {
            WoodCutTask cut{};
            init_task_header(&cut.task, manager, owner, 0);
            cut.task.location = {n % 32, 5};
            cut.task.next_assignment_attempt_time = now + 1.0e9;
            if (!task_add_root(manager, cut)) std::abort();
        }
    }
};

void repeated_fruitless_seeks(benchmark::State& state, bool day_of_work) {
    Seek_World world;
    world.populate(1, 1, false);
    world.deferred_roots(state.range(0));
    if (day_of_work) {
        PlayerTimetable day = make_default_player_timetable();
        for (FOBBLE_TIMETABLE_ACTIVITY& slot : day.slots) slot = FOBBLE_TIMETABLE_ACTIVITY::WORK;
        get_player(OWNER)->timetable = day;
    }
    Fobble* fobble = get_fobble(world.fobbles[0]);
    fobble_seek_task(fobble);  // the one walk; every later seek may skip it
    for (auto _ : state) fobble_seek_task(fobble);
    if (fobble->assigned) std::abort();
}
void BM_RepeatedFruitlessSeek(benchmark::State& state) { repeated_fruitless_seeks(state, false); }
// The same for an owner whose day is one of work, as the players' are: the hour of the day is not worked
// out while the memo holds.
void BM_RepeatedFruitlessSeekOnADayOfWork(benchmark::State& state) { repeated_fruitless_seeks(state, true); }
BENCHMARK(BM_RepeatedFruitlessSeek)->Arg(10)->Arg(1000);
BENCHMARK(BM_RepeatedFruitlessSeekOnADayOfWork)->Arg(10)->Arg(1000);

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

// A felled tree's logs announced to 32 players with 160 queued roots each, none of them a haul that waits for
// logs; the anchor gives each player a craft haul waiting for flour, so that every queue is walked, as every
// announcement walked them all before. Items are queued roots.
void announce_logs(benchmark::State& state, bool craft_hauls) {
    Seek_World world;
    constexpr player_id PLAYERS = 32;
    constexpr s64 ROOTS = 160;
    for (player_id owner = OWNER; owner < OWNER + PLAYERS; ++owner) {
        if (owner != OWNER) Test_World::add_player_with_task_manager(owner);
        world.deferred_roots(ROOTS, owner);
        if (!craft_hauls) continue;
        TaskManager* manager = get_player(owner)->task_manager;
        CraftTask craft{};
        init_task_header(&craft.task, manager, owner, 0);
        const task_id root = task_add_root(manager, craft)->task.id;
        CraftHaulTask haul{};
        init_task_header(&haul.task, manager, owner, root);
        haul.item_type = type_of<Flour>();
        if (!task_add_child(manager, root, haul)) std::abort();
    }
    for (auto _ : state) notify_idle_fobbles_of_available_item(type_of<Log>());
    state.SetItemsProcessed(state.iterations() * PLAYERS * ROOTS);
}
void BM_LogsAnnouncedToPlayersWithoutHauls(benchmark::State& state) { announce_logs(state, false); }
void BM_LogsAnnouncedWalkingEveryQueue(benchmark::State& state) { announce_logs(state, true); }
BENCHMARK(BM_LogsAnnouncedToPlayersWithoutHauls);
BENCHMARK(BM_LogsAnnouncedWalkingEveryQueue);

// A square of side x side READY chunks in groups with the owner's one fobble in its corner chunk, and one
// chunk apart from it (a gap of a chunk between) holding `roots` trees' worth of wood cutting.
struct Route_World : Seek_World {
    chunk_key island{};

    void build(s64 side, s64 roots, s64 workers = 1) {
        for (s64 y = 0; y < side; ++y)
            for (s64 x = 0; x < side; ++x)
                if (!Test_World::grass_chunk_in_a_group(chunk_key(x, y))) std::abort();
        island = chunk_key(side + 1, 0);
        if (!Test_World::grass_chunk_in_a_group(island)) std::abort();
        ChunkGroup* group = get_chunk(chunk_key(0, 0))->group;
        for (entity_id id = 1; id <= static_cast<entity_id>(workers); ++id) {
            Fobble fobble{};
            fobble.entity.id = id;
            fobble.entity.owner_id = OWNER;
            fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
            fobble.entity.p = world_pos{static_cast<f32>(16 + 32 * (id % 32)), static_cast<f32>(16 + 32 * (id / 32))};
            entity_storage_add(&group->entities, fobble);
            register_entity_in_group(id, group);
            fobbles.push_back(id);
        }
        TaskManager* manager = get_player(OWNER)->task_manager;
        for (s64 n = 0; n < roots; ++n) {
            WoodCutTask cut{};
            init_task_header(&cut.task, manager, OWNER, 0);
            cut.task.location = {island.x * 32 + n % 32, n / 32};
            if (!task_add_root(manager, cut)) std::abort();
        }
    }
};

constexpr s64 ROUTE_ROOTS = 100;

void BM_SeekRouteTestsAsTheWorldGrows(benchmark::State& state) {
    Route_World world;
    world.build(state.range(0), ROUTE_ROOTS);
    task_seek_shortcut_enabled = false;
    Fobble* fobble = get_fobble(world.fobbles[0]);
    for (auto _ : state) {
        // Past every slot the last seek wrote, so that each root is route-tested again.
        now += 2.0;
        fobble_seek_task(fobble);
    }
    if (fobble->assigned) std::abort();
    state.SetItemsProcessed(state.iterations() * ROUTE_ROOTS);
    state.counters["chunks"] = static_cast<double>(state.range(0) * state.range(0));
}
BENCHMARK(BM_SeekRouteTestsAsTheWorldGrows)->Arg(4)->Arg(8)->Arg(16);

void BM_ChunkSearchPerRootAsTheWorldGrows(benchmark::State& state) {
    Route_World world;
    world.build(state.range(0), 1);
    for (auto _ : state)
        for (s64 n = 0; n < ROUTE_ROOTS; ++n)
            benchmark::DoNotOptimize(generated_chunk_route_exists(chunk_key(0, 0), world.island));
    state.SetItemsProcessed(state.iterations() * ROUTE_ROOTS);
    state.counters["chunks"] = static_cast<double>(state.range(0) * state.range(0));
}
BENCHMARK(BM_ChunkSearchPerRootAsTheWorldGrows)->Arg(4)->Arg(8)->Arg(16);

// A crowd of cut-off workers, more than a piece of work has retry slots: 8 or 32 fobbles in the corner chunk
// of a 4 × 4 square, each seeking once a frame (a frame of 1/60 s) over the island's 100 roots, as idle
// workers do. With the shortcut the memos of those that found nothing hold until a second has passed; the
// anchor walks every seek, as with the shortcut off. Items are seeks.
void crowd_frames(benchmark::State& state, bool shortcut) {
    Route_World world;
    world.build(4, ROUTE_ROOTS, state.range(0));
    task_seek_shortcut_enabled = shortcut;
    std::vector<Fobble*> crowd;
    for (entity_id id : world.fobbles) crowd.push_back(get_fobble(id));
    for (auto _ : state) {
        now += 1.0 / 60.0;
        for (Fobble* fobble : crowd) fobble_seek_task(fobble);
    }
    for (Fobble* fobble : crowd)
        if (fobble->assigned) std::abort();
    state.SetItemsProcessed(state.iterations() * static_cast<s64>(crowd.size()));
}
void BM_CutOffCrowdSeeksAFrame(benchmark::State& state) { crowd_frames(state, true); }
void BM_CutOffCrowdWalksEverySeek(benchmark::State& state) { crowd_frames(state, false); }
BENCHMARK(BM_CutOffCrowdSeeksAFrame)->Arg(8)->Arg(32);
BENCHMARK(BM_CutOffCrowdWalksEverySeek)->Arg(8)->Arg(32);

void BM_LabelsAfterATreeFalls(benchmark::State& state) {
    Route_World world;
    world.build(state.range(0), 1);
    Chunk* middle = get_chunk(chunk_key(state.range(0) / 2, state.range(0) / 2));
    const world_tile spot = chunk_tile_to_world_tile(middle->key, vec2l{16, 16});
    block_id next = 900000;
    refresh_chunk_components();
    for (auto _ : state) {
        state.PauseTiming();
        Tree tree{};
        tree.block.id = next++;
        tree.block.pos = spot;
        if (!insert_block_into_world_storage(middle, tree)) std::abort();
        refresh_chunk_components();
        if (!remove_block_from_world(spot, tree.block.id)) std::abort();
        state.ResumeTiming();
        refresh_chunk_components();
    }
    state.counters["chunks"] = static_cast<double>(state.range(0) * state.range(0));
}
BENCHMARK(BM_LabelsAfterATreeFalls)->Arg(4)->Arg(8)->Arg(16)->Arg(62);

}  // namespace
