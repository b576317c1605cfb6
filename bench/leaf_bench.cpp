// Fobbles working through the real walking and work leaves: 1 000 fobbles of ten players in eight groups of
// 16 chunks (4 x 4 each, one tile in ten water or a tree), half of them walking planned paths (each given a
// new walk once it arrives), half chopping trees and mining ore of 10^6 health. The fobble step on one thread
// (planning included), the groups' frame of 10 ms, and that frame with the main thread's commit and
// replication publish of the updates it recorded (no client).

#include "game/behaviour/behaviour_builders.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/work_leaves.h"
#include "game/chunk/block_occupancy.h"
#include "game/block/block_spawn.h"
#include "game/chunk/chunk_geometry.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/chunk/tilemap.h"
#include "game/entity/entity_lookups.h"
#include "game/behaviour/fobble_update.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/task_header.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/connection/persistence_state.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <random>
#include <vector>

namespace {

constexpr f32 DT = 1.0f / 240.0f;
constexpr s64 FOBBLES = 1000;
constexpr s64 PLAYERS = 10;
constexpr s64 GROUPS = 8;
constexpr s64 CHUNKS_PER_GROUP = 16;
constexpr s32 HARD = 1'000'000;

struct Walker {
    entity_id fobble = 0;
    task_id task = 0;
    s64 group = 0;
};

struct Leaf_World {
    Test_World world;
    std::vector<ChunkGroup*> groups;
    std::vector<entity_id> fobbles;
    std::vector<Walker> walkers;
    std::mt19937_64 random{42};
    block_id next_block = 1;
    s64 new_walks = 0;

    Leaf_World() {
        world.start();
        world.clock.rate = 0.0;  // no hunger: the step is the work
        reset_behaviour_tick_table();
        install_walk_and_work_leaves();
        for (s64 g = 0; g < GROUPS; ++g) {
            ChunkGroup* group = activate_new_group();
            for (s64 c = 0; c < CHUNKS_PER_GROUP; ++c) {
                Chunk* chunk = init_chunk(chunk_key(g * 4 + c % 4, c / 4));
                if (!chunk) std::abort();
                chunk->tiles.fill(TILE_TYPE::GRASS);
                chunk->group = group;
                chunk->chunk_group = group->id;
                group->chunks.push_back(chunk->key);
                for (s64 i = 0; i < 32 * 32; ++i) {
                    const u64 draw = random() % 20;
                    const vec2l local{i % 32, i / 32};
                    if (draw == 0) chunk->tiles[static_cast<std::size_t>(i)] = TILE_TYPE::WATER;
                    else if (draw == 1) add_generated_block_to_chunk<Tree>(chunk, chunk_tile_to_world_tile(chunk->key, local));
                }
                chunk->generation_state = ChunkGenerationState::READY;
            }
            groups.push_back(group);
        }
        for (player_id id = 1; id <= static_cast<player_id>(PLAYERS); ++id) {
            Test_World::add_player_with_task_manager(id);
        }
        for (s64 n = 0; n < FOBBLES; ++n) {
            const s64 g = n % GROUPS;
            const player_id owner = static_cast<player_id>(1 + n % PLAYERS);
            const world_tile home = free_tile(g);
            Fobble fobble{};
            fobble.entity.id = static_cast<entity_id>(10 + n);
            fobble.entity.owner_id = owner;
            fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
            fobble.entity.health = 100;
            fobble.entity.p = tile_to_world_center(home);
            entity_storage_add(&groups[static_cast<std::size_t>(g)]->entities, fobble);
            register_entity_in_group(fobble.entity.id, groups[static_cast<std::size_t>(g)]);
            fobbles.push_back(fobble.entity.id);
            if (n % 2 == 0) {
                WalkTask walk{};
                init_task_header(&walk.task, manager(owner), owner, 0);
                if (!task_storage_add(manager(owner)->tasks, walk)) std::abort();
                walkers.push_back({fobble.entity.id, walk.task.id, g});
                give_new_walk(walkers.back());
            } else {
                // Beside a block too hard to fall during the run, already standing where it works.
                const world_tile at{home.x + 1, home.y};
                Task* task = nullptr;
                if (n % 4 == 1) {
                    Tree tree{};
                    tree.block.id = 1'000'000 + next_block++;
                    tree.block.pos = at;
                    tree.block.health = HARD;
                    if (!insert_block_into_world_storage(get_chunk(world_tile_to_chunk_key(at)), tree)) std::abort();
                    WoodCutTask cut{};
                    init_task_header(&cut.task, manager(owner), owner, 0);
                    cut.task.location = at;
                    cut.treeid = tree.block.id;
                    task = &task_add_root(manager(owner), cut)->task;
                } else {
                    IronOre ore{};
                    ore.block.id = 1'000'000 + next_block++;
                    ore.block.pos = at;
                    ore.block.health = HARD;
                    if (!insert_block_into_world_storage(get_chunk(world_tile_to_chunk_key(at)), ore)) std::abort();
                    MineOreTask mine{};
                    init_task_header(&mine.task, manager(owner), owner, 0);
                    mine.task.location = at;
                    mine.oreid = ore.block.id;
                    task = &task_add_root(manager(owner), mine)->task;
                }
                Fobble* stored = get_fobble(fobble.entity.id);
                task->state = TASK_STATE::RUNNING;
                task->assigned_fobble_id = stored->entity.id;
                stored->assigned = true;
                stored->taskid = task->id;
                stored->state = n % 4 == 1 ? FOBBLE_STATE::WOODCUTTING : FOBBLE_STATE::MINING;
                stored->behaviour = n % 4 == 1 ? make_woodcutbehaviour(false) : make_mineorebehaviour(false);
            }
        }
        chunk_group_update_table = {};
        install_fobble_update(&chunk_group_update_table);
    }
    ~Leaf_World() {
        world.stop();
        chunk_group_update_table = {};
        reset_behaviour_tick_table();
        deinit_authoritative_players();
        reset_authoritative_host();
    }

