// Pending destroys against the private PostgreSQL: the message once, the row write until it is taken, the
// object out of memory last; tombstones for generated blocks, deletes for owned ones, and rows of objects
// that left memory early.

#include "targets/server/adapters/world/pending_destroys.h"

#include "game/object/records/block_kinds.h"
#include "game/object/records/animals.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_spawn.h"
#include "game/item/item_store.h"
#include "game/object/entity_storage.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "tests/support/log_capture.h"
#include "game/chunk/block_occupancy.h"
#include "game/chunk/tile_block_lookup.h"
#include "game/object/block_storage.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_lookup.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "targets/server/database/rows/db_frame_flush.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/rows/db_task_rows.h"
#include "targets/server/database/startup/db_type_registry.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "tests/support/db_test_database.h"
#include "tests/support/replication_clients.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

namespace {

using enum CommittedWorldObjectKind;

// Queues destroys, runs retry_pending_server_destroys as a frame would, and compares what is left
// in the database, in memory and in the client's packets. The fixture gives player 1 a
// subscription, a task manager and a grouped chunk, and its helpers place blocks, cows and tasks
// there. Some tests write directly. Others start the pipeline first, and then rows are compared
// only after db_async_drain, with db_flush_frame before it where objects were marked dirty. The
// retry returns how many destroys it finished, including those that had no row to remove.
constexpr u64 GENERATED = GENERATED_ID_BIT | 0x5151;

class Pending_Destroys : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        reset_server_persistence_state();
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
        // Fills the type tables; the hand-written inserts further down look up their type ids
        // there by name, such as 'Tree' or 'WalkTask'.
        ASSERT_TRUE(db_seed_all_type_registries(main_db_backend).ok);
        // The migrations' own first account is player 1's.
        ASSERT_EQ("1", database().query_value("SELECT count(*) FROM users WHERE id = 1"));
        net = std::make_unique<Replication_Clients>(1);
        add_chunk_subscription(1, chunk_key(0, 0));
        Player* owner = get_player(1);
        // add_task stores its tasks in this manager, so it has to exist before a test adds one.
        owner->task_manager = new TaskManager;
        init_task_manager(owner->task_manager);
        // The group matters as much as the chunk: cows are stored in the group's entity storage,
        // and stacks are added to the pool under the group's id.
        chunk = Test_World::grass_chunk_in_a_group(chunk_key(0, 0));
        chunk->generation_state = ChunkGenerationState::READY;
    }
    void TearDown() override {
        // The queue is a process global. An entry left by a failed test would be retried in the
        // next one and change its counts.
        pending_server_destroys.clear();
        reset_server_world_change_consumers();
        reset_authoritative_stockpiles();
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        reset_server_persistence_state();
        net.reset();
        Fresh_Database_Test::TearDown();
    }

    // Fills a local block, stores it and looks it up again, so the pointer returned is to the
    // stored block and not to the local. The row is fixed at y = 3, so blocks of one test need
    // different x values.
    template <class Kind>
    Kind* add_block(block_id id, player_id owner, s64 x) {
        Kind block;
        block.block.id = id;
        block.block.owner_id = owner;
        block.block.pos = world_tile(x, 3);
        EXPECT_TRUE(insert_block_into_world_storage(chunk, block));
        return find_in_storage_by_id<Kind>(&chunk->blocks, id);
    }

    // Storing the cow and registering its id with the group are separate steps. Owner 0 means no
    // owner, which together with the id decides whether a destroy leaves a tombstone, deletes a
    // row or writes nothing.
    Cow* add_cow(entity_id id, player_id owner) {
        Cow cow{};
        cow.entity.id = id;
        cow.entity.owner_id = owner;
        cow.entity.lifecycle_state = ENTITY_STATE::NONE;
        cow.entity.p = {100.0f, 100.0f};
        entity_storage_add(&chunk->group->entities, cow);
        register_entity_in_group(id, chunk->group);
        return kind_storage_find<Cow>(&chunk->group->entities, id);
    }

    // The task starts with player 1, who has an account. Tests that need a failing batch change
    // owner_id on the stored task this returns.
    Task* add_task(task_id id) {
        WalkTask task;
        task.task.id = id;
        task.task.owner_id = 1;
        task_storage_add(get_player(1)->task_manager->tasks, task);
        return get_task(id);
    }

    // The DESTROY messages the client got, by object type code.
    std::vector<std::uint8_t> destroys() {
        std::vector<std::uint8_t> types;
        for (const Received_Packet& packet : net->received(0)) {
            std::optional<Replication_Message> message = read_replication(packet);
            // Packets that are not replication messages, or are of another type, are passed over.
            // The result keeps arrival order and repeats, so a message sent twice would show up as
            // two entries.
            if (message && message->replication_type == 3) types.push_back(message->object_type);
        }
        return types;
    }

    // Each block reads id:generated/deleted, and no rows give an empty string. The mask keeps the
    // low 16 bits of the id, so GENERATED prints as 0x5151 = 20817, and its tombstone is
    // "20817:true/true".
    std::string block_rows() {
        return database().query_value(
            "SELECT coalesce(string_agg((id & 65535)::text || ':' || generated || '/' || deleted, ',' ORDER BY id), '') FROM blocks");
    }

    std::unique_ptr<Replication_Clients> net;
    Chunk* chunk = nullptr;
};

