// The stockpile rows written and deleted one at a time, blocking and through the pipeline, and the rows a
// stockpile's life in the world leaves after the frame flush, on the private PostgreSQL.

#include "game/behaviour/haul_leaves.h"
#include "game/chunk/chunk_geometry.h"
#include "game/chunk/world_shared_hold.h"
#include "game/entity/entity_lookups.h"
#include "game/object/records/fobble.h"
#include "game/item/item_spawn.h"
#include "game/object/entity_storage.h"
#include "game/player/authoritative_players.h"
#include "game/simulation/authoritative_host.h"
#include "game/item/item_committed_change_recorders.h"
#include "game/stockpile/stockpile_hauling.h"
#include "game/task/task_cancel.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"
#include "game/stockpile/stockpile_world.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/database/rows/db_stockpile_rows.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"
#include "tests/support/replication_clients.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

// Tests that stockpiles and their slots reach the database in two ways. The first fixture puts
// stockpiles straight into the authoritative table and calls the row functions itself, first
// blocking and then with the pipeline started. The second changes the world through game calls and
// lets the installed consumers and the frame flush do the writing. Both share the global backend
// and the global world tables, so setup resets them and teardown clears them. Results are read
// back through the test database as one string per table, which makes a missing or extra row show
// up too.
constexpr player_id OWNER = 5;

class Stockpile_Rows : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        // A skip or fatal failure in the base setup only returns from that function, so it has to
        // be checked here before the database is used. Teardown still runs after this early
        // return.
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_all_type_registries(main_db_backend).ok);
        // The owner's account must exist before any stockpile row is written, because owner_id is
        // a foreign key. An empty string means the insert succeeded.
        ASSERT_EQ("", database().add_account(OWNER, "owner"));
        world.start();
    }
    void TearDown() override {
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_server_persistence_state();
        // made() fills a global table, so without this the next test would start with this one's
        // stockpiles.
        deinit_authoritative_stockpiles();
        world.stop();
        Fresh_Database_Test::TearDown();
    }

    static PostgresBackend& backend() { return main_db_backend; }

    std::string stockpile_rows() {
        // Each row reads id:owner:start-end:current/capacity, ordered by id so the comparison is
        // stable. string_agg over no rows gives NULL, which coalesce turns into an empty string.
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
        // The table holds its own copy, so the pointer returned is looked up there; the local
        // stockpile ends with this function.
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
    // The end tile is exclusive: 2,3 to 5,4 covers 3 by 1 tiles, capacity 3, and 10,10 to 11,11
    // covers a single tile.
    EXPECT_EQ(stockpile_rows(), sprint("%:5:2,3-5,4:0/3 %:5:10,10-11,11:0/1", pile->id, other->id));
    // Slots run along x from the start tile, so index 1 is tile 3,3 and index 2 is tile 4,3. Index
    // 0 stays free and gets no row. In the expected text 4 is OCCUPIED and 2 is RESERVED, the
    // latter with item 0.
    pile->item_slots.slots[1].state = ITEM_SLOT_STATE::OCCUPIED;
    pile->item_slots.slots[1].stack_id = 44;
    pile->item_slots.slots[2].state = ITEM_SLOT_STATE::RESERVED;
    other->item_slots.slots[0].state = ITEM_SLOT_STATE::RESERVED;
    ASSERT_TRUE(db_replace_stockpile_slots(backend(), pile).ok);
    ASSERT_TRUE(db_replace_stockpile_slots(backend(), other).ok);
    ASSERT_EQ(slot_rows(), sprint("%@3,3:44/4 %@4,3:0/2 %@10,10:0/2", pile->id, pile->id, other->id));

    Log_Capture capture(VERY_VERBOSE);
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
    // A null stockpile is answered with a failed result as well.
    EXPECT_FALSE(db_create_stockpile(backend(), nullptr).ok);
}

TEST_F(Stockpile_Rows, PipelinedTheCreateMarksDirtyAndTheDeleteIsQueuedAtOnce) {
    Stockpile* pile = made({2, 3}, {5, 4});
    // The pipeline is not started yet, so these rows are written at once and are there for the
    // delete further down.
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

    // Unlike the create, the delete needs no flush: draining the pipeline is enough for the row
    // and its slot to be gone. The later stockpile is still only marked dirty, so both tables end
    // up empty.
    ASSERT_TRUE(db_delete_stockpile(backend(), pile->id).ok);
    ASSERT_TRUE(db_async_drain(backend()));
    EXPECT_EQ(stockpile_rows(), "");
    EXPECT_EQ(slot_rows(), "");
}

