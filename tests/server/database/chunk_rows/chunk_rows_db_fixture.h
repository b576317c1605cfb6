#pragma once

// A database with the schema and seeded kind registries on the main back end, a world with its tile map,
// and chunks that have joined a group as a chunk being hydrated has: what the tests of the stored rows of a
// chunk share. Player 5 exists, so rows may name it as their owner.

#include "game/chunk/tilemap.h"
#include "targets/server/database/rows/db_chunk_reads.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <string>

class Chunk_Rows_Test : public Fresh_Database_Test {
protected:
    Test_World world;

    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        reset_item_reservation_release();
        ASSERT_TRUE(db_connect(backend(), database().url()).ok);
        ASSERT_TRUE(run_migrations(backend()).ok);
        ASSERT_TRUE(db_seed_entity_types(backend()).ok);
        ASSERT_TRUE(db_seed_block_types(backend()).ok);
        ASSERT_TRUE(db_seed_item_types(backend()).ok);
        ASSERT_TRUE(db_seed_task_types(backend()).ok);
        ASSERT_EQ("", database().add_account(5, "owner"));
        world.start();
        started_ = true;
    }
    void TearDown() override {
        if (started_) world.stop();
        if (backend().pipeline_active) db_async_drain(backend());
        db_disconnect(backend());
        db_reset_runtime_caches(backend());
        reset_server_persistence_state();
        Fresh_Database_Test::TearDown();
    }
    static PostgresBackend& backend() { return main_db_backend; }

    // A grass chunk in a group, FINALIZING as during its hydration.
    static Chunk* hydrating_chunk(chunk_key key) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(key);
        chunk->generation_state = ChunkGenerationState::FINALIZING;
        return chunk;
    }

    std::string registry_id(const std::string& table, const std::string& name) {
        return database().query_value("SELECT id FROM " + table + " WHERE name = '" + name + "'");
    }

    // A table's id in the block_types registry that the back end does not know (added after seeding).
    std::string unknown_kind_id(const std::string& table) {
        database().exec("INSERT INTO " + table + " (name) VALUES ('Mystery') ON CONFLICT DO NOTHING");
        return registry_id(table, "Mystery");
    }

    bool pump_until_answered() {
        for (int round = 0; round < 400; ++round) {
            db_async_pump(backend());
            if (db_async_awaited_count(backend()) == 0) return true;
            PQflush(backend().conn);
            PQsocketPoll(PQsocket(backend().conn), 1, 0, PQgetCurrentTimeUSec() + 25000);
        }
        return false;
    }

private:
    bool started_ = false;
};
