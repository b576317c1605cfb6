#pragma once

// A market run of the game tests on the server's own road to the database: a private database migrated,
// the run's players and the exchange written as accounts and a block, the row caches loaded and the
// pipeline started, the server's consumers of committed changes installed. A child process of the test
// (see `EXCHANGE_RUN_PARENT_DATABASE`) works on its parent's database instead of a new one.

#include "game/economy/economy_ledger.h"
#include "targets/server/adapters/world/pending_destroys.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/rows/db_startup_caches.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "tests/support/db_test_database.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <memory>

// Names the database of the parent process to a child run of the same test binary.
inline constexpr const char* EXCHANGE_RUN_PARENT_DATABASE = "FOBBLES_EXCHANGE_RUN_PARENT_DATABASE";

template <class Run>
class Exchange_Db_Run : public Run {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        Run::SetUp();
        if (this->HasFatalFailure()) return;
        const char* parent = std::getenv(EXCHANGE_RUN_PARENT_DATABASE);
        database_ = parent ? std::make_unique<Db_Test_Database>(std::string(parent)) : std::make_unique<Db_Test_Database>();
        ASSERT_TRUE(database_->ok()) << database_->error();
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(main_db_backend, database_->url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_all_type_registries(main_db_backend).ok);
        for (player_id p : Run::PLAYERS) ASSERT_EQ("", database_->add_account(p, sprint("player%", p)));
        ASSERT_EQ("", database_->exec(sprint("INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress) "
                                             "VALUES (%, (SELECT id FROM block_types WHERE name = 'Exchange'), %, %, %, 1, 0, 1)",
                                             Run::EXCHANGE, Run::A, Run::EXCHANGE_TILE.x, Run::EXCHANGE_TILE.y)));
        ASSERT_TRUE(db_load_startup_caches(main_db_backend).ok);
        ASSERT_NO_FATAL_FAILURE(before_pipeline());
        ASSERT_TRUE(db_async_start(main_db_backend));
        install_server_world_change_consumers();
    }
    void TearDown() override {
        if (database_) {
            reset_server_world_change_consumers();
            committed_world_change_consumer = nullptr;
            reset_server_persistence_state();
            db_disconnect(main_db_backend);
            db_reset_runtime_caches(main_db_backend);
            economy_reset_runtime(false);
            database_.reset();
        }
        Run::TearDown();
    }

    // Rows written on the plain connection, before the pipeline starts.
    virtual void before_pipeline() {}

    // The rest of a frame's road once its changes are committed: the destroys that wait on rows retried,
    // the frame flushed.
    static void flush_frame() {
        retry_pending_server_destroys();
        db_flush_frame();
    }

    std::unique_ptr<Db_Test_Database> database_;
};
