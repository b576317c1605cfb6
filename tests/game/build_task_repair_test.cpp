// Blocks under construction brought back into agreement with their tasks: the finished block, the missing
// build task and haul, duplicates kept and logged, the orphaned haul relinked, the hauls no longer needed
// cancelled, what is left alone, and the block and parent lookups answering in storage order.

#include "game/object/records/block_kinds.h"
#include "game/object/kinds.h"
#include "game/task/build_task_repair.h"
#include "game/task/task_removal.h"
#include "tests/game/task_seek_test_world.h"
#include "tests/support/log_capture.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace {

using testing::ElementsAre;

// Adds walls and hauls in chosen broken states to the seek world, and readers for the changes the
// repair records. The helpers write straight to storage, because the normal calls would keep block
// and tasks in agreement.
struct Repair : Task_Seek_World {
    static constexpr world_tile SITE{6, 6};
    // The expected log lines spell this id out as block=500, so changing it means changing those
    // texts too.
    static constexpr block_id WALL = 500;

    // A wall of BOB's in chunk (0, 0): BUILDING, at the progress given, needing `logs` Logs.
    static Block* wall(s32 logs, f32 progress = 0.0f, block_id id = WALL, world_tile tile = SITE,
                       player_id owner = BOB) {
        Wall record{};
        record.block.id = id;
        record.block.owner_id = owner;
        record.block.pos = tile;
        record.block.state = BLOCK_STATE::BUILDING;
        record.block.build_progress = progress;
        // With 0 logs no row is filled, which the repair reads as all material delivered.
        if (logs > 0) record.block.needed_materials[0] = {type_of<Log>(), logs};
        Chunk* a = get_chunk(chunk_key(0, 0));
        EXPECT_TRUE(kind_storage_add(&a->blocks, record));
        // The id index is filled by this separate call, so that the block can be traced to its
        // chunk by id.
        register_block_chunk(id, a->key);
        // The local record was only the source for the storage, so the stored block is looked up
        // and returned; the tests' later edits then reach the block the repair sees.
        return &find_in_storage_by_id<Wall>(&a->blocks, id)->block;
    }

    // A haul of the build task's block stored under it without being listed in its children.
    static BuildsiteHaulTask* orphan_haul(BuildTask* build) {
        // The haul names the build task as its parent, but the parent's children are left as they
        // are. That one-sided link is what makes it an orphan.
        BuildsiteHaulTask haul = fresh<BuildsiteHaulTask>(build->task.owner_id, build->task.id);
        haul.blockid = build->blockid;
        haul.task.location = build->task.location;
        return task_add_to_storage(manager(build->task.owner_id), haul);
    }

    static s64 host_changes(CommittedWorldObjectKind kind, u64 id, CommittedWorldOperation operation) {
        s64 count = 0;
        for (const CommittedWorldChange& change : host()->changes)
            if (change.kind == kind && change.id == id && change.operation == operation) count += 1;
        return count;
    }
    // Judges the first CREATE found for the tree: true if its revision is 1, false if it has
    // another revision or there is none.
    static bool tree_created(task_id root) {
        for (const CommittedWorldChange& change : host()->changes)
            if (change.kind == CommittedWorldObjectKind::TASK_TREE && change.id == root &&
                change.operation == CommittedWorldOperation::CREATE)
                return change.revision == 1;
        return false;
    }
    // Walks BOB's build tasks in storage order whatever their state, so finished or cancelled ones
    // would be counted too.
    static std::vector<BuildTask*> builds_of(block_id block) {
        std::vector<BuildTask*> found;
        bucket_array_for_each(&kind_array<BuildTask>(manager(BOB)->tasks), [&](BuildTask& task) {
            if (task.blockid == block) found.push_back(&task);
        });
        return found;
    }
};

// Full progress and no material needed means the work is done and just the flag is stale. The
// repair clears BUILDING and must not create a task for a finished block.
TEST_F(Repair, AFinishedBlockLosesItsFlagWithoutAnyTask) {
    Block* block = wall(0, 1.0f);
    Log_Capture capture;
    EXPECT_EQ(1, repair_build_tasks_for_chunk(get_chunk(chunk_key(0, 0))));
    EXPECT_EQ(BLOCK_STATE::NONE, block->state);
    EXPECT_EQ(1.0f, block->build_progress);
    // A block's change goes to the journal of its chunk's group.
    EXPECT_EQ(1, changes_of(entries(group_a), CommittedWorldObjectKind::BLOCK, WALL));
    EXPECT_TRUE(builds_of(WALL).empty());
    EXPECT_TRUE(capture.contains(sprint("[Info] [Tasks] task.repair_build completed stale BUILDING block=500 type=Wall "
                                        "owner=% location=%", BOB, SITE)))
        << capture.text();
    EXPECT_TRUE(capture.contains("[Info] [Tasks] task.repair_build chunk=(0, 0) repaired=1")) << capture.text();
}

