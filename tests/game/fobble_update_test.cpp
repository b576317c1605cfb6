// The fobble's step with the real task system and scripted leaves: the pick-up (tree built per kind, task
// started, fobble recorded, no tick), the invalid assignment, RUNNING recorded every step, SUCCESS and
// FAILURE finishing the task (a failed walk re-queued, the reason from the state before the tick, a failed
// craft resetting its workshop first), the states that are not ticked, the trees left behind, and the
// task that must exist while its fobble works.

#include "game/behaviour/behaviour_builders.h"
#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/fobble_behaviour.h"
#include "game/block/workshop_orders.h"
#include "game/chunk/chunk_group_update.h"
#include "game/behaviour/fobble_update.h"
#include "game/chunk/block_lookups.h"
#include "game/task/task_cancel.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_release.h"
#include "tests/game/task_seek_test_world.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace {

using enum BehaviourReturnType;
using enum BEHAVIOUR_NODE_TYPE;

// Drives update() on one worker, one step per call, and compares what the step leaves on the
// fobble, the task, the log and the change journals. SetUp points the leaf entries of the
// process-wide tick table at scripted, which answers from the shared `leaves`; a test sets an
// answer or an act there and then steps. Tests of a working fobble mostly begin with running(),
// which stores a task, assigns it and takes the pick-up step, so that ticks begin with the step
// after it. Table and leaves outlive a test and are therefore reset on both sides of it.
constexpr f32 STEP = 1.0f / 240.0f;

// The scripted leaves: every leaf kind answers `answer` (after `act`, when set), and counts its ticks.
struct Leaves {
    // Counts leaf calls, not steps: a step in which the walk and the work both succeed adds 2.
    s64 ticks = 0;
    BehaviourReturnType answer = RUNNING;
    // Runs inside the tick, before the answer is given, so a test can change the fobble or set the
    // task's walk_failed at the moment a real leaf would. Empty means nothing is done.
    std::function<void(Fobble*, Task*)> act;
};
Leaves leaves;

BehaviourReturnType scripted(Fobble* fobble, BehaviourNode*, Task* task, f32) {
    leaves.ticks += 1;
    if (leaves.act) leaves.act(fobble, task);
    return leaves.answer;
}

struct Fobble_Step : Task_Seek_World {
    void SetUp() override {
        Task_Seek_World::SetUp();
        if (HasFatalFailure()) return;
        leaves = {};
        reset_behaviour_tick_table();
        // Covers the codes from WALK up to but not including HAUL. The other codes keep what the
        // reset gave them, so the way a tree moves from one step to the next is not scripted.
        for (std::size_t code = static_cast<std::size_t>(WALK); code < static_cast<std::size_t>(HAUL); ++code)
            set_behaviour_tick(static_cast<BEHAVIOUR_NODE_TYPE>(code), scripted);
        // Game time stands still unless a test moves it: hunger changes nothing by itself.
        world.clock.rate = 0.0;
    }
    void TearDown() override {
        reset_behaviour_tick_table();
        leaves = {};
        Task_Seek_World::TearDown();
    }

