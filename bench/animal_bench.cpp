// The animals' step with its publication (walking and grazing), the groups stepping wandering animals on one
// thread and on eight at once, and the migration walk over creatures that stay.

#include "bench/group_thread_cpu.h"
#include "game/chunk/chunk_geometry.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tilemap.h"
#include "game/entity/animal_update.h"
#include "game/entity/entity_migration.h"
#include "game/simulation/authoritative_host.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <vector>

namespace {

constexpr f32 DT = 1.0f / 240.0f;

// A READY grass chunk in a group of its own.
ChunkGroup* grass_group(chunk_key key) {
    Chunk* chunk = Test_World::grass_chunk_in_its_own_group(key);
    if (!chunk) std::abort();
    return chunk->group;
}

// `count` cows spread over the chunk's tiles, stored in its group and indexed; the stored records.
std::vector<Cow*> cows_in(ChunkGroup* group, chunk_key key, s64 count, entity_id first_id) {
    for (s64 n = 0; n < count; ++n) {
        Cow cow{};
        const world_tile tile{key.x * 32 + n % 32, key.y * 32 + (n / 32) % 32};
        init(&cow, first_id + static_cast<entity_id>(n), 0, tile_to_world_center(tile));
        cow.target_p = cow.entity.p;
        entity_storage_add(&group->entities, cow);
        register_entity_in_group(cow.entity.id, group);
    }
    std::vector<Cow*> stored;
    bucket_array_for_each(&kind_array<Cow>(&group->entities), [&](Cow& cow) { stored.push_back(&cow); });
    return stored;
}

// Target: a walking or grazing step with its UPDATE at most 300 ns. Walkers steer along a path across the
// chunk and are set back to its start before they arrive; grazers never finish.
void BM_AnimalStepWithItsUpdate(benchmark::State& state) {
    const bool walking = state.range(0) == 1;
    Test_World world;
    world.start();
    ChunkGroup* group = grass_group(chunk_key(0, 0));
    std::vector<Cow*> cows = cows_in(group, chunk_key(0, 0), 256, 1);
    const auto arrange = [&] {
        for (std::size_t i = 0; i < cows.size(); ++i) {
            Cow* cow = cows[i];
            const s64 row = static_cast<s64>(i % 32);
            cow->entity.p = tile_to_world_center(world_tile(1, row));
            cow->entity.v = {};
            cow->entity.a = {};
            if (walking) {
                cow->state = COW_STATE::WALKING;
                cow->path = {world_tile(30, row), world_tile(20, row), world_tile(10, row), world_tile(2, row)};
            } else {
                cow->state = COW_STATE::EATING;
                cow->eatingspeed = 1e-6f;
            }
        }
    };
    arrange();
    s64 rounds = 0;
    for (auto _ : state) {
        for (Cow* cow : cows) update(cow, DT);
        // Some 240 steps take a walker six tiles; the path is ten tiles long.
        if (++rounds % 200 == 0) {
            state.PauseTiming();
            arrange();
            clear_committed_change_journal(&group->committed_changes);
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * static_cast<s64>(cows.size()));
    state.counters["ns_per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * static_cast<s64>(cows.size())),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                       benchmark::Counter::kIs1000);
    world.stop();
    reset_authoritative_host();
}
BENCHMARK(BM_AnimalStepWithItsUpdate)->Arg(0)->Arg(1)->ArgName("walking");

// Target: with eight groups stepping, at most 1.5 times the one-group cost per animal. Each group steps 250
// wandering animals (idle, searching, walking and grazing as they please) through the installed update;
// the time per animal step is the frame's wall time over the steps of one group, so eight groups in
// parallel at no extra cost would show the one-group figure.
void BM_GroupsStepWanderingAnimals(benchmark::State& state) {
    const s64 groups = state.range(0);
    Test_World world;
    world.start();
    chunk_group_update_table = {};
    install_animal_updates(&chunk_group_update_table);
    std::vector<ChunkGroup*> stepping;
    for (s64 g = 0; g < groups; ++g) {
        const chunk_key key(g, 0);
        stepping.push_back(grass_group(key));
        cows_in(stepping.back(), key, 250, static_cast<entity_id>(1 + g * 1000));
    }
    const auto cpu_seconds = [&] {
        double total = 0;
        for (ChunkGroup* group : stepping) total += group_thread_cpu_seconds(group);
        return total;
    };
    // Past the first thinks, so the animals are spread over their states.
    for (int frame = 0; frame < 12; ++frame) run_chunk_groups(0.25);
    s64 steps = 0;
    const double cpu_before = cpu_seconds();
    for (auto _ : state) {
        const f64 before = world_tilemap.chunk_groups[0].gt;
        run_chunk_groups(0.25);
        steps += static_cast<s64>((world_tilemap.chunk_groups[0].gt - before) / DT + 0.5);
        state.PauseTiming();
        for (s64 g = 0; g < groups; ++g) clear_committed_change_journal(&world_tilemap.chunk_groups[g].committed_changes);
        state.ResumeTiming();
    }
    state.counters["animal_steps_per_group"] = static_cast<double>(steps * 250);
    state.counters["ns_per_animal_step"] = benchmark::Counter(static_cast<double>(steps * 250),
                                                              benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                              benchmark::Counter::kIs1000);
    // The group threads' CPU per animal step, whatever the cores free: flat from one group to eight when
    // nothing shared slows the groups (clearing the journals is not in it: the main thread does that).
    state.counters["cpu_ns_per_animal_step"] = 
        (cpu_seconds() - cpu_before) * 1e9 / static_cast<double>(steps * 250 * groups);
    world.stop();
    chunk_group_update_table = {};
    reset_authoritative_host();
}
BENCHMARK(BM_GroupsStepWanderingAnimals)->Arg(1)->Arg(8)->ArgName("groups")->UseRealTime()->Unit(benchmark::kMillisecond);

// Target: at most 50 ns per creature that stays. Every cow stands in its own group's chunk.
void BM_MigrationWalkOverCreaturesThatStay(benchmark::State& state) {
    Test_World world;
    world.start();
    ChunkGroup* group = grass_group(chunk_key(0, 0));
    grass_group(chunk_key(1, 0));
    const std::vector<Cow*> cows = cows_in(group, chunk_key(0, 0), 10000, 1);
    for (auto _ : state) migrate_entities_out(group);
    if (group->entities.count != 10000) std::abort();
    state.SetItemsProcessed(state.iterations() * static_cast<s64>(cows.size()));
    state.counters["ns_per_creature"] = benchmark::Counter(static_cast<double>(state.iterations() * 10000),
                                                           benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                           benchmark::Counter::kIs1000);
    world.stop();
}
BENCHMARK(BM_MigrationWalkOverCreaturesThatStay);

// The frame's search when a hundred of the 10 000 stored cows stepped over a chunk edge inside their own
// group: only those are looked at, so the cost per frame follows the hundred, not the store. Target: at most
// 50 ns per noted creature and nothing per creature that did not move.
void BM_MigrationOfCreaturesThatSteppedOverAnEdge(benchmark::State& state) {
    Test_World world;
    world.start();
    ChunkGroup* group = grass_group(chunk_key(0, 0));
    grass_group(chunk_key(1, 0));
    const std::vector<Cow*> cows = cows_in(group, chunk_key(0, 0), 10000, 1);
    migrate_entities_out(group);
    const world_pos elsewhere = tile_to_world_center(world_tile(-5, -5));
    for (auto _ : state) {
        for (std::size_t i = 0; i < cows.size(); i += 100) note_creature_step(cows[i]->entity, type_of<Cow>(), elsewhere);
        if (group->entities.crossing_notes.size() != 100) std::abort();
        migrate_entities_out(group);
    }
    if (group->entities.count != 10000) std::abort();
    state.counters["ns_per_noted_creature"] = benchmark::Counter(static_cast<double>(state.iterations() * 100),
                                                                 benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                                 benchmark::Counter::kIs1000);
    world.stop();
}
BENCHMARK(BM_MigrationOfCreaturesThatSteppedOverAnEdge);

}  // namespace