TEST_F(Repair, AMissingBuildTaskIsCreatedWithAHaulWhileMaterialIsNeeded) {
    // Progress alone does not finish a block that still needs material.
    for (f32 progress : {0.0f, 1.0f}) {
        SCOPED_TRACE(progress);
        host()->changes.clear();
        // Gives ids 500 and 501 on tiles (6, 6) and (6, 7), so the second round does not find the
        // wall and tasks of the first.
        const block_id id = WALL + static_cast<block_id>(progress);
        Block* block = wall(2, progress, id, world_tile(6, 6 + static_cast<s64>(progress)));
        Log_Capture capture;
        EXPECT_TRUE(repair_build_task_for_block(block));
        EXPECT_EQ(BLOCK_STATE::BUILDING, block->state);
        ASSERT_EQ(1u, builds_of(id).size());
        BuildTask* build = builds_of(id)[0];
        ASSERT_EQ(1u, build->task.children.size());
        Task* haul = get_task(build->task.children[0]);
        ASSERT_NE(nullptr, haul);
        EXPECT_EQ(type_of<BuildsiteHaulTask>(), haul->task_type);
        // Build task and haul are recorded as one new tree under the build task's id.
        EXPECT_TRUE(tree_created(build->task.id));
        EXPECT_TRUE(capture.contains(sprint("[Info] [Tasks] task.repair_build created BuildTask id=% block=% owner=% "
                                            "location=% needs_materials=true",
                                            build->task.id, id, BOB, block->pos)))
            << capture.text();
        // The haul came with the build task: no line of its own.
        EXPECT_FALSE(capture.contains("created BuildsiteHaulTask"));

        // A second repair finds both and changes nothing.
        host()->changes.clear();
        // Repair has to settle: a second run on a block in order returns false and records no
        // change, so it can be repeated freely.
        EXPECT_FALSE(repair_build_task_for_block(block));
        EXPECT_TRUE(host()->changes.empty());
        EXPECT_EQ(1u, builds_of(id).size());
    }
}

// With no material needed the build task gets no haul and can be worked on directly. Progress of
// 0.5 keeps the block from being treated as finished.
TEST_F(Repair, ALoneBuildTaskIsTakenByAnIdleWorkerAtOnce) {
    Block* block = wall(0, 0.5f);
    // The worker is made idle by hand, with flag and task id reset together; the assignment
    // expected below happens inside the repair call itself.
    worker(WORKER_A)->assigned = false;
    worker(WORKER_A)->taskid = 0;
    EXPECT_TRUE(repair_build_task_for_block(block));
    ASSERT_EQ(1u, builds_of(WALL).size());
    BuildTask* build = builds_of(WALL)[0];
    EXPECT_TRUE(build->task.children.empty());
    EXPECT_TRUE(tree_created(build->task.id));
    EXPECT_EQ(TASK_STATE::ASSIGNED, build->task.state);
    EXPECT_NE(0u, build->task.assigned_fobble_id);
}

// Both build tasks are added without a haul, so the repair has one to create. It goes to the first
// task in storage, while the second stays active and childless.
TEST_F(Repair, TheFirstOfTwoBuildTasksIsRepairedAndTheOtherOnlyLogged) {
    Block* block = wall(2);
    BuildTask* first = add_build_task(manager(BOB), SITE, WALL, BOB, false);
    BuildTask* second = add_build_task(manager(BOB), SITE, WALL, BOB, false);
    Log_Capture capture;
    EXPECT_TRUE(repair_build_task_for_block(block));
    EXPECT_EQ(1, static_cast<s64>(capture.matching("duplicate active BuildTask").size()));
    EXPECT_TRUE(capture.contains(sprint("[Warning] [Tasks] task.repair_build duplicate active BuildTask block=500 "
                                        "first=% duplicate=%",
                                        first->task.id, second->task.id)))
        << capture.text();
    ASSERT_EQ(1u, first->task.children.size());
    EXPECT_TRUE(second->task.children.empty());
    EXPECT_TRUE(task_is_active(&second->task));
    EXPECT_TRUE(capture.contains(sprint("[Info] [Tasks] task.repair_build created BuildsiteHaulTask id=% parent=% "
                                        "block=500 owner=% location=%",
                                        first->task.children[0], first->task.id, BOB, SITE)))
        << capture.text();
    // The build task existed before, but with a new child its tree is recorded as created again,
    // root included.
    EXPECT_TRUE(tree_created(first->task.id));
}