    static Fobble* a() { return worker(WORKER_A); }
    static void step(s64 times = 1) {
        for (s64 i = 0; i < times; ++i) update(a(), STEP);
    }
    // A tree here is a root with a single child, whose children are the steps. No tree, or a root
    // of another shape, gives an empty list, so a wrong tree shows as a failed comparison instead
    // of a bad access.
    static std::vector<BEHAVIOUR_NODE_TYPE> tree_steps(const Fobble* fobble) {
        std::vector<BEHAVIOUR_NODE_TYPE> kinds;
        if (!fobble->behaviour || fobble->behaviour->children.size() != 1) return kinds;
        for (const BehaviourNode* child : fobble->behaviour->children.front()->children) kinds.push_back(child->type);
        return kinds;
    }
    // A root of a kind that no command makes a root, stored and queued as loading a row does it.
    template <class Kind>
    static Task* stored_as_loaded() {
        // Storage comes first, then the queue takes the id. The pointer returned is looked up
        // again by id, because `task` is a local value and the stored one is what the step
        // changes.
        Kind task = fresh<Kind>(BOB);
        task.task.location = {6, 4};
        task.task.state = TASK_STATE::QUEUED;
        EXPECT_TRUE(task_storage_add(manager(BOB)->tasks, task));
        task_queue_append(manager(BOB), task.task.id);
        return get_task(task.task.id);
    }
    // A task of the kind given to worker A as a seek would give it, already started.
    template <class Kind>
    Kind* running(world_tile tile = {6, 4}) {
        // Uses EXPECT since ASSERT cannot stand in a function that returns a value. The one step
        // is the pick-up, which ticks nothing, so a test may set leaves.answer to FAILURE before
        // calling this and still get a running task.
        Kind* task = root_at<Kind>(tile);
        EXPECT_TRUE(task_assign(&task->task, a()));
        step();
        EXPECT_EQ(task->task.state, TASK_STATE::RUNNING);
        return task;
    }
};

