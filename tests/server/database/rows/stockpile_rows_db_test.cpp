// The stockpile rows written and deleted one at a time, blocking and through the pipeline, and the rows a
// stockpile's life in the world leaves after the frame flush, on the private PostgreSQL.

#include "game/player/authoritative_players.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"
#include "game/stockpile/stockpile_world.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_stockpile_rows.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <string>

namespace {

constexpr player_id OWNER = 5;

class Stockpile_Rows : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_all_type_registries(main_db_backend).ok);
        ASSERT_EQ("", database().add_account(OWNER, "owner"));
        world.start();
    }
    void TearDown() override {
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_server_persistence_state();
        deinit_authoritative_stockpiles();
        world.stop();
        Fresh_Database_Test::TearDown();
    }

    static PostgresBackend& backend() { return main_db_backend; }

    std::string stockpile_rows() {
        return database().query_value(
            "SELECT coalesce(string_agg(id || ':' || owner_id || ':' || start_x || ',' || start_y || '-' || end_x || ',' "
            "|| end_y || ':' || \"current\" || '/' || capacity, ' ' ORDER BY id), '') FROM stockpiles");
    }
    std::string slot_rows() {
        return database().query_value(
            "SELECT coalesce(string_agg(stockpile_id || '@' || x || ',' || y || ':' || item_id || '/' || state, ' ' "
            "ORDER BY stockpile_id, x, y), '') FROM stockpile_slots");
    }

    // A stockpile in the table (no record of its CREATE), rows not yet written.
    static Stockpile* made(world_tile start, world_tile end) {
        Stockpile stockpile;
        init_stockpile(&stockpile, OWNER, start, end);
        const stockpile_id id = stockpile.id;
        authoritative_stockpiles[id] = stockpile;
        return get_stockpile(id);
    }

    Test_World world;
};

TEST_F(Stockpile_Rows, CreateAndDeleteBlockingTheDeleteTakingTheSlotsAlong) {
    Stockpile* pile = made({2, 3}, {5, 4});
    Stockpile* other = made({10, 10}, {11, 11});
    for (Stockpile* each : {pile, other}) {
        DbStockpileCreated created = db_create_stockpile(backend(), each);
        ASSERT_TRUE(created.ok) << created.error;
        EXPECT_EQ(created.id, each->id);
    }
    EXPECT_EQ(stockpile_rows(), sprint("%:5:2,3-5,4:0/3 %:5:10,10-11,11:0/1", pile->id, other->id));
    pile->item_slots.slots[1].state = ITEM_SLOT_STATE::OCCUPIED;
    pile->item_slots.slots[1].stack_id = 44;
    pile->item_slots.slots[2].state = ITEM_SLOT_STATE::RESERVED;
    other->item_slots.slots[0].state = ITEM_SLOT_STATE::RESERVED;
    ASSERT_TRUE(db_replace_stockpile_slots(backend(), pile).ok);
    ASSERT_TRUE(db_replace_stockpile_slots(backend(), other).ok);
    ASSERT_EQ(slot_rows(), sprint("%@3,3:44/4 %@4,3:0/2 %@10,10:0/2", pile->id, pile->id, other->id));

    Log_Capture capture(VERBOSE);
    DbWriteResult deleted = db_delete_stockpile(backend(), pile->id);
    ASSERT_TRUE(deleted.ok) << deleted.error;
    EXPECT_TRUE(capture.contains(sprint("id=%", pile->id)));
    EXPECT_EQ(stockpile_rows(), sprint("%:5:10,10-11,11:0/1", other->id));
    EXPECT_EQ(slot_rows(), sprint("%@10,10:0/2", other->id)) << "only the deleted stockpile's slots went";
    EXPECT_TRUE(db_delete_stockpile(backend(), 999).ok) << "no row is no failure";
}

TEST_F(Stockpile_Rows, AFailedCreateAnswersIdZeroWithItsError) {
    Stockpile* pile = made({2, 3}, {5, 4});
    pile->owner_id = 77;  // no such account: the foreign key refuses the row
    DbStockpileCreated created = db_create_stockpile(backend(), pile);
    EXPECT_FALSE(created.ok);
    EXPECT_EQ(created.id, 0u);
    EXPECT_FALSE(created.error.empty());
    EXPECT_FALSE(db_create_stockpile(backend(), nullptr).ok);
}

TEST_F(Stockpile_Rows, PipelinedTheCreateMarksDirtyAndTheDeleteIsQueuedAtOnce) {
    Stockpile* pile = made({2, 3}, {5, 4});
    ASSERT_TRUE(db_create_stockpile(backend(), pile).ok);
    pile->item_slots.slots[0].state = ITEM_SLOT_STATE::RESERVED;
    ASSERT_TRUE(db_replace_stockpile_slots(backend(), pile).ok);
    ASSERT_TRUE(db_async_start(backend()));

    Stockpile* later = made({20, 20}, {22, 21});
    DbStockpileCreated created = db_create_stockpile(backend(), later);
    ASSERT_TRUE(created.ok);
    EXPECT_EQ(created.id, later->id);
    ASSERT_NE(stockpile_persistence_state(later->id, false), nullptr);
    EXPECT_TRUE(stockpile_persistence_state(later->id, false)->dirty) << "marked for the next flush";
    ASSERT_TRUE(db_async_drain(backend()));
    EXPECT_EQ(stockpile_rows(), sprint("%:5:2,3-5,4:0/3", pile->id)) << "outside a flush nothing is sent";

    ASSERT_TRUE(db_delete_stockpile(backend(), pile->id).ok);
    ASSERT_TRUE(db_async_drain(backend()));
    EXPECT_EQ(stockpile_rows(), "");
    EXPECT_EQ(slot_rows(), "");
}

}  // namespace
