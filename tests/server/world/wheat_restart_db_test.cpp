// Wheat fields across a restart, against a real database: the field's row and the rows of its owner's
// tasks of it are written by the server's own writers, memory forgets the tasks as a new process would, the
// tasks come back as the start-up loads them and the field with its chunk's hydration; then the real
// fobble step sows, grows and reaps it. Whatever stage the field was stored at, and whatever tasks of it
// were stored (an earlier run's repair stored build tasks of unsown fields, which built them dead), it ends
// grown and reaped, and nothing builds it.

#include "game/behaviour/behaviour_tick.h"
#include "game/behaviour/fobble_update.h"
#include "game/behaviour/work_leaves.h"
#include "game/block/resource_blocks.h"
#include "game/chunk/acting_blocks.h"
#include "game/chunk/block_lookups.h"
#include "game/chunk/chunk_group_update.h"
#include "game/object/default_objects.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/simulation/chunk_group_migration.h"
#include "game/simulation/chunk_group_step.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_trees.h"
#include "targets/server/adapters/world/chunk_database_hydration.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_task_rows.h"
#include "tests/server/database/chunk_rows/chunk_rows_db_fixture.h"
#include "tests/support/log_capture.h"
#include "tests/support/task_workers.h"
#include "tests/support/wheat_fields.h"

#include <string>

namespace {

constexpr player_id OWNER = 5;

class Wheat_Restart : public Chunk_Rows_Test, public testing::WithParamInterface<Wheat_Field_Stage> {
protected:
    void SetUp() override {
        register_default_objects();
        Chunk_Rows_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        chunk_group_update_table = {};
        reset_behaviour_tick_table();
        install_fobble_update(&chunk_group_update_table);
        reset_resource_block_warnings();
        install_block_updates();
        install_walk_and_work_leaves();
        world.clock.rate = 0.0;
        ASSERT_NE(Test_World::add_player_with_task_manager(OWNER), nullptr);
    }
    void TearDown() override {
        deinit_authoritative_players();
        chunk_group_update_table = {};
        reset_behaviour_tick_table();
        reset_authoritative_host();
        Chunk_Rows_Test::TearDown();
    }

    static TaskManager* manager() { return get_player(OWNER)->task_manager; }

    // Memory forgets every task, as a new process would.
    static void forget_tasks() {
        deinit_task_manager(manager());
        manager()->taskqueue.clear();
        init_task_manager(manager());
    }
};

TEST_P(Wheat_Restart, TheStoredFieldEndsGrownAndReaped) {
    const Wheat_Field_Stage& stage = GetParam();
    const world_tile at{14, 6};
    const block_id id = 900;
    Wheat stored = wheat_field_at_stage(stage, id, OWNER, at);
    ASSERT_TRUE(db_upsert_block(backend(), &stored.block).ok);
    if (stage.sow_task) {
        ASSERT_TRUE(db_upsert_task(backend(), &add_sow_task(manager(), at, id, OWNER)->task).ok);
    }
    if (stage.build_task) {
        ASSERT_TRUE(db_upsert_task(backend(), &add_build_task(manager(), at, id, OWNER, false)->task).ok);
    }
    forget_tasks();

    // The restart: the tasks at start-up, then the field with its chunk, which is integrated.
    ASSERT_TRUE(db_read_tasks(backend()).ok);
    Chunk* chunk = hydrating_chunk(chunk_key(0, 0));
    Log_Capture capture;
    hydrate_generated_chunk_from_database(chunk, nullptr);
    chunk->generation_state = ChunkGenerationState::READY;
    rebuild_acting_blocks(chunk);
    const Wheat* field = get_kind_from_chunk_raw<Wheat>(at, id);
    ASSERT_NE(field, nullptr) << capture.text();
    EXPECT_FALSE(capture.contains("created BuildTask")) << capture.text();
    for (Task* build : task_storage_build_tasks_of_block(manager()->tasks, id)) EXPECT_FALSE(task_is_active(build));
    const bool to_sow = wheat_field_still_to_sow(stage);
    EXPECT_EQ(to_sow, find_active_sow_task_for_wheat(manager(), &field->block) != nullptr);
    EXPECT_EQ(to_sow ? BLOCK_STATE::BUILDING : BLOCK_STATE::NONE, field->block.state);
    if (!to_sow) {
        EXPECT_NE(WHEAT_STATE::NONE, field->wheatstate);
    }

    ASSERT_TRUE(add_task_worker(chunk->group, 300, OWNER, world_tile(4, 6)));
    notify_idle_fobble_of_new_task(get_player(OWNER));
    const Wheat_Field_Harvest end = grow_and_reap_wheat_field(
        at, id, OWNER,
        [] {
            migrate_group_crossers();
            run_chunk_groups(1.0 / 60.0);
            commit_authoritative_world_changes();
        },
        60 * 60);
    EXPECT_TRUE(end.grown) << "after " << end.frames << " frames";
    EXPECT_TRUE(end.reaped) << "after " << end.frames << " frames";
    EXPECT_EQ(16, end.harvest);
}

INSTANTIATE_TEST_SUITE_P(Stages, Wheat_Restart, testing::ValuesIn(wheat_field_stages().begin(), wheat_field_stages().end()),
                         [](const testing::TestParamInfo<Wheat_Field_Stage>& info) { return std::string(info.param.name); });

}  // namespace