// The haul exists and already names its parent, so adding it to the children is enough. Creating
// another would fetch the same material twice.
TEST_F(Repair, AnOrphanedHaulIsRelinkedAndItsParentUpdatedNotRecreated) {
    Block* block = wall(2);
    BuildTask* build = add_build_task(manager(BOB), SITE, WALL, BOB, false);
    BuildsiteHaulTask* orphan = orphan_haul(build);
    ASSERT_NE(nullptr, orphan);
    host()->changes.clear();
    Log_Capture capture;
    // Relinking does not count as a repair in the return value, although it changes the parent and
    // records an update. A caller cannot read false as proof that nothing was touched.
    EXPECT_FALSE(repair_build_task_for_block(block));
    EXPECT_THAT(build->task.children, ElementsAre(orphan->task.id));
    EXPECT_EQ(1, host_changes(CommittedWorldObjectKind::TASK, build->task.id, CommittedWorldOperation::UPDATE));
    EXPECT_FALSE(tree_created(build->task.id));
    EXPECT_TRUE(capture.contains(sprint("[Warning] [Tasks] task.repair_build relinked orphan BuildsiteHaulTask child=% "
                                        "parent=% block=500",
                                        orphan->task.id, build->task.id)))
        << capture.text();
}

// No material is needed but progress is 0, so the build task must live on while its hauls go. The
// orphan has to be found through the block, since the children do not list it.
TEST_F(Repair, HaulsNoLongerNeededAreCancelledListedOrNot) {
    Block* block = wall(0);
    BuildTask* build = add_build_task(manager(BOB), SITE, WALL, BOB, true);
    const task_id listed = build->task.children.at(0);
    const task_id orphan = orphan_haul(build)->task.id;
    // A haul of another tile is not the build task's.
    BuildsiteHaulTask elsewhere = fresh<BuildsiteHaulTask>(BOB, build->task.id);
    // Block and parent match the build task and the tile alone differs, so this haul shows that
    // the location is part of the match.
    elsewhere.blockid = WALL;
    elsewhere.task.location = world_tile(7, 7);
    const task_id other = task_add_to_storage(manager(BOB), elsewhere)->task.id;
    Log_Capture capture;
    EXPECT_TRUE(repair_build_task_for_block(block));
    for (task_id id : {listed, orphan}) {
        Task* haul = get_task(id);
        // Cancelled hauls are still in storage when the repair returns, so they can be looked up
        // and their state read.
        ASSERT_NE(nullptr, haul);
        EXPECT_EQ(TASK_STATE::CANCELLED, haul->state) << id;
        EXPECT_TRUE(capture.contains(sprint("[Warning] [Tasks] task.repair_build cancelling redundant "
                                            "BuildsiteHaulTask child=% parent=% block=500",
                                            id, build->task.id)))
            << capture.text();
    }
    EXPECT_EQ(TASK_STATE::QUEUED, get_task(other)->state);
    EXPECT_TRUE(task_is_active(&build->task));
    // Cancelling hauls also makes the repair record the whole tree again, under the build task
    // that stays.
    EXPECT_TRUE(tree_created(build->task.id));
    EXPECT_TRUE(capture.contains("build materials already delivered")) << capture.text();
}

