// What happens to an assigned task: it starts, completes (a build-site haul going round again while its
// block needs material), fails (re-queued after a failed walk, else its tree cancelled), is cancelled with
// its tree depth first, is paused for the timetable; and what its fobble drops and does next.

#include "game/behaviour/behaviour_node.h"
#include "game/object/records/block_kinds.h"
#include "game/chunk/world_shared_hold.h"
#include "game/chunk/block_lookups.h"
#include "game/item/item_store.h"
#include "game/task/task_cancel.h"
#include "game/task/task_lifecycle.h"
#include "game/task/task_release.h"
#include "tests/game/task_seek_test_world.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

namespace {

// Takes tasks through their lifecycle calls in a small world and compares task, fobble, queue, log
// and journals afterwards. A test usually builds a task or a build with its haul, hands it to a
// worker with give(), and then makes one call. Completing, failing or cancelling a task releases
// its fobble, and that fobble may look for new work within the same call, so another task can
// already be assigned when the call returns. Death and a timetable pause release the fobble
// without that search. Journals grow during a test, so counts are taken as differences or by the
// last entry for an id.
struct Lifecycle : Task_Seek_World {
    static constexpr block_id WALL = 300;
    static constexpr world_tile WALL_TILE{5, 4};
    static constexpr block_id FIELD = 301;
    static constexpr world_tile FIELD_TILE{6, 8};

    void SetUp() override {
        Task_Seek_World::SetUp();
        // A fatal assertion in the base SetUp leaves that function but does not stop this one.
        // Without this check the code below would go on with a world that was only partly built.
        if (HasFatalFailure()) return;
        Chunk* a = get_chunk(chunk_key(0, 0));
        Wall wall{};
        wall.block.id = WALL;
        wall.block.owner_id = BOB;
        wall.block.pos = WALL_TILE;
        // The wall asks for two logs, which is what sends a completed haul round again. The test
        // of that repeat sets the amount to 0 when it wants the haul to finish.
        wall.block.needed_materials[0] = {type_of<Log>(), 2};
        ASSERT_TRUE(kind_storage_add(&a->blocks, wall));
        // The block has to be in the chunk's storage and also be registered under its id with the
        // key of that chunk. The field below gets the same two steps.
        register_block_chunk(WALL, a->key);
        Wheat field{};
        field.block.id = FIELD;
        field.block.pos = FIELD_TILE;
        ASSERT_TRUE(kind_storage_add(&a->blocks, field));
        register_block_chunk(FIELD, a->key);
    }

    // Finds the wall anew at each call instead of keeping a pointer to it.
    static Block* wall() { return get_block_from_chunk(WALL_TILE, WALL); }

    // The task given to the fobble as a seek would give it.
    static void give(Task* task, entity_id fobble) { ASSERT_TRUE(task_assign(task, worker(fobble))); }