TEST_F(Fobble_Step, APickUpBuildsTheKindsTreeSetsTheStateStartsTheTaskAndDoesNotTick) {
    const item_id axe = put(ground_a(), GROUND_A, 1, type_of<Axe>(), BOB);
    const std::vector<BEHAVIOUR_NODE_TYPE> tool{WALK, EQUIP_TOOL};
    // Puts the fetching of the tool in front: {WALK, BUILD} becomes {WALK, EQUIP_TOOL, WALK,
    // BUILD}. The list is taken by value, so the caller's is not changed.
    auto with_tool = [&](std::vector<BEHAVIOUR_NODE_TYPE> steps) {
        steps.insert(steps.begin(), tool.begin(), tool.end());
        return steps;
    };
    struct Case {
        const char* what;
        // A function and not a ready task, so that a case's task is stored in its own round and
        // not while the table is being built.
        std::function<Task*()> make;
        bool claim_tool;
        FOBBLE_STATE state;
        std::vector<BEHAVIOUR_NODE_TYPE> steps;
    };
    const Case cases[] = {
        {"walk", [&] { return stored_as_loaded<WalkTask>(); }, false, FOBBLE_STATE::WALKING, {WALK}},
        {"build", [&] { return &root_at<BuildTask>({6, 4})->task; }, false, FOBBLE_STATE::BUILDING, {WALK, BUILD}},
        {"build with a tool", [&] { return &root_at<BuildTask>({6, 4})->task; }, true, FOBBLE_STATE::BUILDING,
         with_tool({WALK, BUILD})},
        {"craft", [&] { return &root_at<CraftTask>({6, 4})->task; }, true, FOBBLE_STATE::CRAFTING,
         with_tool({WALK, SET_RECIPE, CRAFT})},
        {"sow", [&] { return &root_at<SowTask>({6, 4})->task; }, false, FOBBLE_STATE::SOWING, {WALK, SOW}},
        {"gather", [&] { return &root_at<GatherTask>({6, 4})->task; }, false, FOBBLE_STATE::GATHERING, {WALK, GATHER}},
        {"reap", [&] { return &root_at<ReapTask>({6, 4})->task; }, false, FOBBLE_STATE::REAPING, {WALK, REAP}},
        {"wood cut", [&] { return &root_at<WoodCutTask>({6, 4})->task; }, true, FOBBLE_STATE::WOODCUTTING,
         with_tool({WALK, WOOD_CUT})},
        {"mine", [&] { return &root_at<MineOreTask>({6, 4})->task; }, false, FOBBLE_STATE::MINING, {WALK, MINE_ORE}},
        {"stockpile haul", [&] { return stored_as_loaded<StockpileHaulTask>(); }, false, FOBBLE_STATE::HAULING,
         {WALK, ITEM_PICKUP, WALK, ITEM_DROP}},
        {"craft haul", [&] { return stored_as_loaded<CraftHaulTask>(); }, false, FOBBLE_STATE::HAULING,
         {WALK, ITEM_PICKUP, WALK, ITEM_DROP}},
        {"exchange deposit", [&] { return &root_at<ExchangeDepositTask>({6, 4})->task; }, false, FOBBLE_STATE::HAULING,
         {WALK, ITEM_PICKUP, WALK, ITEM_DROP}},
        {"exchange withdrawal", [&] { return &root_at<ExchangeWithdrawTask>({6, 4})->task; }, false,
         FOBBLE_STATE::HAULING, {WALK, ITEM_DROP}},
        {"hunt", [&] { return &root_at<HuntTask>({6, 4})->task; }, false, FOBBLE_STATE::HUNTING, {ATTACK}},
        {"hunt with a tool", [&] { return &root_at<HuntTask>({6, 4})->task; }, true, FOBBLE_STATE::HUNTING,
         with_tool({ATTACK})},
        {"eat", [&] {
             // An eat or sleep task names the fobble it is for, so the target is set to the worker
             // that is about to be given it.
             EatTask eat = fresh<EatTask>(BOB);
             eat.target_fobble_id = WORKER_A;
             return &task_add_root(manager(BOB), eat)->task;
         }, false, FOBBLE_STATE::EATING, {WALK, EAT}},
        {"sleep", [&] {
             SleepTask sleep = fresh<SleepTask>(BOB);
             sleep.target_fobble_id = WORKER_A;
             return &task_add_root(manager(BOB), sleep)->task;
         }, false, FOBBLE_STATE::SLEEPING, {WALK, SLEEP}},
    };
    for (const Case& c : cases) {
        Task* task = c.make();
        ASSERT_TRUE(task_assign(task, a())) << c.what;
        // Written after the assignment and before the step, because the step builds the tree and
        // looks at the claim to decide whether the tool steps go in front.
        if (c.claim_tool) task->claimed_tool_id = axe;
        // Read after the assignment, so that whatever the assignment records is not counted among
        // the two below.
        const u64 revision = a()->entity.revision;
        leaves.ticks = 0;
        step();
        EXPECT_EQ(task->state, TASK_STATE::RUNNING) << c.what;
        EXPECT_EQ(a()->state, c.state) << c.what;
        EXPECT_EQ(tree_steps(a()), c.steps) << c.what;
        EXPECT_EQ(leaves.ticks, 0) << c.what << ": no tick in the pick-up step";
        // The start records the fobble, and the step once more.
        EXPECT_EQ(a()->entity.revision, revision + 2) << c.what;
        // Done with it: the tree freed, the fobble given back, the task out of the way.
        free_fobble_behaviour(a());
        release_fobble_from_task(a());
        // The task is ended by hand instead of through a completion: no tool claim, a final state
        // and no holder, so the next case can use the same worker and the same axe.
        task->claimed_tool_id = 0;
        task->state = TASK_STATE::COMPLETED;
        task->assigned_fobble_id = 0;
    }
}

TEST_F(Fobble_Step, WoodCutAndMineOrePickUpsSayWhatTheyTookBeforeTheStart) {
    Log_Capture capture;
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
    cut->treeid = 4711;
    ASSERT_TRUE(task_assign(&cut->task, a()));
    step();
    const std::vector<std::string> lines = capture.lines();
    const std::string picked = sprint("[Info] [Tasks] fobble id=% picked up WoodCutTask id=% (treeid=4711, location=(6, 4)) -> WOODCUTTING", WORKER_A, cut->task.id);
    // Gives the index of the first log line containing the text, or -1 when there is none.
    auto at = [&](std::string_view text) {
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return static_cast<s64>(i);
        return s64{-1};
    };
    // Has to be checked before the order: with the pick-up line absent, -1 would pass as earlier
    // than any start line. An absent start line needs no check of its own, as nothing from 0 up is
    // below -1.
    ASSERT_GE(at(picked), 0) << capture.text();
    EXPECT_LT(at(picked), at(sprint("task.start id=%", cut->task.id)));

    // Takes the worker off the first task so that it can be given the second; the state written
    // next keeps the wood cut out of the way.
    ASSERT_TRUE(task_pause_for_schedule_transition(&cut->task, WORKER_A));
    cut->task.state = TASK_STATE::COMPLETED;
    MineOreTask* mine = root_at<MineOreTask>({6, 5});
    mine->oreid = 4712;
    ASSERT_TRUE(task_assign(&mine->task, a()));
    step();
    EXPECT_TRUE(capture.contains(sprint("[Info] [Tasks] fobble id=% picked up MineOreTask id=% (oreid=4712, location=(6, 5)) -> MINING", WORKER_A, mine->task.id)));
}

