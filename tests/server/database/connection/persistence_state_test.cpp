/*
 * Checks the bookkeeping that decides which objects the server still has to write. Each kind of
 * object has a table of states by id, with dirty and saved flags, and a queue of ids in
 * main_db_backend. A mark makes an object dirty and queues its id only if it was clean; marking it
 * saved clears dirty, so the next change queues it again. Retries go past that guard and append
 * directly, while delete retries go to lists of their own that hold an id once. All of this is
 * global state, so the fixture resets it around each test.
 */
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace {

// Serves as block, stockpile, item, entity and task alike. The helpers called with it are
// templates that need no more of an object than its `id`.
struct Thing {
    u64 id;
};

class PersistenceStateTest : public ::testing::Test {
protected:
    void SetUp() override { reset_server_persistence_state(); }
    void TearDown() override { reset_server_persistence_state(); }
};

TEST_F(PersistenceStateTest, MarkQueuesOnceUntilTheWriteIsAccepted) {
    Thing block{7};
    block_mark_persist_dirty(&block);
    block_mark_persist_dirty(&block);
    EXPECT_EQ(main_db_backend.dirty_block_ids, std::vector<u64>{7});
    EXPECT_TRUE(block_persistence_is_dirty(&block));
    EXPECT_FALSE(block_persistence_is_saved(&block));

    // Marking saved clears the flag but does not take the id out of the queue. The next mark finds
    // the block clean and appends it again, so the queue can hold 7 twice.
    block_persistence_mark_saved(&block);
    EXPECT_FALSE(block_persistence_is_dirty(&block));
    EXPECT_TRUE(block_persistence_is_saved(&block));

    block_mark_persist_dirty(&block);
    EXPECT_EQ(main_db_backend.dirty_block_ids, (std::vector<u64>{7, 7}));
    // A new change does not undo saved: an object can be saved and dirty at once.
    EXPECT_TRUE(block_persistence_is_saved(&block));
}

TEST_F(PersistenceStateTest, EveryKindMarksIntoItsOwnQueue) {
    // One id goes through four kinds. If they shared a dirty flag, the first mark would keep the
    // later ones out of their queues.
    Thing object{11};
    stockpile_mark_db_dirty(&object);
    item_mark_persist_dirty(&object);
    entity_mark_persist_dirty(&object);
    task_mark_db_dirty(&object);
    EXPECT_EQ(main_db_backend.dirty_stockpile_ids, std::vector<u64>{11});
    EXPECT_EQ(main_db_backend.dirty_item_ids, std::vector<u64>{11});
    EXPECT_EQ(main_db_backend.dirty_entity_ids, std::vector<u64>{11});
    EXPECT_EQ(main_db_backend.dirty_task_ids, std::vector<u64>{11});
    EXPECT_TRUE(main_db_backend.dirty_block_ids.empty());
}

// Every mark, whichever way it guards its queue: a saved object marked twice is queued once, stays saved
// and becomes dirty; a null object changes nothing.
TEST_F(PersistenceStateTest, EveryMarkQueuesACleanObjectOnceAndLeavesSavedAlone) {
    struct Mark {
        const char* name;
        void (*mark)(const Thing*);
        void (*mark_saved)(u64);
        bool (*dirty)(u64);
        bool (*saved)(u64);
        const std::vector<u64>* queue;
    };
    // The marks are templates, so captureless lambdas wrap them into plain function pointers. The
    // flag readers look a state up without create and dereference it at once, so they may be
    // called only after something has made the state.
    const Mark marks[] = {
        {"block", [](const Thing* t) { block_mark_persist_dirty(t); }, block_persistence_mark_saved_id,
         [](u64 id) { return block_persistence_state(id, false)->dirty; },
         [](u64 id) { return block_persistence_state(id, false)->saved; }, &main_db_backend.dirty_block_ids},
        {"stockpile", [](const Thing* t) { stockpile_mark_db_dirty(t); }, stockpile_persistence_mark_saved_id,
         [](u64 id) { return stockpile_persistence_state(id, false)->dirty; },
         [](u64 id) { return stockpile_persistence_state(id, false)->saved; }, &main_db_backend.dirty_stockpile_ids},
        {"item", [](const Thing* t) { item_mark_persist_dirty(t); }, item_persistence_mark_saved_id,
         [](u64 id) { return item_persistence_state(id, false)->dirty; },
         [](u64 id) { return item_persistence_state(id, false)->saved; }, &main_db_backend.dirty_item_ids},
        {"entity", [](const Thing* t) { entity_mark_persist_dirty(t); }, entity_persistence_mark_saved_id,
         [](u64 id) { return entity_persistence_state(id, false)->dirty; },
         [](u64 id) { return entity_persistence_state(id, false)->saved; }, &main_db_backend.dirty_entity_ids},
        {"task", [](const Thing* t) { task_mark_db_dirty(t); }, task_persistence_mark_saved_id,
         [](u64 id) { return task_persistence_state(id, false)->dirty; },
         [](u64 id) { return task_persistence_state(id, false)->saved; }, &main_db_backend.dirty_task_ids},
    };
    for (const Mark& m : marks) {
        Thing object{23};
        // Makes the state for id 23, saved and clean. Without it the test could not show that a
        // mark leaves saved alone.
        m.mark_saved(object.id);
        m.mark(nullptr);
        m.mark(&object);
        m.mark(&object);
        m.mark(nullptr);
        EXPECT_EQ(*m.queue, std::vector<u64>{23}) << m.name;
        EXPECT_TRUE(m.dirty(object.id)) << m.name;
        EXPECT_TRUE(m.saved(object.id)) << m.name;
    }
}

// A commit's creatures are marked as one batch: each clean one queued once, in the batch's order, after what
// the queue held; one already dirty and a repeat are not queued again; a saved one stays saved. A mark's
// place is kept by the state, a later one replacing it, and a mark without one leaves it.
TEST_F(PersistenceStateTest, ABatchOfCreatureMarksQueuesEachCleanCreatureOnceInOrder) {
    Thing already{9};
    entity_mark_persist_dirty(&already);
    entity_persistence_mark_saved_id(3);
    // The queue starts as {9}. Creature 5 is clean and is added, 3 is saved but clean and is
    // added, 9 is already dirty, the second 5 is a repeat, and 12 is added, which gives {9, 5, 3,
    // 12}.
    entity_mark_persist_dirty_marks({{5, 0x1000'0001}, {3, 0}, {9, 0x2000'0004}, {5, 0x3000'0002}, {12, 0}});
    entity_mark_persist_dirty_marks({});
    // A place of 0 means that the mark brings none, so creature 9 keeps 0x2000'0004 from the batch
    // before.
    entity_mark_persist_dirty_marks({{9, 0}});
    EXPECT_EQ(main_db_backend.dirty_entity_ids, (std::vector<u64>{9, 5, 3, 12}));
    for (u64 id : {5u, 3u, 9u, 12u}) EXPECT_TRUE(entity_persistence_state(id, false)->dirty) << id;
    EXPECT_TRUE(entity_persistence_state(3, false)->saved);
    EXPECT_FALSE(entity_persistence_state(5, false)->saved);
    // Creature 5 was marked twice in one batch and ends with the later place, although only its
    // first mark queued it. Creatures 3 and 12 were never given a place and stay at 0.
    const struct {
        u64 id;
        u32 place;
    } places[] = {{5, 0x3000'0002}, {3, 0}, {9, 0x2000'0004}, {12, 0}};
    for (const auto& expected : places) EXPECT_EQ(entity_persistence_state(expected.id, false)->place, expected.place) << expected.id;
}

TEST_F(PersistenceStateTest, TestsNeverCreateStatesAndNullOrZeroIsIgnored) {
    Thing never{5};
    Thing zero{0};
    EXPECT_FALSE(task_persistence_is_dirty(&never));
    EXPECT_FALSE(task_persistence_is_saved(&never));
    EXPECT_TRUE(task_persistence_states.empty());

    // The type has to be spelled out, because it cannot be deduced from nullptr.
    block_mark_persist_dirty<Thing>(nullptr);
    block_mark_persist_dirty(&zero);
    block_persistence_mark_saved(&zero);
    block_persistence_set_checkpoint_time(&zero, 3.0);
    EXPECT_TRUE(block_persistence_states.empty());
    EXPECT_TRUE(main_db_backend.dirty_block_ids.empty());
    // A missing state and a null object both answer 0.0, so that value cannot be told from a
    // checkpoint time that was set to 0.
    EXPECT_EQ(block_persistence_checkpoint_time(&never), 0.0);
    EXPECT_EQ(block_persistence_checkpoint_time<Thing>(nullptr), 0.0);
}

TEST_F(PersistenceStateTest, MarkSavedCreatesAndRemoveForgets) {
    Thing entity{9};
    // No mark came before this, so marking saved has to create the state itself. It also stamps
    // last_persist_time, of which the test checks only that it is above 0.
    entity_persistence_mark_saved(&entity);
    ASSERT_NE(entity_persistence_state(9, false), nullptr);
    EXPECT_TRUE(entity_persistence_is_saved(&entity));
    EXPECT_FALSE(entity_persistence_is_dirty(&entity));
    EXPECT_GT(entity_persistence_state(9, false)->last_persist_time, 0.0);
    remove_entity_persistence_state(9);
    EXPECT_FALSE(entity_persistence_is_saved(&entity));
    // Removing the state a second time has no effect.
    remove_entity_persistence_state(9);
}

TEST_F(PersistenceStateTest, BlockCheckpointAndClearDirty) {
    Thing block{3};
    // Setting the time creates the state if there is none, and the block does not become dirty by
    // it.
    block_persistence_set_checkpoint_time(&block, 12.5);
    EXPECT_EQ(block_persistence_checkpoint_time(&block), 12.5);
    block_mark_persist_dirty(&block);
    block_persistence_clear_dirty(&block);
    EXPECT_FALSE(block_persistence_is_dirty(&block));
    Thing other{4};
    // Unlike setting the checkpoint time, clearing dirty makes no state for an id that has none.
    block_persistence_clear_dirty(&other);
    EXPECT_EQ(block_persistence_state(4, false), nullptr);
}

TEST_F(PersistenceStateTest, RetriesAppendAlwaysDeleteRetriesOnce) {
    Thing task{21};
    task_mark_db_dirty(&task);
    // Id 21 is already dirty and queued, and still it is appended. A guard on the dirty flag would
    // swallow the retry of an object that is still dirty. Id 22 shows that no earlier mark is
    // needed, and id 0 is ignored.
    queue_task_persistence_retry(21);
    queue_entity_persistence_retry(22);
    queue_task_persistence_retry(0);
    EXPECT_EQ(main_db_backend.dirty_task_ids, (std::vector<u64>{21, 21}));
    EXPECT_EQ(main_db_backend.dirty_entity_ids, std::vector<u64>{22});

    // The second 30 is dropped, in contrast to the retries above, and 0 is ignored here too.
    queue_task_persistence_delete_retry(30);
    queue_task_persistence_delete_retry(30);
    queue_task_persistence_delete_retry(0);
    queue_entity_persistence_delete_retry(31);
    EXPECT_EQ(task_delete_retry_ids, std::vector<u64>{30});
    EXPECT_EQ(entity_delete_retry_ids, std::vector<u64>{31});
}

TEST_F(PersistenceStateTest, ResetEmptiesEverything) {
    Thing object{2};
    // Some kinds are marked dirty and others saved, so that both flags are seen to go. The queues
    // and the delete retry lists are kept apart from the state tables and need their own checks.
    block_mark_persist_dirty(&object);
    stockpile_mark_db_dirty(&object);
    item_persistence_mark_saved(&object);
    entity_mark_persist_dirty(&object);
    task_persistence_mark_saved(&object);
    queue_task_persistence_delete_retry(2);
    queue_entity_persistence_delete_retry(2);
    reset_server_persistence_state();
    EXPECT_FALSE(block_persistence_is_dirty(&object));
    EXPECT_FALSE(stockpile_persistence_is_dirty(&object));
    EXPECT_FALSE(item_persistence_is_saved(&object));
    EXPECT_FALSE(entity_persistence_is_dirty(&object));
    EXPECT_FALSE(task_persistence_is_saved(&object));
    EXPECT_TRUE(main_db_backend.dirty_block_ids.empty());
    EXPECT_TRUE(main_db_backend.dirty_stockpile_ids.empty());
    EXPECT_TRUE(main_db_backend.dirty_entity_ids.empty());
    EXPECT_TRUE(task_delete_retry_ids.empty());
    EXPECT_TRUE(entity_delete_retry_ids.empty());
}

TEST_F(PersistenceStateTest, ConcurrentRetriesLoseNoId) {
    // The retries may come from any thread; the queue mutex must keep every append.
    std::vector<std::thread> threads;
    for (u64 t = 0; t < 8; ++t) {
        threads.emplace_back([t] {
            // Counting from 1 avoids id 0, which a retry ignores. Thread 0 adds 1 to 1000 and
            // thread 7 adds 7001 to 8000, so no two threads add the same id.
            for (u64 i = 1; i <= 1000; ++i) queue_entity_persistence_retry(t * 1000 + i);
        });
    }
    // All threads must have ended before the size is read, because the test reads the queue
    // without taking the mutex.
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(main_db_backend.dirty_entity_ids.size(), 8000u);
}

}  // namespace