// A trigger refuses the first three deletes of the task's row. This shows which parts of a destroy
// are repeated on each frame and which are done once.
TEST_F(Pending_Destroys, AWriteThatFailsThreeFramesIsTriedFourTimesWithOneMessage) {
    Task* task = add_task(70);
    ASSERT_TRUE(db_upsert_task(main_db_backend, task).ok);
    // The row was written by hand, so it is also marked as saved; a task never saved would have
    // nothing to delete.
    task_persistence_mark_saved(task);
    // The sequence counts attempts because PostgreSQL does not undo nextval on rollback. Calls 1
    // to 3 raise an error and their delete is lost, but the count stays, so call 4 passes and
    // last_value ends at 4.
    ASSERT_EQ("", database().exec(
                      "CREATE SEQUENCE attempts;"
                      "CREATE FUNCTION refuse_three() RETURNS trigger AS $$ BEGIN IF nextval('attempts') <= 3 THEN "
                      "RAISE EXCEPTION 'not yet'; END IF; RETURN OLD; END $$ LANGUAGE plpgsql;"
                      "CREATE TRIGGER refuse_three BEFORE DELETE ON tasks FOR EACH ROW EXECUTE FUNCTION refuse_three();"));
    queue_server_pending_destroy(TASK, 70);
    queue_server_pending_destroy(TASK, 70);  // once only
    ASSERT_EQ(1u, pending_server_destroys.size());

    for (int frame = 1; frame <= 3; ++frame) {
        EXPECT_EQ(0, retry_pending_server_destroys()) << frame;
        ASSERT_EQ(1u, pending_server_destroys.size());
        // The message is already marked as sent after the first failed frame while the row is
        // still pending. Later frames therefore repeat only the write, and the client hears of the
        // destroy once.
        EXPECT_TRUE(pending_server_destroys[0].replicated);
        EXPECT_FALSE(pending_server_destroys[0].persisted);
        EXPECT_NE(nullptr, get_task(70)) << "the task leaves memory only after its row";
    }
    // The fourth delete is accepted, so in this one call the entry leaves the queue and the task
    // leaves memory.
    EXPECT_EQ(1, retry_pending_server_destroys());
    EXPECT_TRUE(pending_server_destroys.empty());
    EXPECT_EQ(nullptr, get_task(70));
    // Code 9 is the task's object type; a single entry after four tries proves the message was not
    // repeated.
    EXPECT_EQ(std::vector<std::uint8_t>{9}, destroys());
    EXPECT_EQ("4", database().query_value("SELECT last_value FROM attempts"));
    EXPECT_EQ("0", database().query_value("SELECT count(*) FROM tasks"));
    EXPECT_EQ(nullptr, task_persistence_state(70, false));
}

