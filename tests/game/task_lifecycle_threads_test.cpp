// The task lifecycle under the eight group threads: one player's fobbles, spread over eight groups on one
// strip of chunks, start, complete, fail (with and without a failed walk) and cancel their tasks and seek
// new ones from a shared queue of trees for many frames; some put logs down and announce them mid-step.
// Afterwards every active task is held by exactly one fobble that names it, every queue id is a stored
// root and every reserved stack is one task's claim. A group that wrote another group's fobble, or a route
// test under the shared-state hold, stops the process (the thread checks); a sanitized run reports races.

#include "game/object/records/block_kinds.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/simulation/authoritative_host.h"
#include "game/task/build_task_repair.h"
#include "game/task/task_cancel.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_manager.h"
#include "game/task/task_selection.h"
#include "game/task/task_trees.h"
#include "tests/game/task_test_world.h"
#include "tests/support/task_workers.h"

#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <map>
#include <random>
#include <set>

namespace {

constexpr player_id SHARED = 1;
constexpr std::size_t GROUPS = CHUNK_GROUP_COUNT;
constexpr std::size_t WORKERS_PER_GROUP = 4;

struct Outcomes {
    std::atomic<s64> started{0};
    std::atomic<s64> completed{0};
    std::atomic<s64> failed_walks{0};
    std::atomic<s64> failures{0};
    std::atomic<s64> cancels{0};
    std::atomic<s64> announced{0};
};
Outcomes outcomes;

thread_local std::mt19937 draw{12345};

void step_worker(Entity* entity, f32) {
    Fobble* fobble = reinterpret_cast<Fobble*>(entity);
    if (!fobble->assigned) {
        if (draw() % 4 == 0) fobble_seek_task(fobble);
        return;
    }
    Task* task = get_task(fobble->taskid);
    if (!task) std::abort();
    if (task_state_under_hold(task) == TASK_STATE::ASSIGNED) {
        task_start(task);
        outcomes.started += 1;
        return;
    }
    switch (draw() % 12) {
        case 0:
        case 1:
        case 2:
            task_complete(task, fobble->entity.id);
            outcomes.completed += 1;
            break;
        case 3:
            task->walk_failed = true;
            finish_failed_task(task, fobble->entity.id, "walk failed");
            outcomes.failed_walks += 1;
            break;
        case 4:
            finish_failed_task(task, fobble->entity.id, "haul failed");
            outcomes.failures += 1;
            break;
        case 5:
            task_cancel(task, "timetable activity changed", fobble->entity.id);
            outcomes.cancels += 1;
            break;
        case 6: {
            {
                World_Shared_Hold hold;
                const ItemSpawnResult log = spawn_log(world_to_tile(fobble->entity.p), 1, SHARED);
                if (!log.ok || !record_item_spawn_committed_change(log)) std::abort();
            }
            notify_idle_fobbles_of_available_item(type_of<Log>());
            outcomes.announced += 1;
            break;
        }
        default: break;  // still working
    }
}

struct TaskLifecycleThreads : testing::Test {
    Test_World world;
    std::array<Chunk*, GROUPS> chunks{};
    std::vector<entity_id> workers;

