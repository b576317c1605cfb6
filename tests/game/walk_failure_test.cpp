// What a walk that finds no route costs: one search per target until the retry time passes or something near
// the target changes, whichever worker or task asks; a seek does not hand out work at such a target; a
// worker fails a bounded number of searches a second; a haul whose walk fails is queued again as the same
// task with its stack, and its build or craft goes on; a group's walkers search within a budget per step and
// wait for it in order.

#include "game/navigation/unreachable_walk_targets.h"
#include "game/chunk/navigation_epoch.h"
#include "game/chunk/world_shared_hold.h"
#include "game/chunk/walk_search_budget.h"
#include "game/item/item_store.h"
#include "game/navigation/tile_search.h"
#include "game/block/block_removal.h"
#include "game/task/task_cancel.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_selection.h"
#include "tests/game/leaf_test_world.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

namespace {

using enum BehaviourReturnType;

struct Walk_Failure : Leaf_World {
    void SetUp() override {
        Leaf_World::SetUp();
        forget_unreachable_walk_targets();
        reset_walk_search_budgets();
    }
    void TearDown() override {
        forget_unreachable_walk_targets();
        Leaf_World::TearDown();
    }

    // A tree on the centre inside a ring of trees two tiles out: the free tiles beside it cannot be reached,
    // and a search for them runs until it has seen all it can reach. The ring's ids from its top row down.
    std::vector<block_id> ring_in(world_tile centre) {
        place<Tree>(centre);
        std::vector<block_id> ids;
        for (s64 y = centre.y - 2; y <= centre.y + 2; ++y)
            for (s64 x = centre.x - 2; x <= centre.x + 2; ++x)
                if (std::max(std::abs(x - centre.x), std::abs(y - centre.y)) == 2)
                    ids.push_back(place<Tree>({x, y})->block.id);
        return ids;
    }
    // The ring's tree two tiles left of the centre.
    static std::size_t left_of_centre() { return 5 + 2; }
    // Any search a walk makes: over tiles, or over the regions of chunks when tiles alone tell nothing.
    static s64 searches() {
        const NavigationCounts& counts = navigation_counts_on_this_thread();
        return counts.tile_searches + counts.region_searches;
    }