TEST_F(Fobble_Step, AnAssignedTaskThatIsGoneClearsTheAssignmentWithOneRecord) {
    // The fobble's state is not set here. With WOODCUTTING, the same kind of dangling task id
    // stops the process instead, as the death test further down shows.
    a()->assigned = true;
    a()->taskid = 999999;
    a()->behaviour = make_buildbehaviour(false);  // left from a task cancelled elsewhere
    const u64 revision = a()->entity.revision;
    Log_Capture capture;
    step();
    EXPECT_TRUE(capture.contains(sprint("[Warning] [Tasks] fobble id=% has invalid assigned task id=999999; clearing assignment", WORKER_A)));
    EXPECT_FALSE(a()->assigned);
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_EQ(a()->behaviour, nullptr);
    EXPECT_EQ(a()->entity.revision, revision + 1);
    // The assignment is already cleared and the clock stands still, so hunger does not move either
    // and the revision stays where it was.
    step();
    EXPECT_EQ(a()->entity.revision, revision + 1) << "nothing more to record";
}

TEST_F(Fobble_Step, ARunningTreeIsRecordedInEveryStepAndSuccessCompletesTheTask) {
    WoodCutTask* cut = running<WoodCutTask>();
    const u64 revision = a()->entity.revision;
    step(5);
    // One tick per step: a WALK that answers RUNNING holds the tree there, and WOOD_CUT is not
    // reached.
    EXPECT_EQ(leaves.ticks, 5);
    EXPECT_EQ(a()->entity.revision, revision + 5);
    EXPECT_EQ(cut->task.state, TASK_STATE::RUNNING);

    // The walk arrives and the work ends in the same tick.
    leaves.answer = SUCCESS;
    leaves.ticks = 0;
    step();
    // WALK succeeds, the tree goes straight on to WOOD_CUT, and that succeeds too: two leaf calls
    // in one step.
    EXPECT_EQ(leaves.ticks, 2);
    EXPECT_EQ(cut->task.state, TASK_STATE::COMPLETED);
    EXPECT_FALSE(a()->assigned);
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_EQ(a()->state, FOBBLE_STATE::IDLE);
    EXPECT_EQ(a()->behaviour, nullptr);
}

TEST_F(Fobble_Step, AFailedWalkGoesBackToTheQueueWithItsRetrySlot) {
    WoodCutTask* cut = running<WoodCutTask>();
    leaves.answer = FAILURE;
    // This flag is what parts a re-queue from a cancellation; the same FAILURE without it cancels
    // the task in the next test.
    leaves.act = [](Fobble*, Task* task) { task->walk_failed = true; };
    step();
    EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);
    // The flag must not stay on the queued task, or a later failure of another sort would count as
    // a failed walk.
    EXPECT_FALSE(cut->task.walk_failed);
    EXPECT_TRUE(task_retry_blocks_fobble(&cut->task, WORKER_A, now));
    // The end of the wait is exclusive: at exactly now + TASK_WALK_RETRY_SECONDS this worker may
    // take the task again.
    EXPECT_FALSE(task_retry_blocks_fobble(&cut->task, WORKER_A, now + TASK_WALK_RETRY_SECONDS));
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_EQ(a()->behaviour, nullptr);
}