    void SetUp() override {
        world.start();
        chunk_group_update_table = {};
        Test_World::add_player_with_task_manager(SHARED);
        // One strip of chunks, each its own group, so that routes cross every border.
        for (std::size_t g = 0; g < GROUPS; ++g)
            chunks[g] = Test_World::grass_chunk_in_its_own_group(chunk_key(static_cast<s64>(g), 0));
        outcomes.started = outcomes.completed = outcomes.failed_walks = outcomes.failures = outcomes.cancels =
            outcomes.announced = 0;
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        deinit_authoritative_players();
        reset_authoritative_host();
    }
    static TaskManager* manager() { return get_player(SHARED)->task_manager; }
    static world_tile tile_in(std::size_t g, s64 n) { return {static_cast<s64>(g) * 32 + n % 32, (n / 32) % 32}; }
};

TEST_F(TaskLifecycleThreads, EightGroupsRunOnePlayersTreesAndLeaveEveryClaimAndHolderConsistent) {
    entity_id next = 100;
    for (std::size_t g = 0; g < GROUPS; ++g) {
        for (std::size_t w = 0; w < WORKERS_PER_GROUP; ++w) {
            ASSERT_TRUE(add_task_worker(chunks[g]->group, next, SHARED, tile_in(g, static_cast<s64>(w * 37 + 5))));
            workers.push_back(next++);
        }
        for (s64 n = 0; n < 3; ++n) {
            ASSERT_TRUE(spawn_axe(SHARED, tile_in(g, 200 + n)).ok);
            ASSERT_TRUE(spawn_log(tile_in(g, 300 + n), 1, SHARED).ok);
        }
    }
    std::mt19937 layout(7);
    for (s64 n = 0; n < 160; ++n) {
        const std::size_t g = layout() % GROUPS;
        const world_tile tile = tile_in(g, static_cast<s64>(layout() % 1024));
        switch (n % 4) {
            case 0: {
                WoodCutTask cut{};
                init_task_header(&cut.task, manager(), SHARED, 0);
                cut.task.location = tile;
                ASSERT_NE(task_add_root(manager(), cut), nullptr);
                break;
            }
            case 1: {
                MineOreTask mine{};
                init_task_header(&mine.task, manager(), SHARED, 0);
                mine.task.location = tile;
                ASSERT_NE(task_add_root(manager(), mine), nullptr);
                break;
            }
            default: {
                BuildTask* build = add_build_task(manager(), tile, 5000 + static_cast<block_id>(n), SHARED, true);
                ASSERT_NE(build, nullptr);
                if (n % 8 == 2) {
                    ASSERT_NE(add_buildsite_haul_task(manager(), build), nullptr);
                }
                break;
            }
        }
    }
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = step_worker;

    for (int frame = 0; frame < 80; ++frame) run_chunk_groups(0.05);

    EXPECT_GT(outcomes.started.load(), 50);
    EXPECT_GT(outcomes.completed.load(), 20);
    EXPECT_GT(outcomes.failed_walks.load(), 5);
    EXPECT_GT(outcomes.failures.load(), 5);
    EXPECT_GT(outcomes.cancels.load(), 5);
    EXPECT_GT(outcomes.announced.load(), 5);

    // Every active task is held by exactly one fobble, which names it.
    expect_each_active_task_held_once(workers, {SHARED});
    std::map<item_id, s64> claims;
    for_each_type(Task_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(manager()->tasks), [&](Kind& kind) {
            const Task& task = family_base<Task>(kind);
            if (task.claimed_tool_id != 0) claims[task.claimed_tool_id] += 1;
            if constexpr (requires { kind.has_found_item; }) {
                if (kind.has_found_item) claims[kind.itemid] += 1;
            }
        });
    });

    for (task_id id : manager()->taskqueue) {
        const Task* root = get_task(id);
        ASSERT_NE(root, nullptr) << id;
        EXPECT_EQ(root->parent_id, 0u) << id;
    }
    const s64 queued_ids = static_cast<s64>(manager()->taskqueue.size());
    EXPECT_EQ(static_cast<s64>(std::set<task_id>(manager()->taskqueue.begin(), manager()->taskqueue.end()).size()),
              queued_ids)
        << "no root queued twice";

    s64 reserved = 0;
    for (ChunkGroup* group : world_tilemap.active_groups) {
        for (const ItemStack& stack : group->item_pool.stacks) {
            if (stack.id == 0 || item_state_has(stack.state, ITEM_STATE::DESTROYED)) continue;
            if (!item_state_has(stack.state, ITEM_STATE::RESERVED)) continue;
            reserved += 1;
            EXPECT_EQ(claims[stack.id], 1) << "stack " << stack.id << " is reserved for exactly one task";
        }
    }
    for (const auto& [id, count] : claims) {
        EXPECT_EQ(count, 1) << "stack " << id << " claimed once";
        const ItemStack* stack = get_item(id);
        EXPECT_TRUE(stack && item_state_has(stack->state, ITEM_STATE::RESERVED)) << "a claim holds a reserved stack " << id;
    }
    (void)reserved;
}

// A cow of group 1 cancels, once, the task of a fobble of group 2: the release and the wake-up cross the
// border as effects, applied after the groups finish, and the fobble is recorded by its own group.
task_id cancelled_by_cow = 0;
std::atomic<s64> cow_cancels{0};
void cancel_from_another_group(Entity*, f32) {
    if (cow_cancels.fetch_add(1) > 0) return;
    task_cancel(get_task(cancelled_by_cow), "craft order removed", 0);
}