    // One tick of a new walk of the fobble on the task.
    BehaviourReturnType walk_once(Task* task, Fobble* fobble = nullptr) {
        Fobble* walker = fobble ? fobble : a();
        walker->state = FOBBLE_STATE::IDLE;
        walker->path.clear();
        task->walk_failed = false;
        return tick(walk_node(), task, walker);
    }
};

TEST_F(Walk_Failure, ATargetWithNoRouteIsSearchedOnceUntilItsRetryWhicheverWorkerOrTaskAsks) {
    struct Case {
        const char* who;
        world_tile target;
        std::function<Task*(Task* first)> next;  // the task the second walk works on
        entity_id walker;
    };
    const Case cases[] = {
        {"the same worker on the same task", {10, 10}, [](Task* first) { return first; }, WORKER_A},
        {"another worker in another group", {16, 10}, [](Task* first) { return first; }, WORKER_B},
        {"the same worker on a task made anew for the place", {22, 10},
         [](Task* first) { return &root_at<WoodCutTask>(first->location)->task; }, WORKER_A},
    };
    for (const Case& c : cases) {
        ring_in(c.target);
        Task* first = &root_at<WoodCutTask>(c.target)->task;
        const WalkCounts counts_before = walk_counts();
        s64 before = searches();
        ASSERT_EQ(walk_once(first), FAILURE) << c.who;
        EXPECT_GT(searches() - before, 0) << c.who << ": the first walk searches";
        EXPECT_EQ(walk_counts().failed_searches - counts_before.failed_searches, 1) << c.who;

        Log_Capture capture;
        Task* again = c.next(first);
        before = searches();
        EXPECT_EQ(walk_once(again, worker(c.walker)), FAILURE) << c.who;
        EXPECT_EQ(searches() - before, 0) << c.who << ": no second search within the retry time";
        EXPECT_TRUE(again->walk_failed) << c.who << ": still a failed walk, retried rather than cancelled";
        EXPECT_EQ(walk_counts().skipped_searches - counts_before.skipped_searches, 1) << c.who;
        EXPECT_TRUE(capture.contains(sprint("walk path failed: fobble=% task=% type=WoodCutTask", c.walker, again->id)))
            << c.who << ": the walk's own line stays";

        now += UNREACHABLE_WALK_TARGET_SECONDS - 0.01;
        before = searches();
        EXPECT_EQ(walk_once(again, worker(c.walker)), FAILURE) << c.who;
        EXPECT_EQ(searches() - before, 0) << c.who << ": just before the retry time";
        now += 0.01;
        before = searches();
        EXPECT_EQ(walk_once(again, worker(c.walker)), FAILURE) << c.who;
        EXPECT_GT(searches() - before, 0) << c.who << ": searched once more when the retry time has passed";
        EXPECT_EQ(walk_counts().failed_searches - counts_before.failed_searches, 2) << c.who;
        now += 2.0;  // a new second for the worker's own pace
    }
}

// A worker shut in on its own (ringed by trees) fails every walk; its failure holds back only itself, not the
// workers that can walk to the target, and it does not search again before the retry time.
TEST_F(Walk_Failure, AShutInWorkersFailureHoldsBackOnlyItself) {
    const world_tile home = world_to_tile(a()->entity.p);
    for (s64 dy = -1; dy <= 1; ++dy)
        for (s64 dx = -1; dx <= 1; ++dx)
            if (dx != 0 || dy != 0) place<Tree>({home.x + dx, home.y + dy});
    Task* cut = &root_at<WoodCutTask>({6, 20})->task;
    ASSERT_EQ(walk_once(cut), FAILURE) << "the shut-in worker finds no walk";

    const WalkCounts before = walk_counts();
    s64 searched = searches();
    EXPECT_NE(walk_once(cut, worker(WORKER_B)), FAILURE) << "another worker walks there";
    EXPECT_GT(searches(), searched) << "and searches for it";
    EXPECT_EQ(walk_counts().skipped_searches, before.skipped_searches);

    searched = searches();
    EXPECT_EQ(walk_once(cut), FAILURE);
    EXPECT_EQ(searches(), searched) << "the shut-in worker itself waits for the retry time";
    EXPECT_EQ(walk_counts().skipped_searches, before.skipped_searches + 1);
}

TEST_F(Walk_Failure, ASeekPassesOverWorkAtARememberedTargetUntilItsRetryAndTakesOtherWork) {
    const world_tile boxed{10, 10};
    ring_in(boxed);
    WoodCutTask* failed = root_at<WoodCutTask>(boxed);
    ASSERT_EQ(walk_once(&failed->task), FAILURE);
    queue().clear();

    WoodCutTask* anew = root_at<WoodCutTask>(boxed);
    WoodCutTask* open = root_at<WoodCutTask>({6, 20});
    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(worker(WORKER_B)->taskid, open->task.id) << "the open work is taken, the boxed one passed over";
    EXPECT_EQ(anew->task.state, TASK_STATE::QUEUED);

    worker(WORKER_B)->assigned = false;
    worker(WORKER_B)->taskid = 0;
    open->task.state = TASK_STATE::COMPLETED;
    now += UNREACHABLE_WALK_TARGET_SECONDS;
    s64 before = searches();
    fobble_seek_task(worker(WORKER_B));
    EXPECT_GT(searches() - before, 0) << "asked again once the retry time has passed";
    EXPECT_EQ(worker(WORKER_B)->taskid, 0u) << "and still passed over: no walk reaches it";
    EXPECT_EQ(anew->task.state, TASK_STATE::QUEUED);
    before = searches();
    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(searches(), before) << "remembered again by the seek itself";
}

// The seeks of every worker pass over a remembered target without a search, and the next seek after a
// change near it (a tree of its ring felled) sees the change.
TEST_F(Walk_Failure, EveryWorkersSeekPassesOverARememberedTargetUntilSomethingNearItChanges) {
    task_seek_shortcut_enabled = false;  // every seek runs, whatever its memo says
    const world_tile boxed{10, 10};
    const std::vector<block_id> ring = ring_in(boxed);
    WoodCutTask* failed = root_at<WoodCutTask>(boxed);
    ASSERT_EQ(walk_once(&failed->task), FAILURE);
    queue().clear();
    WoodCutTask* anew = root_at<WoodCutTask>(boxed);

    const s64 before = searches();
    for (int round = 0; round < 2; ++round)
        for (entity_id id : {WORKER_A, WORKER_B}) {
            fobble_seek_task(worker(id));
            EXPECT_EQ(worker(id)->taskid, 0u) << "round " << round << ", worker " << id;
        }
    EXPECT_EQ(searches(), before) << "nothing searched for a remembered target";
    EXPECT_EQ(anew->task.state, TASK_STATE::QUEUED);

    ASSERT_TRUE(remove_block_from_world({boxed.x - 2, boxed.y}, ring[left_of_centre()]));
    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(worker(WORKER_B)->taskid, anew->task.id) << "the gap lets the next seek give the work out";
}

// Work that no walk reaches, though a chunk route leads to its chunk, is not given out: the seek finds that
// out with one search and passes it over for work that can be reached; a tree felled in the way opens it.
TEST_F(Walk_Failure, ASeekGivesOutOnlyWorkAWalkReaches) {
    task_seek_shortcut_enabled = false;  // every seek runs, whatever its memo says
    const world_tile boxed{10, 10};
    const std::vector<block_id> ring = ring_in(boxed);
    WoodCutTask* cut = root_at<WoodCutTask>(boxed);
    WoodCutTask* open = root_at<WoodCutTask>({6, 20});
    Log_Capture capture;
    const WalkCounts walks_before = walk_counts();
    s64 before = searches();
    fobble_seek_task(a());
    EXPECT_EQ(a()->taskid, open->task.id) << "the reachable work, though queued after the boxed one";
    EXPECT_EQ(searches() - before, 2) << "one search each";
    EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);