    // Where the journal entries of a kind and id stand in a group's journal, in order.
    static std::vector<std::size_t> positions(ChunkGroup* group, CommittedWorldObjectKind kind, u64 id) {
        // Collects indexes and not just a count, so that the last entry for an id can be picked
        // out of a journal shared with other objects.
        std::vector<std::size_t> at;
        const auto& changes = entries(group);
        for (std::size_t i = 0; i < changes.size(); ++i)
            if (changes[i].kind == kind && changes[i].id == id) at.push_back(i);
        return at;
    }
    static CommittedWorldOperation last_operation(ChunkGroup* group, CommittedWorldObjectKind kind, u64 id) {
        // Answers NONE when the journal has no entry for the id, so a missing record fails a
        // comparison with UPDATE or DESTROY instead of reading past an empty list.
        const std::vector<std::size_t> at = positions(group, kind, id);
        return at.empty() ? CommittedWorldOperation::NONE : entries(group)[at.back()].operation;
    }
};

TEST_F(Lifecycle, OnlyAnAssignedTaskStarts) {
    const struct {
        const char* what;
        TASK_STATE state;
        entity_id fobble;
        TASK_STATE after;
        s64 task_records;
        s64 fobble_records;
    } cases[] = {
        {"queued", TASK_STATE::QUEUED, 0, TASK_STATE::QUEUED, 0, 0},
        {"running", TASK_STATE::RUNNING, WORKER_A, TASK_STATE::RUNNING, 0, 0},
        {"assigned", TASK_STATE::ASSIGNED, WORKER_A, TASK_STATE::RUNNING, 1, 1},
        {"assigned to a fobble that is gone", TASK_STATE::ASSIGNED, 999, TASK_STATE::RUNNING, 1, 0},
    };
    // In the last row 999 names no fobble. The task still starts and is recorded, giving one entry
    // in all, while a task with a living fobble gives two: one for the task and one for the
    // fobble.
    for (const auto& c : cases) {
        WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
        // State and fobble are written straight into the task, so a row can set up combinations
        // such as an assigned task whose fobble does not exist. The baselines are read after this.
        cut->task.state = c.state;
        cut->task.assigned_fobble_id = c.fobble;
        const s64 before = journal_size();
        const s64 fobble_before = changes_of(entries(group_a), CommittedWorldObjectKind::ENTITY, WORKER_A);
        task_start(&cut->task);
        EXPECT_EQ(cut->task.state, c.after) << c.what;
        // Compares the growth of all journals, so an extra record of some other object would fail
        // here too.
        EXPECT_EQ(journal_size() - before, c.task_records + c.fobble_records) << c.what;
        EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::ENTITY, WORKER_A) - fobble_before,
                  c.fobble_records)
            << c.what;
    }
    task_start(nullptr);
}

