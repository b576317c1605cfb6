// Commands between the frames of the real group threads: two players' fobbles in two groups take, start,
// complete and cancel their tasks on their groups' threads, while every frame's command stage on the main
// thread places walls, selects trees and gathers bushes for both players through the host's drain.
// Afterwards: one active woodcut and gather per target at most, each wall with its build tree, each active
// task held by the one fobble that names it. A sanitized run reports races.

#include "game/object/records/block_kinds.h"
#include "game/chunk/chunk_group_assignment.h"
#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/object/entity_storage.h"
#include "game/task/task_cancel.h"
#include "game/task/task_header.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_selection.h"
#include "tests/game/command_test_world.h"
#include "tests/support/task_workers.h"

#include <atomic>
#include <map>
#include <random>

namespace {

std::atomic<s64> completed{0};
// The answers of the commands, by kind and error.
std::map<std::pair<PlayerCommandKind, AuthoritativeCommandError>, s64> answers;
std::atomic<s64> cancelled{0};
thread_local std::mt19937 draw{4242};

void step_worker(Entity* entity, f32) {
    Fobble* fobble = reinterpret_cast<Fobble*>(entity);
    if (!fobble->assigned) {
        if (draw() % 3 == 0) fobble_seek_task(fobble);
        return;
    }
    Task* task = get_task(fobble->taskid);
    if (!task) std::abort();
    if (task_state_under_hold(task) == TASK_STATE::ASSIGNED) {
        task_start(task);
        return;
    }
    switch (draw() % 6) {
        case 0:
        case 1:
            task_complete(task, fobble->entity.id);
            completed += 1;
            break;
        case 2:
            task_cancel(task, "timetable activity changed", fobble->entity.id);
            cancelled += 1;
            break;
        default: break;
    }
}

struct Command_Threads : Command_Test_World {
    std::vector<entity_id> workers;

    void SetUp() override {
        chunk_group_update_table = {};
        Command_Test_World::SetUp();
        completed = 0;
        cancelled = 0;
        answers.clear();
        authoritative_command_result_consumer = [](const QueuedPlayerCommand&, const AuthoritativeCommandResult& result) {
            answers[{result.kind, result.error}] += 1;
        };
    }
    void TearDown() override {
        authoritative_command_result_consumer = nullptr;
        chunk_group_update_table = {};
        Command_Test_World::TearDown();
    }
};

TEST_F(Command_Threads, WallsAndTargetsPlacedBetweenFramesMeetWorkersOfTwoGroups) {
    Chunk* far = Test_World::grass_chunk_in_a_group(chunk_key(10, 10));
    ASSERT_NE(home->group, far->group) << "two groups";
    auto in = [](const Chunk* chunk, s64 x, s64 y) { return world_tile{chunk->key.x * 32 + x, chunk->key.y * 32 + y}; };
    entity_id next = 100;
    for (Chunk* chunk : {home, far}) {
        for (player_id owner : {ACTOR, OTHER}) {
            for (s64 w = 0; w < 3; ++w) {
                ASSERT_TRUE(add_task_worker(chunk->group, next, owner, in(chunk, 30, 2 + w * 3 + static_cast<s64>(owner))));
                workers.push_back(next++);
            }
        }
    }
    // Trees and ripe bushes on row 20 of both chunks.
    std::vector<std::pair<world_tile, block_id>> trees;
    block_id id = 1000;
    for (Chunk* chunk : {home, far}) {
        for (s64 x = 0; x < 8; ++x) {
            const world_tile tile = in(chunk, x * 4, 20);
            trees.push_back({tile, place<Tree>(tile, ++id)->block.id});
            place<Bush>(in(chunk, x * 4 + 1, 20), ++id)->bushstate = BUSH_STATE::GROWN;
        }
    }
    chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = step_worker;

    std::mt19937 commands(99);
    for (int frame = 0; frame < 120; ++frame) {
        // The command stage: the groups are parked.
        const player_id actor = frame % 2 ? ACTOR : OTHER;
        const auto& [tree_tile, tree] = trees[commands() % trees.size()];
        enqueue_authoritative_game_command(actor, make_select_tree_command(tree_tile, tree));
        enqueue_authoritative_game_command(actor == ACTOR ? OTHER : ACTOR, make_select_tree_command(tree_tile, tree));
        const Chunk* chunk = frame % 3 ? home : far;
        enqueue_authoritative_game_command(actor, make_spawn_wall_command(in(chunk, frame % 32, 10 + frame / 32)));
        const s64 from = static_cast<s64>(commands() % 28);
        enqueue_authoritative_game_command(actor, make_gather_command(in(chunk, from, 20), in(chunk, from + 3, 20)));
        drain_authoritative_game_commands();
        run_chunk_groups(0.05);
        commit_authoritative_world_changes();
    }
    EXPECT_GT(completed.load(), 20);
    EXPECT_GT(cancelled.load(), 5);

    // Each active task held by the one fobble that names it; at most one active woodcut per tree and gather
    // per bush, whoever asked.
    expect_each_active_task_held_once(workers, {ACTOR, OTHER});
    std::map<block_id, s64> cuts, gathers;
    for (player_id owner : {ACTOR, OTHER}) {
        bucket_array_for_each(&kind_array<WoodCutTask>(manager(owner)->tasks), [&](const WoodCutTask& task) {
            if (task_is_active(&task.task)) cuts[task.treeid] += 1;
        });
        bucket_array_for_each(&kind_array<GatherTask>(manager(owner)->tasks), [&](const GatherTask& task) {
            if (task_is_active(&task.task)) gathers[task.bushid] += 1;
        });
    }
    for (const auto& [tree, n] : cuts) EXPECT_EQ(n, 1) << "tree " << tree;
    for (const auto& [bush, n] : gathers) EXPECT_EQ(n, 1) << "bush " << bush;
    using enum AuthoritativeCommandError;
    EXPECT_GT((answers[{PlayerCommandKind::SELECT_TREE, NONE}]), 10);
    EXPECT_GE((answers[{PlayerCommandKind::SELECT_TREE, TARGET_ALREADY_ASSIGNED}]), 120) << "the second of each frame";
    EXPECT_GT((answers[{PlayerCommandKind::GATHER, NONE}]), 10);
    EXPECT_EQ((answers[{PlayerCommandKind::SPAWN_WALL, NONE}]), 120);

    // Every wall stands with the build tree made for it.
    s64 standing = 0;
    for (Chunk* chunk : {home, far}) {
        bucket_array_for_each(&kind_array<Wall>(&chunk->blocks), [&](const Wall& wall) {
            standing += 1;
            const TaskManager* owner = manager(wall.block.owner_id);
            bool built = false;
            bucket_array_for_each(&kind_array<BuildTask>(owner->tasks), [&](const BuildTask& task) {
                built |= task.blockid == wall.block.id;
            });
            EXPECT_TRUE(built) << wall.block.id;
        });
    }
    EXPECT_EQ(standing, 120);
}

}  // namespace