    before = searches();
    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(worker(WORKER_B)->taskid, 0u);
    EXPECT_EQ(searches(), before) << "another worker does not search for it again";
    EXPECT_EQ(walk_counts().started, walks_before.started);
    EXPECT_EQ(walk_counts().unreachable_work - walks_before.unreachable_work, 1) << "counted once";
    EXPECT_FALSE(capture.contains("walk path failed"));

    ASSERT_TRUE(remove_block_from_world({boxed.x - 2, boxed.y}, ring[left_of_centre()]));
    fobble_seek_task(worker(WORKER_B));
    EXPECT_EQ(worker(WORKER_B)->taskid, cut->task.id) << "a felled tree of the ring lets a walk through";
}

// Through the fobble step and the seeks of two keen workers, step after step: work that no walk reaches
// costs one search per retry time, whichever worker asks, and is never started, so no walk fails for it.
TEST_F(Walk_Failure, StepAfterStepWorkNoWalkReachesIsSearchedOncePerRetryAndNeverStarted) {
    const world_tile boxed{10, 10};
    ring_in(boxed);
    const WoodCutTask* cut = root_at<WoodCutTask>(boxed);
    Log_Capture capture;
    const WalkCounts before = walk_counts();
    const s64 searches_before = searches();
    const auto run_for = [&](f64 seconds) {
        for (f64 t = 0; t < seconds; t += STEP) {
            now += STEP;
            for (entity_id id : {WORKER_A, WORKER_B}) {
                Fobble* fobble = worker(id);
                if (fobble->taskid == 0) fobble_seek_task(fobble);
                update(fobble, STEP);
            }
        }
    };
    run_for(UNREACHABLE_WALK_TARGET_SECONDS - 0.5);
    EXPECT_EQ(searches() - searches_before, 1);
    EXPECT_FALSE(capture.contains(sprint("task.start id=% ", cut->task.id)));
    EXPECT_FALSE(capture.contains("walk path failed"));
    EXPECT_EQ(walk_counts().started, before.started);
    EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);

    run_for(1.0);
    EXPECT_EQ(searches() - searches_before, 2) << "once more after the retry time";
    EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);
}