// Four blocks cover the cases: a generated id, an owned block with a row, an owned block without
// one, and an unowned block with a counter id. All four leave memory and are announced, whatever
// happens to their rows.
TEST_F(Pending_Destroys, BlocksGetTheirDeleteOrTombstoneByOwnerAndId) {
    ASSERT_TRUE(db_async_start(main_db_backend));
    add_block<Tree>(GENERATED, 0, 1);                 // never saved: a tombstone all the same
    Wall* saved = add_block<Wall>(20, 1, 2);          // saved: its row goes
    add_block<Wall>(21, 1, 3);                        // never saved: nothing to delete
    add_block<Bush>(22, 0, 4);                        // unowned with a counter id: never stored
    // Raised by hand around this one upsert and lowered again, so that the check after the retry
    // can tell whether the retry put the flag back.
    main_db_backend.frame_flush_active = true;
    ASSERT_TRUE(db_upsert_block(main_db_backend, &saved->block).ok);
    main_db_backend.frame_flush_active = false;
    block_persistence_mark_saved(&saved->block);
    // A pipelined write may still be on its way, so it is drained before the row is compared.
    ASSERT_TRUE(db_async_drain(main_db_backend));
    ASSERT_EQ("20:false/false", block_rows());

    for (block_id id : {GENERATED, block_id(20), block_id(21), block_id(22)}) queue_server_pending_destroy(BLOCK, id);
    EXPECT_EQ(4, retry_pending_server_destroys());
    EXPECT_FALSE(main_db_backend.frame_flush_active) << "forced for one call only";
    ASSERT_TRUE(db_async_drain(main_db_backend));
    // Block 20's row is gone. The tree never had a row, so its tombstone had to be inserted, not
    // just updated.
    EXPECT_EQ("20817:true/true", block_rows());
    for (block_id id : {GENERATED, block_id(20), block_id(21), block_id(22)}) EXPECT_EQ(nullptr, get_block_raw(id));
    EXPECT_EQ((std::vector<std::uint8_t>{1, 1, 1, 1}), destroys());
}

// None of these objects is ever placed in memory. The retry has only the id, the kind and the
// saved marks to work from.
TEST_F(Pending_Destroys, RowsOfObjectsGoneFromMemoryAreStillRemovedById) {
    // Rows stored earlier; the objects left memory before their destroys ran. A generated block or creature
    // keeps a row marked deleted (its chunk makes it again); the others' rows go.
    const entity_id generated_cow = GENERATED_ID_BIT | 3;
    // Both block rows are stored with generated = true, yet block 30 is removed and only GENERATED
    // keeps a tombstone. The choice follows the bit in the id, not the column.
    ASSERT_EQ("", database().exec(
                      "INSERT INTO blocks (id, block_type, owner_id, x, y, health, state, build_progress, needed_materials, "
                      "data, generated, deleted) SELECT v.id, (SELECT id FROM block_types WHERE name = 'Tree'), NULL, 1, 1, "
                      "10, 0, 0, '[]', '{}', true, false FROM (VALUES (" + std::to_string(GENERATED) + "::int8), (30)) AS v(id);"
                      "INSERT INTO tasks (id, task_type, owner_id, state, location_x, location_y) VALUES (71, "
                      "(SELECT id FROM task_types WHERE name = 'WalkTask'), 1, 1, 0, 0);"
                      "INSERT INTO entities (id, entity_type, owner_id, x, y, health) SELECT v.id, (SELECT id FROM entity_types "
                      "WHERE name = 'Cow'), v.owner, 1, 1, 10 FROM (VALUES (42::int8, 1::int8), (" + std::to_string(generated_cow) +
                      "::int8, NULL)) AS v(id, owner);"
                      "INSERT INTO item_stacks (id, item_type, count, state, owner_id) VALUES (90, (SELECT id FROM item_types "
                      "WHERE name = 'Log'), 4, 0, 1);"
                      "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, state) VALUES (90, 1, 1, 2, 2, 4)"));
    // The rows were inserted behind the server's back, so these marks tell it that they exist.
    // Task 72 gets no mark and stands for an object that was never stored.
    block_persistence_mark_saved_id(GENERATED);
    block_persistence_mark_saved_id(30);
    task_persistence_mark_saved_id(71);
    entity_persistence_mark_saved_id(42);
    entity_persistence_mark_saved_id(generated_cow);
    item_persistence_mark_saved_id(90);
    for (block_id id : {GENERATED, block_id(30)}) queue_server_pending_destroy(BLOCK, id);
    queue_server_pending_destroy(TASK, 71);
    queue_server_pending_destroy(TASK, 72);  // never saved: nothing to remove
    for (entity_id id : {entity_id(42), generated_cow}) queue_server_pending_destroy(ENTITY, id);
    queue_server_pending_destroy(ITEM, 90);
    // Two blocks, two tasks, two creatures and one stack make 7: task 72 counts as finished
    // although it had no row.
    EXPECT_EQ(7, retry_pending_server_destroys());
    EXPECT_EQ("20817:true/true", block_rows());
    EXPECT_EQ("0", database().query_value("SELECT count(*) FROM tasks"));
    // Cow 42 loses its row, while the generated cow keeps one marked deleted.
    EXPECT_EQ(std::to_string(generated_cow) + ":true",
              database().query_value("SELECT string_agg(id || ':' || deleted, ',' ORDER BY id) FROM entities"));
    // The stack had a row in each table, and both must go, or a slot would be left pointing at a
    // missing stack.
    EXPECT_EQ("0,0", database().query_value("SELECT (SELECT count(*) FROM item_stacks) || ',' || (SELECT count(*) FROM item_slots)"));
    EXPECT_TRUE(destroys().empty()) << "nothing is left to tell the clients";
    EXPECT_EQ(nullptr, block_persistence_state(GENERATED, false));
    EXPECT_EQ(nullptr, task_persistence_state(71, false));
    EXPECT_EQ(nullptr, entity_persistence_state(42, false));
    EXPECT_EQ(nullptr, item_persistence_state(90, false));
}

