// A task tree on its way to its rows: built and published as its creator publishes it, taken by the real
// consumer of the committed changes and written by the frame flush; an unlink rewrites the parent's row;
// and after a restart the next task id continues past the stored ones.

#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "game/task/task_trees.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/database/startup/db_id_watermarks.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/replication_clients.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

class Task_Tree_Rows : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        main_db_backend.next_batch_id = 1;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_all_type_registries(main_db_backend).ok);
        // The migrations' own first account is player 1's.
        ASSERT_EQ("1", database().query_value("SELECT count(*) FROM users WHERE id = 1"));
        net = std::make_unique<Replication_Clients>(1);
        install_server_world_change_consumers();
        Player* owner = get_player(1);
        ASSERT_NE(owner, nullptr);
        if (owner->task_manager) {
            deinit_task_manager(owner->task_manager);
            delete owner->task_manager;
        }
        owner->task_manager = new TaskManager;
        init_task_manager(owner->task_manager);
        ASSERT_TRUE(db_async_start(main_db_backend));
    }
    void TearDown() override {
        reset_server_world_change_consumers();
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_server_persistence_state();
        net.reset();
        deinit_authoritative_players();
        Fresh_Database_Test::TearDown();
    }

    // The frame's end: the journals handed to the consumers, then the flush and its results.
    void end_frame() {
        commit_authoritative_world_changes();
        db_flush_frame();
        ASSERT_TRUE(db_async_drain(main_db_backend));
    }

    std::string rows() {
        return database().query_value(
            "SELECT coalesce(string_agg(id || ':' || owner_id || ':' || coalesce(parent_id, 0) || ':' || order_index "
            "|| ':' || state, ' ' ORDER BY id), '') FROM tasks");
    }

    std::unique_ptr<Replication_Clients> net;
};

TEST_F(Task_Tree_Rows, ABuildTreeReachesItsRowsWithTheirPlacesAndAnUnlinkRewritesTheParent) {
    TaskManager* manager = get_player(1)->task_manager;
    BuildTask* root = add_build_task(manager, world_tile(4, 5), 50, 1, true);
    ASSERT_NE(root, nullptr);
    BuildsiteHaulTask* second = add_buildsite_haul_task(manager, root);
    ASSERT_NE(second, nullptr);
    const task_id first = root->task.children[0];
    const task_id r = root->task.id;
    // The creator records the finished tree once.
    ASSERT_TRUE(record_task_tree_committed_change(r, CommittedWorldOperation::CREATE, 1));
    end_frame();
    EXPECT_EQ(rows(), sprint("%:1:0:0:1 %:1:%:0:1 %:1:%:1:1", r, first, r, second->task.id, r));

    // The parent's row is written again from the parent as it stands, here RUNNING.
    root->task.state = TASK_STATE::RUNNING;
    task_unlink_from_parent(get_task(first), 0);
    end_frame();
    EXPECT_EQ(database().query_value(sprint("SELECT state FROM tasks WHERE id = %", r)), "3");
    EXPECT_EQ(root->task.revision, 2u);

    // A restart counts task ids on past the stored rows.
    PostgresBackend restarted;
    ASSERT_TRUE(db_connect(restarted, database().url()).ok);
    Server_Runtime_State state;
    ASSERT_TRUE(db_initialize_application_ids(restarted, state).ok);
    EXPECT_EQ(state.next_task_id.peek(), second->task.id + 1);
    db_disconnect(restarted);
}

}  // namespace