TEST_F(TaskLifecycleThreads, AnotherGroupsFobbleIsReleasedAndWokenThroughItsOwnGroup) {
    Cow cow{};
    cow.entity.id = 90;
    cow.entity.lifecycle_state = ENTITY_STATE::NONE;
    cow.entity.p = tile_to_world_center(tile_in(0, 40));
    ASSERT_TRUE(entity_storage_add(&chunks[0]->group->entities, cow));
    register_entity_in_group(90, chunks[0]->group);
    ASSERT_TRUE(add_task_worker(chunks[1]->group, 91, SHARED, tile_in(1, 40)));

    WoodCutTask cut{};
    init_task_header(&cut.task, manager(), SHARED, 0);
    cut.task.location = tile_in(1, 70);
    Task* running = &task_add_root(manager(), cut)->task;
    WoodCutTask next_cut = cut;
    init_task_header(&next_cut.task, manager(), SHARED, 0);
    Task* waiting = &task_add_root(manager(), next_cut)->task;
    ASSERT_TRUE(task_assign(running, get_fobble(91)));
    cancelled_by_cow = running->id;
    cow_cancels = 0;
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::COW) - 1] = cancel_from_another_group;

    run_chunk_groups(0.05);

    EXPECT_EQ(running->state, TASK_STATE::CANCELLED);
    const Fobble* released = get_fobble(91);
    EXPECT_EQ(released->taskid, waiting->id) << "released, then sought and took the waiting cut";
    EXPECT_EQ(waiting->assigned_fobble_id, 91u);
    bool recorded_by_its_group = false;
    for (const CommittedWorldChange& change : chunks[1]->group->committed_changes.changes)
        recorded_by_its_group |= change.kind == CommittedWorldObjectKind::ENTITY && change.id == 91;
    EXPECT_TRUE(recorded_by_its_group);
}

// Chunks come back between frames, as hydration brings them in the integrate stage: their building blocks
// are repaired on the main thread while the groups are parked, wake the player's idle workers, and the
// groups then work the new trees. Every block still building afterwards has exactly one active build task.
TEST_F(TaskLifecycleThreads, RepairsBetweenFramesGiveEveryBuildingBlockOneActiveBuildTask) {
    entity_id next = 100;
    for (std::size_t g = 0; g < GROUPS; ++g) {
        for (std::size_t w = 0; w < 2; ++w) {
            ASSERT_TRUE(add_task_worker(chunks[g]->group, next++, SHARED, tile_in(g, static_cast<s64>(w * 37 + 5))));
        }
        ASSERT_TRUE(spawn_log(tile_in(g, 300), 1, SHARED).ok);
    }
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = step_worker;

    std::vector<std::pair<std::size_t, block_id>> walls;
    block_id next_wall = 9000;
    for (int round = 0; round < 4; ++round) {
        for (int frame = 0; frame < 10; ++frame) run_chunk_groups(0.05);
        for (std::size_t g = 0; g < GROUPS; ++g) {
            for (s64 n = 0; n < 2; ++n) {
                Wall wall{};
                wall.block.id = next_wall++;
                wall.block.owner_id = SHARED;
                wall.block.pos = tile_in(g, 500 + round * 40 + n * 7);
                wall.block.state = BLOCK_STATE::BUILDING;
                wall.block.build_progress = n == 0 ? 0.0f : 1.0f;
                if (round % 2 == 0) wall.block.needed_materials[0] = {type_of<Log>(), 1};
                ASSERT_TRUE(kind_storage_add(&chunks[g]->blocks, wall));
                register_block_chunk(wall.block.id, chunks[g]->key);
                walls.emplace_back(g, wall.block.id);
            }
            repair_build_tasks_for_chunk(chunks[g]);
            for (std::size_t w = walls.size() - 2; w < walls.size(); ++w) {
                Block* block = &find_in_storage_by_id<Wall>(&chunks[g]->blocks, walls[w].second)->block;
                const bool finished = (static_cast<u8>(block->state) & static_cast<u8>(BLOCK_STATE::BUILDING)) == 0;
                // Finished in all but its flag only when nothing is needed and the progress is full.
                EXPECT_EQ(finished, round % 2 == 1 && block->build_progress >= 1.0f) << block->id;
                s64 active = 0;
                for (Task* task : task_storage_build_tasks_of_block(manager()->tasks, block->id)) {
                    if (task_is_active(task)) active += 1;
                }
                EXPECT_EQ(finished ? 0 : 1, active) << block->id;
            }
        }
    }
    for (int frame = 0; frame < 10; ++frame) run_chunk_groups(0.05);

    s64 building = 0;
    for (const auto& [g, id] : walls) {
        Block* block = &find_in_storage_by_id<Wall>(&chunks[g]->blocks, id)->block;
        if ((static_cast<u8>(block->state) & static_cast<u8>(BLOCK_STATE::BUILDING)) == 0) continue;
        building += 1;
        s64 active = 0;
        for (Task* task : task_storage_build_tasks_of_block(manager()->tasks, id)) {
            if (task_is_active(task)) active += 1;
        }
        // A task completed or cancelled in a frame is repaired again only at the chunk's next hydration.
        EXPECT_LE(active, 1) << id;
    }
    EXPECT_GT(building, 0);
    EXPECT_GT(outcomes.started.load(), 0);
}

}  // namespace