TEST_F(Fobble_Step, AFailureCancelsWithTheReasonOfTheStateBeforeTheTick) {
    const struct {
        FOBBLE_STATE state;
        const char* reason;
    } cases[] = {
        {FOBBLE_STATE::WALKING, "walk failed"},   {FOBBLE_STATE::BUILDING, "build failed"},
        {FOBBLE_STATE::CRAFTING, "craft failed"}, {FOBBLE_STATE::SOWING, "sow failed"},
        {FOBBLE_STATE::REAPING, "reap failed"},   {FOBBLE_STATE::GATHERING, "gather failed"},
        {FOBBLE_STATE::WOODCUTTING, "woodcut failed"}, {FOBBLE_STATE::MINING, "mine failed"},
        {FOBBLE_STATE::HAULING, "haul failed"},   {FOBBLE_STATE::HUNTING, "hunt failed"},
        {FOBBLE_STATE::EATING, "eat failed"},     {FOBBLE_STATE::SLEEPING, "sleep failed"},
    };
    leaves.answer = FAILURE;
    // The leaf changes the state before it fails: the reason is the one the fobble had before.
    leaves.act = [](Fobble* fobble, Task*) { fobble->state = FOBBLE_STATE::SOWING; };
    for (const auto& c : cases) {
        WoodCutTask* cut = running<WoodCutTask>();
        // Overwrites the state the pick-up set, so one task kind serves for all the reasons. With
        // HUNTING here, the leaf switches to SOWING and fails, and the log must still say "hunt
        // failed" for a WoodCutTask.
        a()->state = c.state;
        Log_Capture capture;
        step();
        EXPECT_EQ(cut->task.state, TASK_STATE::CANCELLED) << c.reason;
        EXPECT_TRUE(capture.contains(sprint("task.cancel id=% type=WoodCutTask owner=% reason=%", cut->task.id, BOB, c.reason)))
            << c.reason << "\n" << capture.text();
        EXPECT_EQ(a()->behaviour, nullptr) << c.reason;
    }
    // States that stand for no work have no reason, and the function answers with an empty text.
    EXPECT_EQ(fobble_task_failure_reason(FOBBLE_STATE::IDLE), "");
    EXPECT_EQ(fobble_task_failure_reason(FOBBLE_STATE::FREE_TIME), "");
    EXPECT_EQ(fobble_task_failure_reason(FOBBLE_STATE::NONE), "");
}

TEST_F(Fobble_Step, AFailedCraftResetsItsWorkshopAndOrderFirstOrOnlyFailsWithoutTheWorkshop) {
    Workshop* shop = get_kind_from_chunk<Workshop>(WORKSHOP_TILE, WORKSHOP);
    ASSERT_NE(shop, nullptr);
    CraftOrder order{};
    order.id = 61;
    order.state = CRAFT_ORDER_STATE::INPROGRESS;
    order.type = CRAFT_ORDER_TYPE::INFINITE;
    order.item_type = type_of<Axe>();
    // The workshop keeps its own copy of the order, so the checks below look it up again by its
    // id, 61, and do not read the local one.
    shop->orders.push_back(order);
    leaves.answer = FAILURE;
    leaves.act = [](Fobble* fobble, Task*) { fobble->state = FOBBLE_STATE::CRAFTING; };
    const struct {
        const char* what;
        block_id workshop;
        bool reset;
    } cases[] = {{"the workshop stands", WORKSHOP, true}, {"the workshop is gone", 4040, false}};
    for (const auto& c : cases) {
        // Puts the shop back in the middle of a craft in each round, because the first round
        // resets it and the second has to show that nothing was touched.
        shop->workshopstate = WORKSHOP_STATE::CRAFTING;
        shop->has_active_recipe = true;
        shop->craft_progress = 0.5f;
        find_workshop_craft_order(shop, 61)->state = CRAFT_ORDER_STATE::INPROGRESS;
        CraftTask* craft = root_at<CraftTask>(WORKSHOP_TILE);
        // Both ids are set before the assignment, which is why running() is not used. With 4040
        // the location is still that of the real workshop, yet that workshop must stay as it is:
        // the id decides.
        craft->workshopid = c.workshop;
        craft->craftorderid = 61;
        ASSERT_TRUE(task_assign(&craft->task, a()));
        step();
        // Starts after the pick-up step, so the reason is searched for in the log of the failing
        // step alone.
        Log_Capture capture;
        step();
        EXPECT_EQ(craft->task.state, TASK_STATE::CANCELLED) << c.what;
        EXPECT_TRUE(capture.contains("reason=craft failed")) << c.what;
        // Compared with c.reset, so one line serves both rounds: IDLE when the workshop was found,
        // still CRAFTING when it was not.
        EXPECT_EQ(shop->workshopstate == WORKSHOP_STATE::IDLE, c.reset) << c.what;
        EXPECT_EQ(shop->has_active_recipe, !c.reset) << c.what;
        EXPECT_EQ(find_workshop_craft_order(shop, 61)->state == CRAFT_ORDER_STATE::NONE, c.reset) << c.what;
    }
}