TEST_F(Walk_Failure, AChangeNearTheTargetLetsTheNextWalkSearchAndAFarOneDoesNot) {
    struct Case {
        const char* change;
        world_tile target;
        std::function<void(const std::vector<block_id>& ring, world_tile target)> make;
        bool searches_again;
        BehaviourReturnType result;
    };
    const Case cases[] = {
        {"a tree of the ring felled", {10, 10},
         [](const std::vector<block_id>& ring, world_tile target) {
             ASSERT_TRUE(remove_block_from_world({target.x - 2, target.y}, ring[left_of_centre()]));
         },
         true, RUNNING},
        {"a wall placed beside the ring, which opens nothing", {16, 10},
         [this](const std::vector<block_id>&, world_tile target) { place<Wall>({target.x + 3, target.y}); }, true,
         FAILURE},
        {"a chunk made READY somewhere", {22, 10},
         [](const std::vector<block_id>&, world_tile) { note_chunk_ready_for_navigation(); }, true, FAILURE},
        {"a wall placed three chunks away", {10, 22},
         [this](const std::vector<block_id>&, world_tile) { place<Wall>({4 * 32 + 5, 5}); }, false, FAILURE},
    };
    for (const Case& c : cases) {
        const std::vector<block_id> ring = ring_in(c.target);
        Task* task = &root_at<WoodCutTask>(c.target)->task;
        ASSERT_EQ(walk_once(task), FAILURE) << c.change;
        // Asked again before the change, the answer is kept for as long as nothing changes anywhere; the
        // change must still reach the next walk.
        EXPECT_TRUE(walk_target_known_unreachable(c.target, world_to_tile(a()->entity.p), now)) << c.change;
        EXPECT_TRUE(walk_target_known_unreachable(c.target, world_to_tile(a()->entity.p), now)) << c.change;
        c.make(ring, c.target);
        const s64 before = searches();
        EXPECT_EQ(walk_once(task), c.result) << c.change;
        EXPECT_EQ(searches() - before > 0, c.searches_again) << c.change;
        if (c.result == RUNNING) {
            ASSERT_FALSE(a()->path.empty()) << c.change;
            EXPECT_EQ(a()->path.front(), (world_tile{c.target.x - 1, c.target.y})) << c.change << ": through the gap";
        }
        now += 2.0;  // a new second for the worker's own pace
    }
}

TEST_F(Walk_Failure, AWorkerFailsAtMostItsSearchesPerSecondAndThenStandsUntilTheSecondEnds) {
    std::vector<Task*> tasks;
    for (s64 n = 0; n < WALK_FAILED_SEARCHES_PER_SECOND + 2; ++n) {
        const world_tile target{6 + 6 * (n % 4), 20 + 6 * (n / 4)};
        ring_in(target);
        tasks.push_back(&root_at<WoodCutTask>(target)->task);
    }
    s64 failed = 0;
    s64 waited = 0;
    for (Task* task : tasks) {
        const s64 before = searches();
        const BehaviourReturnType result = walk_once(task);
        if (result == FAILURE) {
            EXPECT_GT(searches() - before, 0);
            failed += 1;
        } else {
            EXPECT_EQ(result, RUNNING);
            EXPECT_EQ(searches() - before, 0) << "a waiting worker does not search";
            EXPECT_EQ(a()->entity.v, vec2{}) << "and stands";
            waited += 1;
        }
    }
    EXPECT_EQ(failed, WALK_FAILED_SEARCHES_PER_SECOND);
    EXPECT_EQ(waited, 2);

    now += 1.0;
    const s64 before = searches();
    EXPECT_EQ(walk_once(tasks.back()), FAILURE) << "a new second, a new search";
    EXPECT_GT(searches() - before, 0);
}

struct Haul_Requeue : Walk_Failure {
    static constexpr block_id WALL = 300;
    static constexpr world_tile WALL_TILE{5, 4};
};

