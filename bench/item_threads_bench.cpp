// The item store under the group threads. Every group's ground holds 1 000 logs; the working groups each run
// 200 item operations per step on their own thread (a spawn published in its hold, a move on the own ground,
// a transfer into the group's fobble's hands and the nearest-log search with its reservation released
// again), and the wall time of a frame of one step is compared between one working group and eight.
// Target: eight ≤ 2 × one. The nearest-stack search alone is then timed among 1 000 and 10 000 ground stacks
// of other kinds: its cost must stay flat, because it looks at the stacks of its own kind only.

#include "bench/group_thread_cpu.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_shared_hold.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/item/item_hold.h"
#include "game/item/item_move.h"
#include "game/item/item_search.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/item/item_transfer.h"
#include "game/object/kind_codes.h"
#include "game/simulation/authoritative_host.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/world_runtime/world_runtime_binding.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <vector>

namespace {

Test_World world;
constexpr s64 OPERATIONS_PER_STEP = 200;
constexpr s64 LOGS_PER_GROUP = 1000;

void require(bool ok) {
    if (!ok) std::abort();
}

world_tile tile_in(chunk_key key, s64 n) { return {key.x * 32 + n % 32, key.y * 32 + (n / 32) % 32}; }

// Written only by the group's own thread while the groups step.
struct Group_Bench {
    chunk_key key{};
    s64 n = 0;
    entity_id fobble = 0;
};
std::array<Group_Bench, CHUNK_GROUP_COUNT + 1> benches;

void clear_journals() {
    for (ChunkGroup& group : world_tilemap.chunk_groups) reset_committed_change_journal(&group.committed_changes);
    reset_committed_change_journal(&authoritative_host.committed_changes);
}

void two_hundred_item_operations(Entity* fobble, f32) {
    Group_Bench& mine = benches[current_group_thread()];
    for (s64 i = 0; i < OPERATIONS_PER_STEP; i += 4) {
        const s64 n = mine.n++;
        item_id berry = 0;
        {
            // The placement and its publication in one hold of the group's own pool.
            Item_Pools_Hold hold(item_pool_bit(current_group_thread()));
            const ItemSpawnResult spawned = spawn_berry(tile_in(mine.key, n * 7), 1, 1);
            require(spawned.ok && record_item_spawn_committed_change(spawned));
            berry = spawned.id;
        }
        require(move_item_between_owners(berry, make_chunk_group_item_owner(current_group_thread()),
                                         tile_in(mine.key, n * 7 + 3)));
        require(transfer_item_between_owners(berry, make_entity_item_owner(fobble->id), std::nullopt));
        item_id log = 0;
        require(find_best_stack(type_of<Log>(), tile_in(mine.key, n), 1, &log));
        Item_Hold hold({log});
        item_state_clear(&get_item(log)->state, ITEM_STATE::RESERVED);
        require(remove_item_from_owner(berry));
    }
}

void fill_world() {
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(10 * g, 0));
        ChunkGroup* group = chunk->group;
        benches[group->id] = {chunk->key, 0, 100 + group->id};
        for (s64 i = 0; i < LOGS_PER_GROUP; ++i) {
            ItemSlot slot;
            slot.owner = make_chunk_group_item_owner(group->id);
            slot.pos = tile_in(chunk->key, i);
            require(item_pool_add(group->id, create_item_stack(type_of<Log>(), 1, 0, 1), slot));
        }
    }
}

void add_worker(ChunkGroup* group) {
    Fobble fobble{};
    fobble.entity.id = benches[group->id].fobble;
    fobble.entity.owner_id = 1;
    fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
    require(entity_storage_add(&group->entities, fobble));
    register_entity_in_group(fobble.entity.id, group);
}

// Arg: how many groups work; the others step with nothing to do. One frame is one step.
void BM_ItemOperationsPerStep(benchmark::State& state) {
    world.start();
    fill_world();
    std::vector<ChunkGroup*> working;
    for (s64 g = 0; g < state.range(0); ++g) {
        working.push_back(world_tilemap.active_groups[static_cast<std::size_t>(g)]);
        add_worker(working.back());
    }
    const auto cpu_seconds = [&] {
        double total = 0;
        for (ChunkGroup* group : working) total += group_thread_cpu_seconds(group);
        return total;
    };
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = two_hundred_item_operations;
    const f64 step = static_cast<f64>(world_fixed_step()) * world_time_scale();
    const double cpu_before = cpu_seconds();
    for (auto _ : state) {
        run_chunk_groups(step * 1.0001);
        state.PauseTiming();
        clear_journals();
        state.ResumeTiming();
    }
    state.counters["operations_per_group"] = static_cast<f64>(OPERATIONS_PER_STEP);
    // A working group thread's CPU per step, whatever the cores free: flat from one group to eight when nothing
    // shared slows the groups (a thread waiting for a lock sleeps and spends none, so contention shows in the
    // wall time only, spinning in the CPU too).
    state.counters["cpu_us_per_group_step"] =
        (cpu_seconds() - cpu_before) * 1e6 / static_cast<double>(state.iterations() * state.range(0));
    chunk_group_update_table = {};
    world.stop();
    reset_authoritative_host();
}
BENCHMARK(BM_ItemOperationsPerStep)->Arg(1)->Arg(8)->UseRealTime()->Unit(benchmark::kMicrosecond);

// Arg: ground stacks of other kinds per group, beside 16 logs per group.
void BM_NearestStackAmongOtherKinds(benchmark::State& state) {
    world.start();
    for (s64 g = 0; g < CHUNK_GROUP_COUNT; ++g) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(10 * g, 0));
        for (s64 i = 0; i < 16 + state.range(0); ++i) {
            ItemSlot slot;
            slot.owner = make_chunk_group_item_owner(chunk->group->id);
            slot.pos = tile_in(chunk->key, i);
            const TypeInfo* kind = i < 16 ? type_of<Log>() : (i % 2 ? type_of<Gold>() : type_of<Berry>());
            require(item_pool_add(chunk->group->id, create_item_stack(kind, 1, 0, 1), slot));
        }
    }
    s64 n = 0;
    for (auto _ : state) {
        item_id log = 0;
        require(find_best_stack(type_of<Log>(), {n % 300, 7}, 1, &log));
        item_state_clear(&get_item(log)->state, ITEM_STATE::RESERVED);
        if (++n % 1024 == 0) {
            state.PauseTiming();
            clear_journals();
            state.ResumeTiming();
        }
    }
    world.stop();
    reset_authoritative_host();
}
BENCHMARK(BM_NearestStackAmongOtherKinds)->Arg(1000)->Arg(10000)->Unit(benchmark::kNanosecond);

}  // namespace