TEST_F(Fobble_Step, FreeTimeAndUnassignedIdleFobblesAreNotTickedAndRecordOnlyHunger) {
    // Gives the worker a real task and tree, so that a wrong tick would have leaves to call and
    // would show in the count.
    WoodCutTask* cut = running<WoodCutTask>();
    const struct {
        const char* what;
        FOBBLE_STATE state;
        bool assigned;
    } cases[] = {
        {"free time, assigned", FOBBLE_STATE::FREE_TIME, true},
        {"free time, not assigned", FOBBLE_STATE::FREE_TIME, false},
        {"idle, not assigned", FOBBLE_STATE::IDLE, false},
    };
    for (const auto& c : cases) {
        a()->state = c.state;
        a()->assigned = c.assigned;
        leaves.ticks = 0;
        world.clock.rate = 0.0;
        u64 revision = a()->entity.revision;
        step(3);
        EXPECT_EQ(leaves.ticks, 0) << c.what;
        EXPECT_EQ(a()->entity.revision, revision) << c.what << ": nothing changed, nothing recorded";
        // With the clock moving, one step lowers the hunger, and that alone must account for the
        // single new revision.
        world.clock.rate = 1.0;
        revision = a()->entity.revision;
        step();
        EXPECT_EQ(a()->entity.revision, revision + 1) << c.what << ": hunger changed";
        EXPECT_EQ(cut->task.state, TASK_STATE::RUNNING) << c.what;
    }
}

TEST_F(Fobble_Step, AFobbleWithoutATaskRecordsOnlyWhenItsHungerChanged) {
    const u64 revision = a()->entity.revision;
    step(4);
    EXPECT_EQ(a()->entity.revision, revision);
    // Hunger cannot fall below 0, and the damage of one step stays under a whole point, so health
    // does not change either and there is nothing to record.
    a()->hunger = 0.0f;  // starving, below a whole point of damage
    world.clock.rate = 1.0;
    step();
    EXPECT_EQ(a()->entity.revision, revision);
    a()->hunger = 50.0f;
    step();
    EXPECT_EQ(a()->entity.revision, revision + 1);
    EXPECT_LT(a()->hunger, 50.0f);
}