TEST_F(Haul_Requeue, AHaulWhoseWalkFailedIsQueuedAgainAsItselfWithItsStackAndItsTreeGoesOn) {
    struct Case {
        const char* what;
        std::function<Task*(item_id stack)> make;
        bool carried;  // the walk to the drop-off failed with the stack in hand
    };
    const auto stockpile_haul = [](item_id stack) {
        StockpileHaulTask haul = fresh<StockpileHaulTask>(BOB);
        haul.task.location = {6, 4};
        haul.itemid = stack;
        StockpileHaulTask* stored = task_add_to_storage(manager(BOB), haul);
        task_queue_append(manager(BOB), stored->task.id);
        return &stored->task;
    };
    const auto buildsite_haul = [](item_id stack) {
        BuildsiteHaulTask* haul = task_as<BuildsiteHaulTask>(first_child(&build_with_haul(WALL_TILE, WALL)->task));
        haul->has_found_item = true;
        haul->itemid = stack;
        return &haul->task;
    };
    const auto craft_haul = [](item_id stack) {
        CraftTask* craft = root_at<CraftTask>({7, 4});
        CraftHaulTask haul = fresh<CraftHaulTask>(BOB, craft->task.id);
        haul.task.location = {7, 4};
        haul.item_type = type_of<Log>();
        haul.has_found_item = true;
        haul.itemid = stack;
        return &task_add_child(manager(BOB), craft->task.id, haul)->task;
    };
    const auto deposit = [](item_id stack) {
        ExchangeDepositTask haul = fresh<ExchangeDepositTask>(BOB);
        haul.task.location = {8, 4};
        haul.itemid = stack;
        ExchangeDepositTask* stored = task_add_to_storage(manager(BOB), haul);
        task_queue_append(manager(BOB), stored->task.id);
        return &stored->task;
    };
    const Case cases[] = {
        {"stockpile haul, stack unreachable", stockpile_haul, false},
        {"stockpile haul, drop-off unreachable", stockpile_haul, true},
        {"build-site haul, stack unreachable", buildsite_haul, false},
        {"build-site haul, drop-off unreachable", buildsite_haul, true},
        {"craft haul, stack unreachable", craft_haul, false},
        {"craft haul, drop-off unreachable", craft_haul, true},
        {"exchange deposit, stack unreachable", deposit, false},
        {"exchange deposit, drop-off unreachable", deposit, true},
    };
    for (const Case& c : cases) {
        Log_Capture capture;
        const ItemOwner holder = c.carried ? ItemOwner{OWNER_KIND::ENTITY, WORKER_A} : ground_a();
        const item_id stack = put(holder, GROUND_A, 3, type_of<Log>(), BOB);
        {
            World_Shared_Hold hold;
            item_state_set(&get_item(stack)->state, ITEM_STATE::RESERVED);
        }
        Task* haul = c.make(stack);
        const task_id id = haul->id;
        ASSERT_TRUE(task_assign(haul, a())) << c.what;
        task_start(haul);
        visit_task_kind(haul, [&]<class Kind>(Kind& kind) {
            if constexpr (requires { kind.haul_state; })
                kind.haul_state = c.carried ? HAUL_STATE::HAULING : HAUL_STATE::GRABBING;
        });
        haul->walk_failed = true;

        finish_failed_task(haul, WORKER_A, "haul failed");

        Task* after = get_task(id);
        ASSERT_EQ(after, haul) << c.what << ": the same task, not a new one";
        EXPECT_EQ(after->state, TASK_STATE::QUEUED) << c.what;
        EXPECT_TRUE(task_retry_blocks_fobble(after, WORKER_A, now)) << c.what;
        EXPECT_FALSE(task_retry_blocks_fobble(after, WORKER_A, now + TASK_WALK_RETRY_SECONDS)) << c.what;
        EXPECT_FALSE(capture.contains("task.cancel")) << c.what << "\n" << capture.text();
        visit_task_kind(after, [&]<class Kind>(Kind& kind) {
            if constexpr (requires { kind.haul_state; }) {
                EXPECT_EQ(kind.itemid, stack) << c.what << ": the haul keeps its stack";
                EXPECT_EQ(kind.haul_state, HAUL_STATE::START) << c.what;
            }
        });
        {
            World_Shared_Hold hold;
            const ItemStack* held = get_item(stack);
            ASSERT_NE(held, nullptr) << c.what;
            EXPECT_TRUE(item_state_has(held->state, ITEM_STATE::RESERVED)) << c.what << ": still the haul's";
        }
        EXPECT_NE(owner_of(stack).kind, OWNER_KIND::ENTITY) << c.what << ": put down, not carried off";
        if (after->parent_id != 0) {
            const Task* parent = get_task(after->parent_id);
            ASSERT_NE(parent, nullptr) << c.what;
            EXPECT_EQ(parent->state, TASK_STATE::QUEUED) << c.what << ": the build or craft goes on";
            EXPECT_EQ(parent->children, std::vector<task_id>{id}) << c.what;
        } else {
            EXPECT_EQ(std::count(queue().begin(), queue().end(), id), 1) << c.what << ": back in the queue once";
        }
        a()->assigned = false;
        a()->taskid = 0;
        a()->state = FOBBLE_STATE::IDLE;
        after->state = TASK_STATE::COMPLETED;
        if (after->parent_id != 0) get_task(after->parent_id)->state = TASK_STATE::COMPLETED;
    }
}

