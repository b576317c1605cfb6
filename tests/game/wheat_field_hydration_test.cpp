// Wheat fields that come back with their chunk while their owner's tasks stayed in memory (a chunk left
// behind and hydrated again), at every stage a field passes through and with the tasks of it an owner may
// hold: the repair that runs at hydration leaves a field still to be sown to exactly one sowing, cancels any
// build task of it, and the real fobble step on the group threads then sows, grows and reaps it. Building a
// wheat field finishes it without setting it growing, so a field left to a build task would never ripen.

#include "game/behaviour/work_leaves.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/block_lookups.h"
#include "game/chunk/block_occupancy.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_step.h"
#include "game/task/build_task_repair.h"
#include "game/task/task_lookup.h"
#include "tests/support/group_row_flows.h"
#include "tests/support/log_capture.h"
#include "tests/support/wheat_fields.h"

#include <gtest/gtest.h>

#include <string>

namespace {

struct Wheat_Hydration : Group_Row_Flows, testing::WithParamInterface<Wheat_Field_Stage> {
    void install() override {
        reset_resource_block_warnings();
        install_block_updates();
        install_walk_and_work_leaves();
    }

    static s64 active(const std::vector<Task*>& tasks) {
        s64 count = 0;
        for (const Task* task : tasks) count += task_is_active(task) ? 1 : 0;
        return count;
    }
};

TEST_P(Wheat_Hydration, TheFieldIsLeftToItsSowingAndEndsGrownAndReaped) {
    const Wheat_Field_Stage& stage = GetParam();
    const world_tile at = tile(0, 14, 6);
    const block_id id = 7000;
    ASSERT_TRUE(insert_block_into_world_storage(chunks[0], wheat_field_at_stage(stage, id, BOB, at)));
    task_id sow = 0;
    task_id build = 0;
    if (stage.sow_task) sow = add_sow_task(manager(BOB), at, id, BOB)->task.id;
    if (stage.build_task) build = add_build_task(manager(BOB), at, id, BOB, false)->task.id;
    add_creature<Fobble>(BOB, tile(0, 4, 6));

    // What the chunk's hydration does once its blocks are in place, then its integration.
    Log_Capture capture;
    repair_build_tasks_for_chunk(chunks[0]);
    rebuild_acting_blocks(chunks[0]);
    notify_idle_fobble_of_new_task(get_player(BOB));

    EXPECT_EQ(0, active(task_storage_build_tasks_of_block(manager(BOB)->tasks, id))) << capture.text();
    EXPECT_FALSE(capture.contains("created BuildTask")) << capture.text();
    EXPECT_EQ(stage.build_task,
              capture.contains(sprint("[Warning] [Tasks] task.repair_build cancelling BuildTask of wheat id=% block=%", build, id)))
        << capture.text();
    EXPECT_EQ(!stage.building && stage.state == WHEAT_STATE::NONE,
              capture.contains(sprint("[Warning] [Tasks] task.repair_build restarted growth of unsown finished wheat block=%", id)))
        << capture.text();
    // A field still to be sown has exactly one sowing: the one it had, else a new one.
    const bool to_sow = wheat_field_still_to_sow(stage);
    const std::vector<Task*> sows = task_storage_sow_tasks_of_wheat(manager(BOB)->tasks, id);
    EXPECT_EQ(to_sow ? 1 : 0, active(sows));
    if (sow != 0 && to_sow) {
        const SowTask* kept =
            find_active_sow_task_for_wheat(manager(BOB), &get_kind_from_chunk_raw<Wheat>(at, id)->block);
        ASSERT_NE(kept, nullptr);
        EXPECT_EQ(sow, kept->task.id);
    }
    EXPECT_EQ(to_sow && sow == 0, capture.contains("task.repair_build created SowTask")) << capture.text();

    const Wheat_Field_Harvest end = grow_and_reap_wheat_field(
        at, id, BOB,
        [&] {
            migrate_group_crossers();
            run_chunk_groups(FRAME);
            check_and_clear_group_journals();
        },
        60 * 60);
    EXPECT_TRUE(end.grown) << "after " << end.frames << " frames";
    EXPECT_TRUE(end.reaped) << "after " << end.frames << " frames";
    EXPECT_EQ(16, end.harvest);
}

INSTANTIATE_TEST_SUITE_P(Stages, Wheat_Hydration, testing::ValuesIn(wheat_field_stages().begin(), wheat_field_stages().end()),
                         [](const testing::TestParamInfo<Wheat_Field_Stage>& info) { return std::string(info.param.name); });

}  // namespace