// A step that changed only what drifts (position, motion, hunger) is recorded as a drift, so that the row
// writes' pace leaves a working fobble waiting; any other change of its row is not. The last step of a case
// is the one looked at.
TEST_F(Fobble_Step, AStepIsRecordedAsADriftOnlyWhenNothingButItsDriftChanged) {
    // Searches the journals of all groups, so a record that landed in another group's journal
    // would be counted too.
    const auto recorded = [] {
        std::vector<CommittedWorldChange> found;
        for (ChunkGroup& group : world_tilemap.chunk_groups)
            for (const CommittedWorldChange& change : group.committed_changes.changes)
                if (change.kind == CommittedWorldObjectKind::ENTITY && change.id == WORKER_A) found.push_back(change);
        return found;
    };
    const auto clear = [] {
        for (ChunkGroup& group : world_tilemap.chunk_groups) clear_committed_change_journal(&group.committed_changes);
    };
    struct Case {
        const char* what;
        bool working;
        // The tool in hand before the step that is looked at; 778 in one case, so that its act has
        // something to drop.
        item_id tool_before;
        std::function<void(Fobble*, Task*)> act;
        bool drift;
    };
    const Case cases[] = {
        {"a working step that stands still", true, 0, nullptr, true},
        {"a working step that walks", true, 0, [](Fobble* f, Task*) { f->entity.p.x += 1.0f; f->entity.v = {4.0f, 0.0f}; }, true},
        {"a working step that aims elsewhere", true, 0, [](Fobble* f, Task*) { f->target_p = {90.0f, 90.0f}; }, true},
        {"a working step that takes up a tool", true, 0, [](Fobble* f, Task*) { f->equipped_tool_id = 777; }, false},
        {"a working step that drops its tool", true, 778, [](Fobble* f, Task*) { f->equipped_tool_id = 0; }, false},
        {"a working step that is hurt", true, 0, [](Fobble* f, Task*) { f->entity.health -= 1; }, false},
        {"hunger alone, without a task", false, 0, nullptr, true},
    };
    for (const Case& c : cases) {
        // The pick-up step makes records of its own. It therefore comes before clear(), as does
        // the writing of tool_before, and the journals then hold nothing but the step under test.
        if (c.working) running<WoodCutTask>();
        a()->equipped_tool_id = c.tool_before;
        leaves = {};
        leaves.act = c.act;
        // Hunger changes in each case, so even the worker that stands still has something to
        // record, and the case turns on what else has changed.
        world.clock.rate = 1.0;  // hunger drifts in every step
        clear();
        step();
        const std::vector<CommittedWorldChange> changes = recorded();
        // One record for the whole step: a second one could carry a different continuous_only and
        // hide what the first one said.
        ASSERT_EQ(changes.size(), 1u) << c.what;
        EXPECT_EQ(changes[0].continuous_only, c.drift) << c.what;
        EXPECT_EQ(leaves.ticks, c.working ? 1 : 0) << c.what;
        if (c.working) {
            // Drops the act so that it is not applied a second time, then lets both leaves succeed
            // in one step. That ends the task and leaves the worker free for the next case.
            leaves = {};
            leaves.answer = SUCCESS;
            step();
            ASSERT_EQ(a()->taskid, 0u) << c.what;
        }
        world.clock.rate = 0.0;
    }

    // Starving: the hunger is gone and the step takes a whole point of health.
    a()->hunger = 0.0f;
    a()->equipped_tool_id = 0;
    a()->entity.health = 50;
    // So close to 1 that a single step completes a whole point, which takes health away. Health is
    // not drift, so the record must not be marked as one.
    a()->starvation_accum = 0.99f;
    const s32 health = a()->entity.health;
    world.clock.rate = 1.0;
    clear();
    step();
    // a() is looked up anew, so this also shows that the fobble outlived the loss before its
    // health is read.
    ASSERT_NE(a(), nullptr);
    ASSERT_LT(a()->entity.health, health);
    const std::vector<CommittedWorldChange> changes = recorded();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_FALSE(changes[0].continuous_only) << "starvation hurt it";
}

// Counts the nodes given back.
s64 released_nodes = 0;
// Stands in for the allocator's release and still frees the memory, with the size and alignment it
// is handed, so counting the nodes does not leak them.
void count_release(void* memory, std::size_t size, std::size_t align) {
    released_nodes += 1;
    ::operator delete(memory, size, std::align_val_t(align));
}