// Three blocks that need logs and still get no task: one has owner 0, one is not BUILDING, one is
// DESTROYED. These are ordinary cases and must not fill the log.
TEST_F(Repair, BlocksWithoutOwnerOrConstructionAreLeftAloneSilently) {
    Block* no_owner = wall(2, 0.0f, 601, world_tile(1, 8), 0);
    Block* built = wall(2, 0.0f, 602, world_tile(2, 8));
    built->state = BLOCK_STATE::NONE;
    Block* destroyed = wall(2, 0.0f, 603, world_tile(3, 8));
    // Both flags are set at once: BUILDING alone would call for a task, but DESTROYED overrules
    // it.
    destroyed->state = static_cast<BLOCK_STATE>(static_cast<u8>(BLOCK_STATE::BUILDING) | static_cast<u8>(BLOCK_STATE::DESTROYED));
    host()->changes.clear();
    Log_Capture capture;
    EXPECT_EQ(0, repair_build_tasks_for_chunk(get_chunk(chunk_key(0, 0))));
    EXPECT_FALSE(repair_build_task_for_block(no_owner));
    EXPECT_FALSE(repair_build_task_for_block(built));
    EXPECT_FALSE(repair_build_task_for_block(nullptr));
    EXPECT_EQ(0, repair_build_tasks_for_chunk(nullptr));
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
    EXPECT_TRUE(host()->changes.empty());
    EXPECT_TRUE(builds_of(603).empty());

    // An owner without a player is named and the block stays as it is.
    Block* stray = wall(2, 0.0f, 604, world_tile(4, 8), 77);
    // Owner 77 is set but has no task manager to hold a task. Unlike owner 0 this is an
    // inconsistency, so it is logged and the call returns false.
    EXPECT_FALSE(repair_build_task_for_block(stray));
    EXPECT_TRUE(capture.contains(sprint("[Warning] [Tasks] task.repair_build missing owner/task_manager block=604 "
                                        "owner=77 location=%",
                                        world_tile(4, 8))))
        << capture.text();
    EXPECT_EQ(BLOCK_STATE::BUILDING, stray->state);
}

// Storage order is slot order, not age. Removing the first task frees its slot and the next one
// added takes it, so the lookup can answer with the newest task.
TEST_F(Repair, TheBlockLookupsAnswerInStorageOrderAndForgetRemovedTasks) {
    Block* block = wall(2);
    BuildTask* a = add_build_task(manager(BOB), SITE, WALL, BOB, false);
    BuildTask* b = add_build_task(manager(BOB), SITE, WALL, BOB, false);
    // The ids are copied now because the pointer to the first task must not be read once that task
    // is removed.
    const task_id a_id = a->task.id;
    const task_id b_id = b->task.id;
    ASSERT_TRUE(task_remove_from_storage(&a->task));
    // The newest task takes the freed first slot: a walk of the storage meets it before the older one.
    BuildTask* c = add_build_task(manager(BOB), SITE, WALL, BOB, false);
    Log_Capture capture;
    // The slots now hold c, then b, so c is the answer and b is logged as the duplicate, although
    // b is older.
    EXPECT_EQ(c, find_active_build_task_for_block(manager(BOB), block));
    EXPECT_TRUE(capture.contains(sprint("first=% duplicate=%", c->task.id, b_id))) << capture.text();
    EXPECT_EQ(nullptr, get_task(a_id));

    // Inactive and foreign matches are passed over; a removed one is not answered.
    c->task.state = TASK_STATE::COMPLETED;
    EXPECT_EQ(b, find_active_build_task_for_block(manager(BOB), block));
    // Moving the task to another tile makes it foreign to the wall, even though its block id still
    // matches.
    b->task.location = world_tile(9, 9);
    EXPECT_EQ(nullptr, find_active_build_task_for_block(manager(BOB), block));
    b->task.location = SITE;
    ASSERT_TRUE(task_remove_from_storage(&b->task));
    EXPECT_EQ(nullptr, find_active_build_task_for_block(manager(BOB), block));
    // The list by block does not filter on state: c is COMPLETED and still counted, while a and b
    // are gone. Callers that want active tasks have to check for themselves.
    EXPECT_TRUE(task_storage_build_tasks_of_block(manager(BOB)->tasks, WALL).size() == 1u);

    // Hauls of the block in storage order too, removed ones forgotten.
    BuildTask* d = add_build_task(manager(BOB), SITE, WALL, BOB, true);
    // The build task already came with one haul; this adds a second for the same block, so that
    // there is an order to compare.
    BuildsiteHaulTask* extra = add_buildsite_haul_task(manager(BOB), d);
    std::vector<Task*> hauls = task_storage_buildsite_hauls_of_block(manager(BOB)->tasks, WALL);
    ASSERT_EQ(2u, hauls.size());
    EXPECT_EQ(d->task.children[0], hauls[0]->id);
    EXPECT_EQ(extra->task.id, hauls[1]->id);
    ASSERT_TRUE(task_remove_from_storage(hauls[0]));
    // The list is asked for again, because the earlier vector still holds the pointer to the
    // removed haul.
    EXPECT_EQ(1u, task_storage_buildsite_hauls_of_block(manager(BOB)->tasks, WALL).size());
}

}  // namespace