// With the pipeline on, the destroy finishes and the tree leaves memory before its tombstone is
// committed. If the batch then fails, the tombstone can no longer be made from the block, so the
// persistence side has to bring it back by itself.
TEST_F(Pending_Destroys, ARolledBackTombstoneIsStoredByTheNextFrame) {
    ASSERT_TRUE(db_async_start(main_db_backend));
    add_block<Tree>(GENERATED, 0, 1);
    queue_server_pending_destroy(BLOCK, GENERATED);
    EXPECT_EQ(1, retry_pending_server_destroys());
    ASSERT_EQ(nullptr, get_block_raw(GENERATED));
    // A task of an owner without an account breaks the frame's batch, the tombstone with it.
    Task* task = add_task(80);
    task->owner_id = 9;
    task_mark_db_dirty(task);
    db_flush_frame();
    // The result is not asserted, unlike in the other tests, because this batch is meant to fail.
    db_async_drain(main_db_backend);
    // The owner is valid again, so the task can be stored; with owner 9 it would break each batch
    // it joined.
    task->owner_id = 1;
    // The rows are compared only after four rounds of flush and drain, so the test does not depend
    // on which of them carries the retry.
    for (int frame = 0; frame < 4; ++frame) {
        db_flush_frame();
        db_async_drain(main_db_backend);
    }
    EXPECT_EQ("20817:true/true", block_rows());
    // The task that broke the batch is stored as well, so recovering the tombstone did not cost
    // the other write.
    EXPECT_EQ("1", database().query_value("SELECT count(*) FROM tasks WHERE id = 80"));
}

// Three cows, one for each outcome. The first two are stored before the pipeline starts, so their
// rows are already there when the destroys are queued.
TEST_F(Pending_Destroys, CreaturesAreTombstonedWhenGeneratedDeletedWhenOwnedAndOtherwiseLeftAlone) {
    const entity_id generated = GENERATED_ID_BIT | 3;
    ASSERT_TRUE(db_upsert_entity(main_db_backend, &add_cow(generated, 0)->entity).ok);  // stored by an earlier change
    ASSERT_TRUE(db_upsert_entity(main_db_backend, &add_cow(40, 1)->entity).ok);
    entity_persistence_mark_saved_id(40);
    add_cow(41, 0);  // a counter id without owner: never stored, nothing to delete
    ASSERT_TRUE(db_async_start(main_db_backend));
    for (entity_id id : {generated, entity_id(40), entity_id(41)}) queue_server_pending_destroy(ENTITY, id);
    EXPECT_EQ(3, retry_pending_server_destroys());
    ASSERT_TRUE(db_async_drain(main_db_backend));
    // One row is left: cow 40's was deleted and cow 41 never had one.
    EXPECT_EQ(std::to_string(generated) + ":true",
              database().query_value("SELECT string_agg(id || ':' || deleted, ',' ORDER BY id) FROM entities"));
    for (entity_id id : {generated, entity_id(40), entity_id(41)}) EXPECT_EQ(nullptr, get_entity_raw(id));
}