TEST_F(Fobble_Step, ATreeLeftByACancellationElsewhereIsFreedByTheFobblesOwnNextStep) {
    released_nodes = 0;
    // Set before the first tree is built, and reset at the end, since the allocator is shared by
    // the whole process.
    behaviour_node_allocator.release = count_release;
    // Released under it (another group's cancellation arrives as a release): the first step without a task.
    a()->behaviour = make_woodcutbehaviour(true);  // six nodes
    step();
    EXPECT_EQ(a()->behaviour, nullptr);
    // Root, its one child and the four steps WALK, EQUIP_TOOL, WALK, WOOD_CUT make six.
    EXPECT_EQ(released_nodes, 6);
    // Given new work before its next step: the pick-up replaces it.
    a()->behaviour = make_haulbehaviour();  // six nodes
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
    ASSERT_TRUE(task_assign(&cut->task, a()));
    step();
    // Six from before and the six of the haul tree. The new wood-cut tree is in use and adds
    // nothing yet.
    EXPECT_EQ(released_nodes, 12);
    EXPECT_EQ(tree_steps(a()), (std::vector<BEHAVIOUR_NODE_TYPE>{WALK, WOOD_CUT}));
    reset_behaviour_node_allocator();
}

TEST_F(Fobble_Step, ATaskTakenAwayMeanwhileIsNeitherCompletedNorFailedByTheOldTree) {
    WoodCutTask* cut = running<WoodCutTask>();
    // A cancellation from elsewhere: the task is cancelled, but this fobble still holds it until told.
    cut->task.state = TASK_STATE::CANCELLED;
    // The old tree reports success, which would complete a running task. The step has to see that
    // the task is no longer running, leave it CANCELLED and just let go of the fobble.
    leaves.answer = SUCCESS;
    step();
    EXPECT_EQ(cut->task.state, TASK_STATE::CANCELLED);
    EXPECT_EQ(a()->taskid, 0u);
    EXPECT_FALSE(a()->assigned);
    EXPECT_EQ(a()->state, FOBBLE_STATE::IDLE);
    EXPECT_EQ(a()->behaviour, nullptr);
}

TEST_F(Fobble_Step, AWorkingFobbleWithoutATreeFailsItsTaskAsItsStateSays) {
    WoodCutTask* cut = running<WoodCutTask>();
    // The pointer is cleared right after the tree is freed, or the step would walk freed nodes.
    destroy_behaviour(a()->behaviour);
    a()->behaviour = nullptr;
    Log_Capture capture;
    step();
    EXPECT_EQ(leaves.ticks, 0);
    EXPECT_EQ(cut->task.state, TASK_STATE::CANCELLED);
    // The pick-up left the state at WOODCUTTING, so the reason is the same as if a leaf had
    // failed.
    EXPECT_TRUE(capture.contains("reason=woodcut failed"));
    EXPECT_EQ(a()->taskid, 0u);
}

TEST_F(Fobble_Step, ATaskGoneWhileItsFobbleWorksStopsTheProcessNamingBoth) {
    // The threadsafe style runs the test binary anew for the child process instead of going on
    // from a fork, which matters when other threads may exist.
    testing::FLAGS_gtest_death_test_style = "threadsafe";
    // The block runs in the child process, so the broken assignment does not reach this test's own
    // world. The logger is installed there because the expected text is matched against what the
    // child writes to stderr.
    EXPECT_DEATH(
        {
            install_project_logger();
            a()->taskid = 31337;
            a()->assigned = true;
            a()->state = FOBBLE_STATE::WOODCUTTING;
            step();
        },
        "fobble id=9 works on task id=31337, which no longer exists");
}

TEST_F(Fobble_Step, TheUpdateTableHoldsTheFobbleStep) {
    // A table of its own, so that the shared one stays as it is.
    ChunkGroupUpdateTable table;
    install_fobble_update(&table);
    // Entries are indexed by type code minus one. The cow's entry staying null shows that the
    // install writes to the fobble's place and leaves that one alone.
    EXPECT_EQ(table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1], update_fobble_entity);
    EXPECT_EQ(table.entities[static_cast<std::size_t>(ENTITY_TYPE::COW) - 1], nullptr);
}

}  // namespace