TEST_F(Lifecycle, AHaulGoesRoundAgainWhileItsBlockNeedsMaterialThenFreesItsBuild) {
    Log_Capture capture;
    BuildTask* build = build_with_haul(WALL_TILE, WALL);
    auto* haul = task_as<BuildsiteHaulTask>(first_child(&build->task));
    give(&haul->task, WORKER_A);

    // The wall still wants two logs, so completing the haul puts the same task back to QUEUED
    // under the same parent. No new haul is made, and the worker is set free.
    task_complete(&haul->task, WORKER_A);
    EXPECT_EQ(haul->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(haul->task.assigned_fobble_id, 0u);
    EXPECT_EQ(haul->task.parent_id, build->task.id);
    EXPECT_EQ(build->task.children, std::vector<task_id>{haul->task.id});
    EXPECT_EQ(haul->haul_state, HAUL_STATE::START);
    EXPECT_FALSE(worker(WORKER_A)->assigned);
    EXPECT_EQ(worker(WORKER_A)->taskid, 0u);
    EXPECT_EQ(worker(WORKER_A)->state, FOBBLE_STATE::IDLE);
    EXPECT_TRUE(capture.contains(sprint("task.buildsite_haul repeat id=% block=% owner=%", haul->task.id, WALL, BOB)));
    EXPECT_EQ(get_next_subtask(&build->task), &haul->task) << "the build stays blocked";

    // The last load: the haul completes and the fobble's own seek takes the build at once.
    wall()->needed_materials[0].amount = 0;
    haul->task.next_assignment_attempt_time = 0;
    give(&haul->task, WORKER_A);
    // With nothing left to deliver, the haul leaves the tree and no longer blocks the build. The
    // released worker's search then finds the build, which is why it is ASSIGNED below without the
    // test having given it to anyone.
    task_complete(&haul->task, WORKER_A);
    EXPECT_EQ(haul->task.state, TASK_STATE::COMPLETED);
    EXPECT_EQ(haul->task.parent_id, 0u);
    EXPECT_TRUE(build->task.children.empty());
    EXPECT_EQ(build->task.state, TASK_STATE::ASSIGNED);
    EXPECT_EQ(worker(WORKER_A)->taskid, build->task.id);
    // The journal announces the finished haul as destroyed, although the task itself can still be
    // read here as COMPLETED. Its parent lives on and gets an UPDATE.
    EXPECT_EQ(last_operation(group_a, CommittedWorldObjectKind::TASK, haul->task.id), CommittedWorldOperation::DESTROY);
    EXPECT_EQ(last_operation(group_a, CommittedWorldObjectKind::TASK, build->task.id), CommittedWorldOperation::UPDATE);
    EXPECT_TRUE(capture.contains(sprint("task.complete id=% type=BuildsiteHaulTask owner=% fobble=%", haul->task.id,
                                        BOB, WORKER_A)));
}

TEST_F(Lifecycle, ACompletedBuildOrSowPublishesItsBlockOnceMore) {
    const struct {
        const char* what;
        const TypeInfo* kind;
        block_id block;
        world_tile tile;
        s64 block_records;
        bool warns;
    } cases[] = {
        {"a build", type_of<BuildTask>(), WALL, WALL_TILE, 1, false},
        {"a sowing", type_of<SowTask>(), FIELD, FIELD_TILE, 1, false},
        {"a build whose block is gone", type_of<BuildTask>(), 777, WALL_TILE, 0, true},
        {"a wood cut", type_of<WoodCutTask>(), WALL, WALL_TILE, 0, false},
    };
    for (const auto& c : cases) {
        Log_Capture capture;
        Task* task = nullptr;
        // Build and sow tasks name their block in different members, so each kind has to be made
        // by its own type. The wood cut names no block in this test; it just stands at the wall's
        // tile.
        if (c.kind == type_of<BuildTask>()) {
            BuildTask build = fresh<BuildTask>(BOB);
            build.blockid = c.block;
            build.task.location = c.tile;
            task = &task_add_root(manager(BOB), build)->task;
        } else if (c.kind == type_of<SowTask>()) {
            SowTask sow = fresh<SowTask>(BOB);
            sow.wheatid = c.block;
            sow.task.location = c.tile;
            task = &task_add_root(manager(BOB), sow)->task;
        } else {
            task = &root_at<WoodCutTask>(c.tile)->task;
        }
        give(task, WORKER_B);
        // Two rows use the wall, so records from an earlier row would be counted without this
        // baseline. The block's records are looked for in group A, where its chunk is, and the
        // task's own record in group B, that of its worker.
        const s64 blocks_before = changes_of(entries(group_a), CommittedWorldObjectKind::BLOCK, c.block);
        task_complete(task, WORKER_B);
        EXPECT_EQ(task->state, TASK_STATE::COMPLETED) << c.what;
        EXPECT_EQ(changes_of(entries(group_a), CommittedWorldObjectKind::BLOCK, c.block) - blocks_before, c.block_records)
            << c.what;
        // Compares in both directions: the row with block 777 has to log the warning, and the
        // other rows must not.
        EXPECT_EQ(capture.contains("task.block_checkpoint missing block"), c.warns) << c.what;
        EXPECT_EQ(last_operation(group_b, CommittedWorldObjectKind::TASK, task->id), CommittedWorldOperation::DESTROY)
            << c.what;
    }
}

TEST_F(Lifecycle, AFailedWalkIsRetriedHaulsIncludedAndAnyOtherFailureCancels) {
    const struct {
        const char* what;
        bool haul;
        bool walk_failed;
        TASK_STATE after;
    } cases[] = {
        {"a wood cut that could not be reached", false, true, TASK_STATE::QUEUED},
        {"a stockpile haul that could not be reached", true, true, TASK_STATE::QUEUED},
        {"a wood cut that failed at the tree", false, false, TASK_STATE::CANCELLED},
    };
    for (const auto& c : cases) {
        Log_Capture capture;
        // Tasks of earlier rows stay in the storage. Emptying the queue keeps the next search from
        // finding them there.
        queue().clear();
        Task* task = nullptr;
        if (c.haul) {
            StockpileHaulTask haul = fresh<StockpileHaulTask>(BOB);
            haul.task.location = {6, 4};
            // The haul is stored and queued in two separate steps here, where root_at does both
            // for the wood cut.
            task = &task_add_to_storage(manager(BOB), haul)->task;
            task_queue_append(manager(BOB), task->id);
        } else {
            task = &root_at<WoodCutTask>({6, 4})->task;
        }
        WoodCutTask* other = root_at<WoodCutTask>({7, 4});
        give(task, WORKER_A);
        // This flag decides between the two outcomes. Set, the task goes back to the queue; not
        // set, the same call to finish_failed_task cancels it. The reason text is the same in all
        // rows and plays no part in the choice.
        task->walk_failed = c.walk_failed;

        finish_failed_task(task, WORKER_A, "walk failed");
        EXPECT_EQ(task->state, c.after) << c.what;
        EXPECT_FALSE(task->walk_failed && c.after == TASK_STATE::QUEUED) << c.what;
        // The released fobble seeks at once and takes the other cut, never the one it failed.
        EXPECT_EQ(worker(WORKER_A)->taskid, other->task.id) << c.what;
        if (c.after == TASK_STATE::QUEUED) {
            // The other cut has been taken by the released worker and is out of the queue, so the
            // failed task stands there alone.
            EXPECT_EQ(queue(), std::vector<task_id>{task->id}) << c.what << ": back in the queue";
            EXPECT_EQ(task->assigned_fobble_id, 0u);
            // The wait applies to one fobble: WORKER_A may not try this task again until ten
            // seconds from now. The task's own next attempt time stays 0, which leaves it open to
            // other fobbles at once.
            EXPECT_EQ(task->assignment_retries[0].fobble_id, WORKER_A);
            EXPECT_DOUBLE_EQ(task->assignment_retries[0].retry_at, now + 10.0);
            EXPECT_EQ(task->next_assignment_attempt_time, 0.0);
            fobble_seek_task(worker(WORKER_B));
            EXPECT_EQ(task->assigned_fobble_id, WORKER_B) << "another fobble may take it at once";
        } else {
            EXPECT_TRUE(capture.contains(sprint("task.cancel id=% type=% owner=% reason=walk failed", task->id,
                                                type_display_name(task->task_type), BOB)))
                << c.what;
        }
        // Both workers are set free by hand, and the other cut is marked completed, so the next
        // row starts with idle workers and no work left over from this one.
        worker(WORKER_A)->assigned = false;
        worker(WORKER_A)->taskid = 0;
        worker(WORKER_B)->assigned = false;
        worker(WORKER_B)->taskid = 0;
        other->task.state = TASK_STATE::COMPLETED;
    }
    EXPECT_FALSE(task_requeue_for_retry(nullptr, WORKER_A));
}

TEST_F(Lifecycle, AFailingHaulCancelsItsWholeTreeDepthFirstAndReleasesItsFobbleOnce) {
    Log_Capture capture;
    BuildTask* build = build_with_haul(WALL_TILE, WALL);
    Task* first = first_child(&build->task);
    // A second haul under the same build that nobody has been given. It is there to show that a
    // failure in one child also takes its siblings.
    Task* second = &add_buildsite_haul_task(manager(BOB), build)->task;
    give(first, WORKER_A);
    // Read after the task was handed out, so that the difference below covers the release alone.
    const u64 fobble_before = worker(WORKER_A)->entity.revision;

    finish_failed_task(first, WORKER_A, "haul failed");

    // The failure first climbs from the haul to its root, which logs the dependency line. The tree
    // is then cancelled with the children before their parent: first haul, second haul, build. A
    // parent cancelled earlier would change this order.
    const std::vector<std::string> expected = {
        sprint("task.cancel dependency id=% parent=% reason=haul failed", first->id, build->task.id),
        sprint("task.cancel id=% type=BuildsiteHaulTask owner=% reason=haul failed", first->id, BOB),
        sprint("task.cancel id=% type=BuildsiteHaulTask owner=% reason=haul failed", second->id, BOB),
        sprint("task.cancel id=% type=BuildTask owner=% reason=haul failed", build->task.id, BOB),
    };
    const std::vector<std::string> warnings = capture.matching("task.cancel");
    // Four lines and no more means that no task is cancelled twice, even though the failing haul
    // is met both at the start of the climb and in the walk down. It has to be an ASSERT because
    // the loop below indexes by the expected size.
    ASSERT_EQ(warnings.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NE(warnings[i].find(expected[i]), std::string::npos) << warnings[i];

    for (const Task* task : {first, second, &build->task}) {
        EXPECT_EQ(task->state, TASK_STATE::CANCELLED);
        EXPECT_EQ(task->parent_id, 0u);
        EXPECT_EQ(last_operation(group_a, CommittedWorldObjectKind::TASK, task->id), CommittedWorldOperation::DESTROY);
    }
    EXPECT_FALSE(worker(WORKER_A)->assigned);
    EXPECT_EQ(worker(WORKER_A)->entity.revision, fobble_before + 1) << "recorded once";
    // The search finds nothing to do and logs that once. A second line would mean the worker had
    // been released, or had searched, for more than one task of the tree.
    EXPECT_EQ(capture.matching(sprint("fobble=% no suitable task", WORKER_A)).size(), 1u) << "one seek";
    EXPECT_EQ(queue(), std::vector<task_id>{}) << "the cancelled root is dropped by that seek";
}

TEST_F(Lifecycle, CancellationSkipsMissingLinksAndFilesAnUntouchedRootInTheHostJournal) {
    Log_Capture capture;
    // A root listing a child that no longer exists.
    BuildTask* build = build_with_haul(WALL_TILE, WALL);
    Task* haul = first_child(&build->task);
    // The id of a child that does not exist goes in front of the real haul, so the walk has to get
    // past it to reach the haul at all.
    build->task.children.insert(build->task.children.begin(), 555555);
    const std::size_t host_before = host()->changes.size();
    // The last argument is the fobble, and 0 means that none is involved. With nobody to name a
    // group, the records end up in the host journal.
    task_cancel(&build->task, "timetable activity changed", 0);
    EXPECT_TRUE(capture.contains(sprint("task.cancel missing child id=555555 parent=% reason=timetable activity changed",
                                        build->task.id)));
    EXPECT_TRUE(build->task.children.empty());
    EXPECT_EQ(haul->state, TASK_STATE::CANCELLED);
    EXPECT_EQ(build->task.state, TASK_STATE::CANCELLED);
    // No fobble touched it: the changes go to the host journal and nobody seeks.
    EXPECT_EQ(changes_of(host()->changes, CommittedWorldObjectKind::TASK, build->task.id), 1);
    EXPECT_GT(host()->changes.size(), host_before);
    EXPECT_FALSE(capture.contains("no suitable task"));

    // A child whose parent is gone is cancelled with its own subtree only.
    BuildTask* other = build_with_haul(WALL_TILE, WALL);
    Task* orphan = first_child(&other->task);
    // The build still lists this haul, but the haul points to a parent that does not exist. The
    // climb ends there, so the haul counts as the top of its own tree and the build stays QUEUED.
    orphan->parent_id = 666666;
    task_cancel(orphan, "craft order removed", 0);
    EXPECT_EQ(orphan->state, TASK_STATE::CANCELLED);
    EXPECT_EQ(other->task.state, TASK_STATE::QUEUED);
    EXPECT_FALSE(capture.contains(sprint("task.cancel dependency id=%", orphan->id)));
}

TEST_F(Lifecycle, TheRepairCancelsOneHaulAndItsFobbleSeeksAgain) {
    BuildTask* build = build_with_haul(WALL_TILE, WALL);
    Task* haul = first_child(&build->task);
    give(haul, WORKER_A);
    // Unlike a failing haul, this call does not climb to the build. Once its single haul is gone
    // nothing blocks the build, and the worker's search in the same call picks it up.
    task_cancel_internal(haul, "build materials already delivered", 0, true, 0, false);
    EXPECT_EQ(haul->state, TASK_STATE::CANCELLED);
    EXPECT_EQ(build->task.state, TASK_STATE::ASSIGNED) << "the build stays and its worker took it at once";
    EXPECT_EQ(worker(WORKER_A)->taskid, build->task.id);
}

TEST_F(Lifecycle, ADyingFobbleIsReleasedButTakesNoNewWork) {
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
    // This cut stands ready for a worker who searches. That it is still QUEUED after each cancel
    // shows that the dying fobble did not search.
    WoodCutTask* waiting = root_at<WoodCutTask>({7, 4});
    give(&cut->task, WORKER_A);
    task_cancel_for_dying_fobble(&cut->task, "fobble starved", WORKER_A);
    EXPECT_EQ(cut->task.state, TASK_STATE::CANCELLED);
    EXPECT_FALSE(worker(WORKER_A)->assigned);
    EXPECT_EQ(waiting->task.state, TASK_STATE::QUEUED);

    // The same through a child: the climb to the root seeks no more than the rest.
    BuildTask* build = build_with_haul(WALL_TILE, WALL);
    Task* haul = first_child(&build->task);
    give(haul, WORKER_A);
    // The cancel starts at the haul and reaches the build through its parent. The ban on searching
    // has to travel along that climb, or the cancellation of the root would send the dying fobble
    // to the waiting cut.
    task_cancel_for_dying_fobble(haul, "fobble starved", WORKER_A);
    EXPECT_EQ(build->task.state, TASK_STATE::CANCELLED);
    EXPECT_EQ(waiting->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(worker(WORKER_A)->taskid, 0u);
}

TEST_F(Lifecycle, TheTreesWorkerIsTheRootsOrTheFirstChildsThatNamesOne) {
    BuildTask* build = build_with_haul(WALL_TILE, WALL);
    Task* second = &add_buildsite_haul_task(manager(BOB), build)->task;
    // An id without a task is put first in the list. The search for a worker must step over it and
    // over the first haul, which has no fobble, before it comes to the second.
    build->task.children.insert(build->task.children.begin(), 888888);
    EXPECT_EQ(task_tree_assigned_fobble(&build->task), 0u);
    second->assigned_fobble_id = WORKER_B;
    EXPECT_EQ(task_tree_assigned_fobble(&build->task), WORKER_B);
    // Root and child now name different fobbles, and the root's own is the one answered.
    build->task.assigned_fobble_id = WORKER_A;
    EXPECT_EQ(task_tree_assigned_fobble(&build->task), WORKER_A);
    EXPECT_EQ(task_tree_assigned_fobble(nullptr), 0u);
}

TEST_F(Lifecycle, AReleasedFobblePutsItsLoadDownAndKeepsItsTool) {
    Fobble* a = worker(WORKER_A);
    const item_id axe = put(make_entity_item_owner(WORKER_A), WORKER_A_TILE, 1, type_of<Axe>(), BOB);
    const item_id log_one = put(make_entity_item_owner(WORKER_A), WORKER_A_TILE, 1, type_of<Log>(), BOB);
    const item_id log_two = put(make_entity_item_owner(WORKER_A), WORKER_A_TILE, 2, type_of<Log>(), BOB);
    {
        // The hold covers the write to the item and ends with this block, before the release below
        // is called.
        World_Shared_Hold hold;
        get_item(log_one)->state = ITEM_STATE::RESERVED;
    }
    a = worker(WORKER_A);
    // The axe and the logs have the same owner. This member is what marks the axe as the tool to
    // keep, while the rest of what the fobble carries is put down.
    a->equipped_tool_id = axe;
    a->assigned = true;
    a->taskid = 4;
    a->state = FOBBLE_STATE::HAULING;

    const s64 before = journal_size();
    task_clear_fobble_assignment(nullptr, 0, true, true);
    EXPECT_EQ(journal_size(), before) << "no fobble named: nothing happens";

    // No task is passed, so the fobble is found by its id alone. One log is reserved and the other
    // is not, and both have to end up on the ground in state NONE.
    task_clear_fobble_assignment(nullptr, WORKER_A, false, true);
    for (item_id log : {log_one, log_two}) {
        EXPECT_TRUE(owner_of(log) == ground_a()) << log;
        EXPECT_EQ(get_item(log)->state, ITEM_STATE::NONE) << log;
        world_tile at;
        ASSERT_TRUE(get_item_pos(log, &at));
        EXPECT_EQ(at, WORKER_A_TILE);
    }
    EXPECT_TRUE(owner_of(axe) == make_entity_item_owner(WORKER_A));
    EXPECT_EQ(a->equipped_tool_id, axe);
    EXPECT_FALSE(a->assigned);
    EXPECT_EQ(a->taskid, 0u);
    EXPECT_EQ(a->state, FOBBLE_STATE::IDLE);
    EXPECT_EQ(last_operation(group_a, CommittedWorldObjectKind::ENTITY, WORKER_A), CommittedWorldOperation::UPDATE);
}

TEST_F(Lifecycle, WhatMayBePausedForTheTimetable) {
    Workshop* shop = get_kind_from_chunk<Workshop>(WORKSHOP_TILE, WORKSHOP);
    ASSERT_NE(shop, nullptr);
    CraftTask craft = fresh<CraftTask>(BOB);
    craft.task.location = WORKSHOP_TILE;
    craft.workshopid = WORKSHOP;
    // Copied after craft has its tile and workshop, so the two differ in the workshop id alone.
    CraftTask gone = craft;
    gone.workshopid = 4040;
    StockpileHaulTask haul = fresh<StockpileHaulTask>(BOB);
    ExchangeDepositTask deposit = fresh<ExchangeDepositTask>(BOB);

    const struct {
        const char* what;
        Task* task;
        WORKSHOP_STATE shop_state;
        HAUL_STATE haul_state;
        bool can;
    } cases[] = {
        {"a craft at a crafting workshop", &craft.task, WORKSHOP_STATE::CRAFTING, HAUL_STATE::START, false},
        {"a craft at an idle workshop", &craft.task, WORKSHOP_STATE::IDLE, HAUL_STATE::START, true},
        {"a craft whose workshop is gone", &gone.task, WORKSHOP_STATE::CRAFTING, HAUL_STATE::START, true},
        {"a haul at its start", &haul.task, WORKSHOP_STATE::NONE, HAUL_STATE::START, true},
        {"a haul grabbing", &haul.task, WORKSHOP_STATE::NONE, HAUL_STATE::GRABBING, true},
        {"a haul on its way", &haul.task, WORKSHOP_STATE::NONE, HAUL_STATE::HAULING, false},
        {"a deposit at its start", &deposit.task, WORKSHOP_STATE::NONE, HAUL_STATE::START, false},
        {"no task", nullptr, WORKSHOP_STATE::NONE, HAUL_STATE::START, true},
    };
    // The rows share one workshop and two haul tasks, so all their states are set again for each
    // row. A stockpile haul can be paused up to GRABBING but not once it is HAULING, while a
    // deposit is refused even at START.
    for (const auto& c : cases) {
        shop->workshopstate = c.shop_state;
        haul.haul_state = c.haul_state;
        deposit.haul_state = c.haul_state;
        EXPECT_EQ(task_can_pause_for_schedule_transition(c.task), c.can) << c.what;
    }
    // Without a task the question above is answered with true, yet the pause itself reports false.
    // A caller cannot take the first answer as a promise that a pause will succeed.
    EXPECT_FALSE(task_pause_for_schedule_transition(nullptr, WORKER_A));
}

s64 freed_nodes = 0;
// Stands in for the allocator's release function to count the nodes given back. It still has to
// free the memory, and it passes the size and alignment on to the matching form of operator
// delete.
void count_and_free(void* memory, std::size_t size, std::size_t align) {
    freed_nodes += 1;
    ::operator delete(memory, size, std::align_val_t(align));
}

TEST_F(Lifecycle, APauseFreesTheTreeOnceAndQueuesTheRootAtTheBackOnce) {
    const item_id axe = put(ground_a(), GROUND_A, 1, type_of<Axe>(), BOB);
    WoodCutTask* cut = root_at<WoodCutTask>({6, 4});
    WoodCutTask* next = root_at<WoodCutTask>({7, 4});
    // The search takes the first cut in the queue and claims the axe for it. The claim is
    // therefore made by the game's own path, and the pause has to undo it.
    fobble_seek_task(worker(WORKER_A));
    ASSERT_EQ(cut->task.claimed_tool_id, axe);
    task_start(&cut->task);
    // Leaves a failed walk and a later attempt time on the task. Both have to be cleared by the
    // pause, or they would carry over into the task's next assignment.
    cut->task.walk_failed = true;
    cut->task.next_assignment_attempt_time = now + 5.0;

    Fobble* a = worker(WORKER_A);
    a->state = FOBBLE_STATE::WOODCUTTING;
    BehaviourNode* root = make_behaviour_node(BEHAVIOUR_NODE_TYPE::ROOT);
    BehaviourNode* sequence = make_behaviour_node(BEHAVIOUR_NODE_TYPE::SEQUENCE);
    sequence->children = {make_behaviour_node(BEHAVIOUR_NODE_TYPE::WALK), make_behaviour_node(BEHAVIOUR_NODE_TYPE::WOOD_CUT)};
    root->children = {sequence};
    // The fobble now holds the tree of four nodes: root, sequence, walk and wood cut. The pause
    // must release each of them once, hence the count of 4 below.
    a->behaviour = root;
    a->path = {{6, 4}, {5, 4}};

    // The counting function is put in after the nodes are made and taken out right after the
    // pause, so it counts nothing else. The reset comes before the ASSERT, because a failed ASSERT
    // leaves the test and would keep the function in place for later tests.
    behaviour_node_allocator.release = count_and_free;
    freed_nodes = 0;
    const u64 fobble_before = a->entity.revision;
    const bool paused = task_pause_for_schedule_transition(&cut->task, WORKER_A);
    reset_behaviour_node_allocator();

    ASSERT_TRUE(paused);
    EXPECT_EQ(freed_nodes, 4);
    EXPECT_EQ(a->behaviour, nullptr);
    EXPECT_TRUE(a->path.empty());
    // The path has to give back its memory as well; clearing the vector would leave the capacity
    // as it was.
    EXPECT_EQ(a->path.capacity(), 0u);
    EXPECT_EQ(get_item(axe)->state, ITEM_STATE::NONE);
    EXPECT_EQ(cut->task.claimed_tool_id, 0u);
    EXPECT_EQ(cut->task.state, TASK_STATE::QUEUED);
    EXPECT_EQ(cut->task.assigned_fobble_id, 0u);
    EXPECT_FALSE(cut->task.walk_failed);
    EXPECT_EQ(cut->task.next_assignment_attempt_time, 0.0);
    // The cut was queued first and comes back last, so the task that waited behind it is now
    // ahead.
    EXPECT_EQ(queue(), (std::vector<task_id>{next->task.id, cut->task.id}));
    EXPECT_FALSE(a->assigned);
    EXPECT_EQ(a->state, FOBBLE_STATE::IDLE);
    EXPECT_EQ(next->task.state, TASK_STATE::QUEUED) << "a paused fobble does not look for work";
    EXPECT_EQ(a->entity.revision, fobble_before + 1) << "recorded once";

    // Paused again while still queued (no fobble found): the queue keeps one entry.
    ASSERT_TRUE(task_pause_for_schedule_transition(&cut->task, 0));
    EXPECT_EQ(queue(), (std::vector<task_id>{next->task.id, cut->task.id}));

    // A child is paused inside its tree; the queue is not touched.
    BuildTask* build = build_with_haul(WALL_TILE, WALL);
    Task* haul = first_child(&build->task);
    give(haul, WORKER_B);
    const std::vector<task_id> before = queue();
    // The haul goes back to QUEUED under its build and is reached again through the build's place
    // in the queue, so it must not get an entry of its own.
    ASSERT_TRUE(task_pause_for_schedule_transition(haul, WORKER_B));
    EXPECT_EQ(haul->state, TASK_STATE::QUEUED);
    EXPECT_EQ(haul->parent_id, build->task.id);
    EXPECT_EQ(queue(), before);
}

}  // namespace