// A stockpile's life through the real consumers of the committed changes and the frame flush: creation,
// a haul's reservation, the drop and a cancelled haul's freed reservation.
class Stockpile_Life_Rows : public Fresh_Database_Test {
protected:
    static constexpr player_id PLAYER = 1;  // the migrations' own first account
    static constexpr entity_id WORKER = 40;

    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        main_db_backend.next_batch_id = 1;
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        ASSERT_TRUE(db_seed_all_type_registries(main_db_backend).ok);
        net = std::make_unique<Replication_Clients>(1);
        install_server_world_change_consumers();
        Player* owner = get_player(PLAYER);
        ASSERT_NE(owner, nullptr);
        // The player gets an empty task manager, so the back of its queue is the haul the test has
        // just scheduled. The old one is deinitialised before it is deleted.
        if (owner->task_manager) {
            deinit_task_manager(owner->task_manager);
            delete owner->task_manager;
        }
        owner->task_manager = new TaskManager;
        init_task_manager(owner->task_manager);
        ChunkGroup* group = Test_World::grass_chunk_in_a_group(chunk_key(0, 0))->group;
        Fobble worker{};
        worker.entity.id = WORKER;
        worker.entity.owner_id = PLAYER;
        worker.entity.lifecycle_state = ENTITY_STATE::NONE;
        worker.entity.p = tile_to_world_center({3, 3});
        worker.state = FOBBLE_STATE::HUNTING;  // busy: the hauls stay queued
        ASSERT_TRUE(entity_storage_add(&group->entities, worker));
        register_entity_in_group(WORKER, group);
        // Started last, so the migrations and type seeding above run on the plain blocking
        // connection.
        ASSERT_TRUE(db_async_start(main_db_backend));
    }
    void TearDown() override {
        reset_server_world_change_consumers();
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_server_persistence_state();
        deinit_authoritative_stockpiles();
        deinit_authoritative_players();
        net.reset();
        Fresh_Database_Test::TearDown();
    }

    // The order matters: the commit hands the recorded changes to the consumers, the flush sends
    // what they marked, and the drain waits for the results so that a following query sees them. A
    // failed ASSERT here leaves only this helper, not the calling test.
    void end_frame() {
        commit_authoritative_world_changes();
        db_flush_frame();
        ASSERT_TRUE(db_async_drain(main_db_backend));
    }
    item_id loose_log(world_tile tile) {
        // Held until the return, so it covers both the spawn and the recording of it. The checks
        // are EXPECT because ASSERT cannot be used in a function that returns a value.
        World_Shared_Hold hold;
        const ItemSpawnResult spawn = spawn_log(tile, 2, PLAYER);
        EXPECT_TRUE(spawn.ok);
        EXPECT_TRUE(record_item_spawn_committed_change(spawn));
        return spawn.id;
    }
    std::string rows(const char* sql) { return database().query_value(sql); }
    std::string slot_rows() {
        return rows("SELECT coalesce(string_agg(x || ',' || y || ':' || item_id || '/' || state, ' ' ORDER BY x, y), '') "
                    "FROM stockpile_slots");
    }

    std::unique_ptr<Replication_Clients> net;
};

TEST_F(Stockpile_Life_Rows, TheRowsFollowCreationReservationDropAndRelease) {
    // Two tiles by one, hence capacity 2. Both slots are free, so the first frame writes the
    // stockpile's row and no slot rows.
    Stockpile* made = create_stockpile_in_world(PLAYER, {10, 10}, {12, 11});
    ASSERT_NE(made, nullptr);
    const stockpile_id id = made->id;
    end_frame();
    EXPECT_EQ(rows("SELECT id || ':' || owner_id || ':' || \"current\" || '/' || capacity FROM stockpiles"),
              sprint("%:1:0/2", id));
    EXPECT_EQ(slot_rows(), "");

    const item_id log = loose_log({4, 4});
    ASSERT_EQ(schedule_stockpile_hauling(), 1);
    end_frame();
    EXPECT_EQ(slot_rows(), "10,10:0/2") << "a reservation: RESERVED with no item";
    // The count already includes a slot that is only reserved, before any item lies in it.
    EXPECT_EQ(rows("SELECT \"current\" FROM stockpiles"), "1");

    Task* haul = get_task(get_player(PLAYER)->task_manager->taskqueue.back());
    ASSERT_NE(haul, nullptr);
    // The drop step is ticked directly on the queued haul, without the walk or the pick-up, and
    // turns the reserved slot into an occupied one.
    ASSERT_EQ(tick_item_drop(get_fobble(WORKER), nullptr, haul, 0.0f), BehaviourReturnType::SUCCESS);
    end_frame();
    EXPECT_EQ(slot_rows(), sprint("10,10:%/4", log)) << "the drop: OCCUPIED with the stack";

    loose_log({5, 5});
    // One haul again: the stored log is not scheduled a second time, and with 10,10 occupied the
    // new reservation takes the next slot, 11,10.
    ASSERT_EQ(schedule_stockpile_hauling(), 1);
    end_frame();
    EXPECT_EQ(slot_rows(), sprint("10,10:%/4 11,10:0/2", log));
    task_cancel(get_task(get_player(PLAYER)->task_manager->taskqueue.back()), "test", 0);
    end_frame();
    EXPECT_EQ(slot_rows(), sprint("10,10:%/4", log)) << "a freed reservation has no row";
    // Only the occupied slot still counts once the cancelled haul has given its reservation back.
    EXPECT_EQ(rows("SELECT \"current\" FROM stockpiles"), "1");
}

}  // namespace