TEST_F(Haul_Requeue, AWithdrawalWhoseWalkFailedIsStillCancelled) {
    Log_Capture capture;
    ExchangeWithdrawTask withdrawal = fresh<ExchangeWithdrawTask>(BOB);
    withdrawal.task.location = {8, 4};
    ExchangeWithdrawTask* stored = task_add_to_storage(manager(BOB), withdrawal);
    task_queue_append(manager(BOB), stored->task.id);
    ASSERT_TRUE(task_assign(&stored->task, a()));
    stored->task.walk_failed = true;
    finish_failed_task(&stored->task, WORKER_A, "haul failed");
    EXPECT_EQ(stored->task.state, TASK_STATE::CANCELLED);
    EXPECT_TRUE(capture.contains(sprint("task.cancel id=% type=ExchangeWithdrawTask owner=% reason=haul failed",
                                        stored->task.id, BOB)));
}

// The budget alone: one group's walkers, asked in the order the group's step ticks them.
TEST(Walk_Search_Budget, WalkersSearchWithinTheStepsBudgetAndWaitersGoFirstOldestFirst) {
    struct Ask {
        entity_id walker;
        bool may;
        s64 tiles;  // charged when it may
    };
    struct Case {
        const char* what;
        std::vector<std::vector<Ask>> steps;  // the asks of each step, in tick order
    };
    const s64 budget = WALK_SEARCH_TILES_PER_STEP;
    const Case cases[] = {
        {"nobody waits: every walker searches while the budget lasts",
         {{{1, true, 100}, {2, true, 100}, {3, true, 100}}}},
        {"the budget spent: later walkers wait and search in the next step",
         {{{1, true, budget}, {2, false, 0}, {3, false, 0}}, {{2, true, 10}, {3, true, 10}}}},
        {"a long search leaves a debt that the next step pays first",
         {{{1, true, 2 * budget + 1}, {2, false, 0}}, {{2, false, 0}}, {{2, true, 10}}}},
        {"a newcomer waits behind the waiters, even with budget left",
         {{{1, true, budget}, {2, false, 0}}, {{3, false, 0}, {2, true, 10}, {4, false, 0}}, {{3, true, 10}, {4, true, 10}}}},
        {"the oldest waiters go first, whatever the tick order",
         {{{1, true, 2 * budget}, {2, false, 0}},
          {{3, false, 0}, {2, false, 0}},
          {{3, false, 0}, {2, true, 10}},
          {{3, true, 10}}}},
        {"a waiter that stops asking leaves the queue after a step",
         {{{1, true, budget}, {2, false, 0}, {3, false, 0}}, {{3, true, 10}}, {{4, true, 10}}}},
    };
    for (const Case& c : cases) {
        WalkSearchBudget group;
        for (std::size_t s = 0; s < c.steps.size(); ++s) {
            begin_walk_search_step(&group);
            for (const Ask& ask : c.steps[s]) {
                EXPECT_EQ(may_search_walk_now(&group, ask.walker), ask.may)
                    << c.what << ": step " << s << ", walker " << ask.walker;
                if (ask.may) charge_walk_search(&group, ask.walker, ask.tiles);
            }
        }
    }
}

}  // namespace
