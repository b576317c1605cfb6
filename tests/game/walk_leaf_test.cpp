// The Walk leaf with the real path searches: the target it picks per task kind (a haul's two moves each
// published), arriving where it stands (or standing until migration brings it into the target's group),
// the steering law's f32 figures and the waypoint rule, a path blocked under the walker, no path at all
// (directly and through the fobble step's re-queue), a walker coasting to rest short of its point, and the
// stored walk task's own path search.

#include "game/entity/entity_migration.h"
#include "game/item/item_store.h"
#include "game/task/task_selection.h"
#include "tests/game/leaf_test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>

namespace {

using enum BehaviourReturnType;

struct Walk_Leaf : Leaf_World {
    static constexpr world_tile HOME{2, 3};  // worker A's tile
    static constexpr world_tile WORK{6, 3};

    // A stored task of the kind at the tile, queued as loading its row leaves it (hauls and walks are no roots).
    template <class Kind>
    static Kind* task_at(world_tile tile = WORK) {
        Kind task = fresh<Kind>(BOB);
        task.task.location = tile;
        task.task.state = TASK_STATE::QUEUED;
        EXPECT_TRUE(task_storage_add(manager(BOB)->tasks, task));
        task_queue_append(manager(BOB), task.task.id);
        return task_as<Kind>(get_task(task.task.id));
    }
    static s64 task_updates(const Task* task) {
        return changes_of(entries(task_group()), CommittedWorldObjectKind::TASK, task->id);
    }
    static ChunkGroup* task_group() { return get_chunk_group(HOME); }
};

TEST_F(Walk_Leaf, ChoosesItsTargetOncePerKindAndMovesAHaulThroughItsStatesPublishingEachMove) {
    const item_id log_stack = put(ground_a(), GROUND_A, 4, type_of<Log>(), BOB);
    const item_id axe = put(ground_a(), {4, 6}, 1, type_of<Axe>(), BOB);
    struct Case {
        const char* what;
        std::function<Task*()> make;
        BehaviourReturnType result;
        world_tile target;
        FOBBLE_STATE state;
        HAUL_STATE haul_after;  // for the haul kinds
        s64 updates;
    };
    auto haul = [&](HAUL_STATE from, item_id stack) {
        return [=] {
            StockpileHaulTask* task = task_at<StockpileHaulTask>();
            task->haul_state = from;
            task->itemid = stack;
            return &task->task;
        };
    };
    const Case cases[] = {
        {"walk", [] { return &task_at<WalkTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"build", [] { return &task_at<BuildTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"craft", [] { return &task_at<CraftTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"sow", [] { return &task_at<SowTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"reap", [] { return &task_at<ReapTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"gather", [] { return &task_at<GatherTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"wood cut", [] { return &task_at<WoodCutTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"mine", [] { return &task_at<MineOreTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"eat", [] { return &task_at<EatTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"sleep", [] { return &task_at<SleepTask>()->task; }, RUNNING, WORK, FOBBLE_STATE::WALKING, {}, 0},
        {"exchange withdrawal", [] { return &task_at<ExchangeWithdrawTask>()->task; }, RUNNING, WORK,
         FOBBLE_STATE::HAULING, {}, 0},
        {"a claimed tool comes first", [&] {
             WoodCutTask* task = task_at<WoodCutTask>();
             task->task.claimed_tool_id = axe;
             return &task->task;
         }, RUNNING, {4, 6}, FOBBLE_STATE::WALKING, {}, 0},
        {"a claimed tool that is gone", [&] {
             BuildTask* task = task_at<BuildTask>();
             task->task.claimed_tool_id = 999999;
             return &task->task;
         }, FAILURE, {}, FOBBLE_STATE::WALKING, {}, 0},
        {"haul START heads for the stack", haul(HAUL_STATE::START, log_stack), RUNNING, GROUND_A,
         FOBBLE_STATE::HAULING, HAUL_STATE::GRABBING, 1},
        {"haul GRABBING heads for the drop-off", haul(HAUL_STATE::GRABBING, log_stack), RUNNING, WORK,
         FOBBLE_STATE::HAULING, HAUL_STATE::HAULING, 1},
        {"haul HAULING has no target", haul(HAUL_STATE::HAULING, log_stack), FAILURE, {}, FOBBLE_STATE::HAULING,
         HAUL_STATE::HAULING, 0},
        {"haul START without its stack", haul(HAUL_STATE::START, 999999), FAILURE, {}, FOBBLE_STATE::HAULING,
         HAUL_STATE::START, 0},
        {"hunt has no walk target", [] { return &task_at<HuntTask>()->task; }, FAILURE, {}, FOBBLE_STATE::WALKING,
         {}, 0},
    };
    for (const Case& c : cases) {
        stand(a(), HOME);
        a()->path.clear();
        Task* task = c.make();
        const u64 revision = task->revision;
        WalkNode* walk = walk_node();
        EXPECT_EQ(tick(walk, task), c.result) << c.what;
        EXPECT_EQ(a()->state, c.state) << c.what;
        EXPECT_EQ(task->revision - revision, static_cast<u64>(c.updates)) << c.what;
        EXPECT_EQ(task_updates(task) > 0, c.updates > 0) << c.what << ": recorded in the worker's group";
        if (c.result == RUNNING) {
            EXPECT_TRUE(walk->hastargetpos) << c.what;
            EXPECT_EQ(walk->target_tile, c.target) << c.what;
            EXPECT_FALSE(a()->path.empty()) << c.what;
            EXPECT_EQ(a()->path.front(), c.target) << c.what << ": a walkable target is its own stand tile";
        } else {
            EXPECT_FALSE(walk->hastargetpos) << c.what;
        }
        if (task->task_type == type_of<StockpileHaulTask>()) {
            EXPECT_EQ(task_as<StockpileHaulTask>(task)->haul_state, c.haul_after) << c.what;
        }
        // A second tick keeps the target chosen: nothing is published again.
        if (c.result == RUNNING) {
            EXPECT_EQ(tick(walk, task), RUNNING) << c.what;
            EXPECT_EQ(task->revision - revision, static_cast<u64>(c.updates)) << c.what;
        }
        EXPECT_FALSE(task->walk_failed) << c.what;
    }
}

TEST_F(Walk_Leaf, AWorkerOnItsStandTileArrivesAtOnceOrStandsUntilMigrationRegistersItInTheTargetsGroup) {
    // Already there, in its own group: SUCCESS in the first tick, at rest, ready for a new walk.
    BuildTask* here = task_at<BuildTask>(HOME);
    a()->entity.v = vec2{3, 4};
    a()->entity.a = vec2{5, 6};
    WalkNode* walk = walk_node();
    EXPECT_EQ(tick(walk, &here->task), SUCCESS);
    EXPECT_EQ(a()->entity.v, vec2{});
    EXPECT_EQ(a()->entity.a, vec2{});
    EXPECT_FALSE(walk->hastargetpos);
    EXPECT_FALSE(walk->hascalculatedpath);

    // Standing in group B's chunk but still stepped by group A: it waits, whatever the tick.
    const world_tile over_the_border{33, 3};
    ASSERT_NE(get_chunk_group(over_the_border)->id, get_chunk_group(HOME)->id);
    stand(a(), over_the_border);
    a()->entity.v = vec2{1, 0};
    BuildTask* there = task_at<BuildTask>(over_the_border);
    WalkNode* waiting = walk_node();
    EXPECT_EQ(tick(waiting, &there->task), RUNNING);
    EXPECT_EQ(a()->entity.v, (vec2{1, 0})) << "the first answer leaves a and v as they were";
    for (int i = 0; i < 5; ++i) EXPECT_EQ(tick(waiting, &there->task), RUNNING);
    EXPECT_EQ(a()->entity.v, vec2{}) << "it stands";
    EXPECT_EQ(a()->entity.p, tile_to_world_center(over_the_border));

    // A stored walk task has nothing to act on: it never waits.
    WalkTask* stroll = task_at<WalkTask>(over_the_border);
    EXPECT_EQ(tick(walk_node(), &stroll->task), SUCCESS);

    migrate_entities_out(group_a);
    Fobble* moved = worker(WORKER_A);
    ASSERT_NE(moved, nullptr);
    EXPECT_EQ(tick(waiting, &there->task, moved), SUCCESS);
}

TEST_F(Walk_Leaf, OneSteeringStepFromRestFollowsTheLawInF32AndAReachedWaypointCutsTheAccelerationOnly) {
    BuildTask* task = task_at<BuildTask>({6, 3});
    WalkNode* walk = walk_node();
    const vec2 start = a()->entity.p;
    ASSERT_EQ(tick(walk, &task->task), RUNNING);
    // The path leads along the row, its start tile dropped: the next waypoint is (3, 3), straight to +x.
    ASSERT_EQ(a()->path.back(), (world_tile{3, 3}));
    EXPECT_EQ(a()->path.size(), 4u);
    EXPECT_EQ(a()->target_p, tile_to_world_center({3, 3}));
    const f32 v = 1000.0f * STEP;  // a = (1000, 0), then v = a·dt
    EXPECT_EQ(a()->entity.a, (vec2{1000.0f, 0.0f}));
    EXPECT_EQ(a()->entity.v, (vec2{v, 0.0f}));
    EXPECT_EQ(a()->entity.p, (world_pos{start.x + v * STEP, start.y}));
    EXPECT_FLOAT_EQ(a()->entity.p.x, 80.017361f);

    // Going diagonally from rest, with damping of an existing velocity.
    stand(a(), {10, 10});
    a()->entity.v = vec2{0.0f, 2.0f};
    a()->path = {{11, 11}};
    walk->hascalculatedpath = true;
    ASSERT_EQ(tick(walk, &task->task), RUNNING);
    const f32 unit = 0.70710677f;
    const vec2 expected_a{unit * 1000.0f - 0.0f, unit * 1000.0f - 30.0f};
    EXPECT_FLOAT_EQ(a()->entity.a.x, expected_a.x);
    EXPECT_FLOAT_EQ(a()->entity.a.y, expected_a.y);
    EXPECT_FLOAT_EQ(a()->entity.v.y, 2.0f + expected_a.y * STEP);

    // Within 0.2 of the waypoint: the waypoint goes, a is divided by 40, v and p stay.
    a()->path = {{12, 12}, {11, 11}};
    a()->entity.p = world_pos(tile_to_world_center({11, 11}) - vec2{0.15f, 0.0f});
    a()->entity.v = vec2{50.0f, 0.0f};
    a()->entity.a = vec2{400.0f, 80.0f};
    const world_pos before = a()->entity.p;
    ASSERT_EQ(tick(walk, &task->task), RUNNING);
    EXPECT_EQ(a()->path, (std::vector<world_tile>{{12, 12}}));
    EXPECT_EQ(a()->entity.a, (vec2{10.0f, 2.0f}));
    EXPECT_EQ(a()->entity.v, (vec2{50.0f, 0.0f}));
    EXPECT_EQ(a()->entity.p, before);
}

TEST_F(Walk_Leaf, AWaypointBlockedMidWalkIsPlannedAroundInTheSameTick) {
    BuildTask* task = task_at<BuildTask>({8, 3});
    WalkNode* walk = walk_node();
    ASSERT_EQ(tick(walk, &task->task), RUNNING);
    ASSERT_EQ(a()->path.back(), (world_tile{3, 3}));
    // A tick along the plan first, which finds the next tile open: the wall comes while the walk is under way.
    ASSERT_EQ(tick(walk, &task->task), RUNNING);
    ASSERT_EQ(a()->path.back(), (world_tile{3, 3}));
    place<Wall>({3, 3});
    ASSERT_FALSE(is_traversable(world_tile{3, 3}));
    const world_pos before = a()->entity.p;
    EXPECT_EQ(tick(walk, &task->task), RUNNING);
    EXPECT_TRUE(walk->hascalculatedpath);
    ASSERT_FALSE(a()->path.empty());
    EXPECT_EQ(std::count(a()->path.begin(), a()->path.end(), world_tile{3, 3}), 0);
    EXPECT_EQ(a()->path.front(), (world_tile{8, 3}));
    EXPECT_NE(a()->path.back(), (world_tile{3, 3}));
    EXPECT_FALSE(a()->entity.p == before) << "the new plan is steered along in the same tick";
    EXPECT_EQ(a()->target_p, tile_to_world_center(a()->path.back()));
}

TEST_F(Walk_Leaf, NoPathLogsSetsWalkFailedAndFailsAndTheStepQueuesTheTaskAgain) {
    const world_tile boxed{10, 10};
    for (s64 y = 9; y <= 11; ++y)
        for (s64 x = 9; x <= 11; ++x) place<Wall>({x, y});
    WoodCutTask* task = root_at<WoodCutTask>(boxed);
    Log_Capture capture;
    EXPECT_EQ(tick(walk_node(), &task->task), FAILURE);
    EXPECT_TRUE(task->task.walk_failed);
    EXPECT_TRUE(capture.contains(sprint(
        "[Warning] [Tasks] walk path failed: fobble=% task=% type=WoodCutTask start=(2, 3) logical_target=(10, 10)",
        WORKER_A, task->task.id)))
        << capture.text();

    // Through the fobble step: picked up, ticked, failed and queued again behind its retry slot.
    task->task.walk_failed = false;
    a()->state = FOBBLE_STATE::IDLE;  // the direct tick above left it walking
    ASSERT_TRUE(task_assign(&task->task, a()));
    update(a(), STEP);
    ASSERT_EQ(task->task.state, TASK_STATE::RUNNING);
    update(a(), STEP);
    EXPECT_EQ(task->task.state, TASK_STATE::QUEUED);
    EXPECT_TRUE(task_retry_blocks_fobble(&task->task, WORKER_A, now));
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_EQ(a()->behaviour, nullptr);
}

TEST_F(Walk_Leaf, AWorkerThatCoastingLeftAtRestShortOfItsPointSteersOnAndArrives) {
    for (const f32 short_by : {0.05f, 0.15f, 0.4f, 3.0f}) {
        stand(a(), HOME);
        BuildTask* task = task_at<BuildTask>(HOME);
        WalkNode* walk = walk_node();
        walk->hastargetpos = true;
        walk->hascalculatedpath = true;
        walk->target_tile = HOME;
        a()->path.clear();
        const vec2 point = a()->entity.p + vec2{short_by, 0.0f};
        a()->target_p = point;
        BehaviourReturnType result = RUNNING;
        const s64 ticks = tick_until_done(&walk->base, &task->task, 2400, &result);
        EXPECT_EQ(result, SUCCESS) << short_by;
        if (short_by < WALK_ARRIVAL_RADIUS) {
            EXPECT_EQ(ticks, 1) << short_by;
        } else {
            EXPECT_GT(ticks, 1) << short_by;
        }
        EXPECT_LT(distance(a()->entity.p, point), WALK_ARRIVAL_RADIUS) << short_by;
        EXPECT_EQ(a()->entity.v, vec2{}) << short_by;
        EXPECT_FALSE(walk->steering_to_target) << short_by;
    }
}

TEST_F(Walk_Leaf, AStoredWalkTaskFindsATilePathToItsLocationAndCompletes) {
    const world_tile far{20, 9};
    WalkTask* stroll = task_at<WalkTask>(far);
    WalkNode* walk = walk_node();
    BehaviourReturnType result = RUNNING;
    tick_until_done(&walk->base, &stroll->task, 240 * 30, &result);
    ASSERT_EQ(result, SUCCESS);
    EXPECT_LT(distance(a()->entity.p, tile_to_world_center(far)), WALK_ARRIVAL_RADIUS);
    EXPECT_TRUE(a()->path.empty());

    // Its search is the plain tile path: a wall as its location has none, where a worker's walk stops beside it.
    const world_tile wall{24, 9};
    place<Wall>(wall);
    WalkTask* into_wall = task_at<WalkTask>(wall);
    EXPECT_EQ(tick(walk_node(), &into_wall->task), FAILURE);
    EXPECT_TRUE(into_wall->task.walk_failed);
    BuildTask* beside = task_at<BuildTask>(wall);
    WalkNode* work_walk = walk_node();
    EXPECT_EQ(tick(work_walk, &beside->task), RUNNING);
    EXPECT_NE(a()->path.front(), wall);
    EXPECT_LE(std::abs(a()->path.front().x - wall.x), 1);
    EXPECT_LE(std::abs(a()->path.front().y - wall.y), 1);
}

}  // namespace