    static TaskManager* manager(player_id id) { return get_player(id)->task_manager; }

    // A walkable tile of the group with its right neighbour free for a block, in the group's chunks.
    world_tile free_tile(s64 g) {
        const ChunkGroup* group = groups[static_cast<std::size_t>(g)];
        for (;;) {
            const chunk_key key = group->chunks[random() % group->chunks.size()];
            const world_tile tile{key.x * 32 + static_cast<s64>(random() % 31), key.y * 32 + static_cast<s64>(random() % 32)};
            if (is_traversable(tile) && is_traversable(world_tile{tile.x + 1, tile.y}) && !get_block_from_pos(tile))
                return tile;
        }
    }

    // The walker's task, RUNNING again towards a new tile of its group, and its fobble picked up with it.
    void give_new_walk(const Walker& walker) {
        Task* task = get_task(walker.task);
        Fobble* fobble = get_fobble(walker.fobble);
        task->location = free_tile(walker.group);
        task->state = TASK_STATE::RUNNING;
        task->assigned_fobble_id = walker.fobble;
        fobble->assigned = true;
        fobble->taskid = walker.task;
        fobble->state = FOBBLE_STATE::WALKING;
        fobble->behaviour = make_walkbehaviour();
        new_walks += 1;
    }
    // Arrived walkers (their task completed, the fobble idle) start a new walk.
    void rearm() {
        for (const Walker& walker : walkers)
            if (get_fobble(walker.fobble)->taskid == 0) give_new_walk(walker);
    }
    void clear_journals() {
        for (ChunkGroup* group : groups) clear_committed_change_journal(&group->committed_changes);
        clear_committed_change_journal(&authoritative_host.committed_changes);
    }
};

// Target: at most 500 ns CPU per fobble step on one thread, planning included.
void BM_LeafFobbleStep(benchmark::State& state) {
    Leaf_World working;
    std::vector<Fobble*> fobbles;
    for (entity_id id : working.fobbles) fobbles.push_back(get_fobble(id));
    s64 rounds = 0;
    const s64 walks_before = working.new_walks;
    for (auto _ : state) {
        for (Fobble* fobble : fobbles) update(fobble, DT);
        if (++rounds % 64 == 0) {
            state.PauseTiming();
            working.clear_journals();
            working.rearm();
            state.ResumeTiming();
        }
    }
    state.SetItemsProcessed(state.iterations() * FOBBLES);
    state.counters["ns_per_step"] = benchmark::Counter(static_cast<double>(state.iterations() * FOBBLES),
                                                       benchmark::Counter::kIsRate | benchmark::Counter::kInvert,
                                                       benchmark::Counter::kIs1000);
    state.counters["new_walks"] = static_cast<double>(working.new_walks - walks_before);
}
BENCHMARK(BM_LeafFobbleStep);

// Target: with the process pinned to two cores (taskset -c 0,1), the eight groups' frame of 10 ms in at most
// 1 ms wall (10 % of the pace).
void BM_LeafGroupsFrame(benchmark::State& state) {
    Leaf_World working;
    s64 frames = 0;
    for (auto _ : state) {
        run_chunk_groups(0.01);
        state.PauseTiming();
        working.clear_journals();
        if (++frames % 16 == 0) working.rearm();
        state.ResumeTiming();
    }
    state.counters["fobbles"] = static_cast<double>(FOBBLES);
}
BENCHMARK(BM_LeafGroupsFrame)->UseRealTime()->Unit(benchmark::kMillisecond);

// Reported beside that budget: the whole frame on the main thread's side too, the groups' 10 ms step and the
// commit and replication publish of the updates it recorded, no client.
void BM_LeafFrameWithCommit(benchmark::State& state) {
    Leaf_World working;
    install_server_world_change_consumers();
    s64 frames = 0;
    for (auto _ : state) {
        run_chunk_groups(0.01);
        commit_authoritative_world_changes();
        benchmark::DoNotOptimize(flush_server_committed_replication_changes());
        state.PauseTiming();
        reset_server_persistence_state();
        if (++frames % 16 == 0) working.rearm();
        state.ResumeTiming();
    }
    committed_world_change_consumer = nullptr;
    reset_server_world_change_consumers();
}
BENCHMARK(BM_LeafFrameWithCommit)->UseRealTime()->MeasureProcessCPUTime()->Unit(benchmark::kMillisecond);

}  // namespace