// The stack lies in a slot of a stockpile, so destroying it touches two objects: the stack's own
// rows go, and the stockpile has to record that the slot is empty.
TEST_F(Pending_Destroys, AStackDestroyedInAStockpileDeletesItsRowsAndRewritesTheStockpile) {
    Stockpile pile;
    pile.id = 2;
    pile.owner_id = 1;
    pile.start = world_tile(8, 8);
    pile.end = world_tile(10, 9);
    pile.capacity = 2;
    init_stockpile_slots(&pile);
    // The map holds a copy, so from here on the stockpile is read through get_stockpile(2); the
    // local pile no longer follows its changes.
    authoritative_stockpiles[2] = pile;
    ItemStack stack = create_item_stack(type_of<Log>(), 4, 0, 1);
    ItemSlot slot;
    slot.owner = {OWNER_KIND::STOCKPILE, 2};
    slot.pos = world_tile(9, 8);
    ASSERT_TRUE(item_pool_add(chunk->group->id, stack, slot));
    ASSERT_TRUE(db_async_start(main_db_backend));
    // Stack and stockpile are marked separately, since each has rows of its own: item_stacks and
    // item_slots for the stack, stockpile_slots for the pile.
    stockpile_mark_db_dirty(get_stockpile(2));
    item_mark_persist_dirty(get_item_raw(stack.id));
    db_flush_frame();
    ASSERT_TRUE(db_async_drain(main_db_backend));
    ASSERT_EQ("1", database().query_value("SELECT count(*) FROM item_slots"));
    ASSERT_EQ("9,8:" + std::to_string(stack.id), database().query_value("SELECT x || ',' || y || ':' || item_id FROM stockpile_slots"));
    // Taken just before the destroy, so that the checks below see its effect alone: exactly one
    // step up.
    const u64 revision = get_stockpile(2)->revision;

    queue_server_pending_destroy(ITEM, stack.id);
    EXPECT_EQ(1, retry_pending_server_destroys());
    EXPECT_EQ(revision + 1, get_stockpile(2)->revision);
    // The journal gets one change, the update of stockpile 2 with its new revision. The stack's
    // own destroy adds no entry here.
    ASSERT_EQ(1u, server_replication_journal.changes.size());
    EXPECT_EQ((CommittedWorldChange{STOCKPILE, CommittedWorldOperation::UPDATE, 2, revision + 1, 0}),
              server_replication_journal.changes[0]);
    // The retry dealt with the stack; this flush carries the changed stockpile, whose slot row
    // must be gone as well.
    db_flush_frame();
    ASSERT_TRUE(db_async_drain(main_db_backend));
    EXPECT_EQ("0", database().query_value("SELECT count(*) FROM item_stacks"));
    EXPECT_EQ("0", database().query_value("SELECT count(*) FROM item_slots"));
    EXPECT_EQ("0", database().query_value("SELECT count(*) FROM stockpile_slots"));
}

// The stack's first write is rolled back, which leaves it due for another try, and then it is
// destroyed. A retry that still ran would bring back rows for a stack that no longer exists.
TEST_F(Pending_Destroys, AStackRolledBackAndThenDestroyedLeavesNoRowsAndNothingSetAside) {
    ItemStack stack = create_item_stack(type_of<Log>(), 4, 0, 1);
    ItemSlot slot;
    // Here the slot belongs to the chunk group and not to a stockpile, so no second object has to
    // be rewritten.
    slot.owner = {OWNER_KIND::CHUNK_GROUP, chunk->group->id};
    slot.pos = world_tile(9, 8);
    ASSERT_TRUE(item_pool_add(chunk->group->id, stack, slot));
    ASSERT_TRUE(db_async_start(main_db_backend));
    // A task of an owner without an account breaks the frame's batch, the stack's rows with it.
    Task* task = add_task(80);
    task->owner_id = 9;
    task_mark_db_dirty(task);
    item_mark_persist_dirty(get_item_raw(stack.id));
    // Capture starts before the failing flush, so the check for "set aside" at the end covers the
    // failure and all the frames after it.
    Log_Capture capture;
    db_flush_frame();
    db_async_drain(main_db_backend);
    // Confirms that the stack's rows went down with the task's batch; otherwise the rest would
    // test an ordinary delete.
    ASSERT_EQ("0", database().query_value("SELECT count(*) FROM item_stacks"));
    // Destroyed before its retry: the next frames write nothing of it, and nothing waits for it.
    item_state_set(&get_item_raw(stack.id)->state, ITEM_STATE::DESTROYED);
    queue_server_pending_destroy(ITEM, stack.id);
    EXPECT_EQ(1, retry_pending_server_destroys());
    // With the task valid again, later batches can commit, so a leftover write of the stack would
    // really reach the tables and be seen.
    task->owner_id = 1;
    for (int frame = 0; frame < 4; ++frame) {
        db_flush_frame();
        db_async_drain(main_db_backend);
    }
    EXPECT_EQ("0", database().query_value("SELECT count(*) FROM item_stacks"));
    EXPECT_EQ("0", database().query_value("SELECT count(*) FROM item_slots"));
    EXPECT_FALSE(capture.contains("set aside"));
    // The saved state is dropped too, so nothing keyed by this id is left to be retried.
    EXPECT_EQ(nullptr, item_persistence_state(stack.id, false));
}

}  // namespace
