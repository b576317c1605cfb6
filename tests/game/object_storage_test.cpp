// The entity, task and block storages: slots reused and addresses kept, kinds visited in code order, the
// count, and the reset. The entity and task storages share one suite, since both are the same rule over a
// different kind list; each family names a kind of low code and one of high code to share ids.

#include "game/object/block_storage.h"
#include "game/object/entity_storage.h"
#include "game/object/order_storage.h"
#include "game/task/task_storage.h"

#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

// Adapts the entity storage to the shared StorageRule suite: the types name what is stored, and
// the static functions forward to the storage's own calls under common names. A test written once
// against these names then runs for entities and tasks alike, and refuses_repeated_ids picks the
// branch where the two differ.
struct Entity_Family {
    using Storage = EntityStorage;
    using Base = Entity;
    using Low = Cow;   // code 1
    using High = Pig;  // code 3
    // Entities may share an id, even within one kind; a lookup then returns the first match in
    // walk order.
    static constexpr bool refuses_repeated_ids = false;

    template <class Kind>
    static Kind make(u64 id) {
        Kind record{};
        record.entity.id = id;
        // Owned memory, so a sanitized run shows a record that is never ended or ended twice.
        record.path.assign(3, world_tile(static_cast<s64>(id), 1));
        return record;
    }
    template <class Kind>
    static bool add(Storage* storage, const Kind& record) {
        return entity_storage_add(storage, record);
    }
    static Entity* find(Storage* storage, u64 id) { return entity_storage_find(storage, id); }
    static bool remove(Storage* storage, u64 id) { return remove_entity_from_storage(storage, id); }
    static void reset(Storage* storage) { reset_entity_storage(storage); }
    // Reads the kind from the record itself, since find returns just a base pointer.
    static const TypeInfo* kind_of(const Entity* record) { return record->entity_type; }
};

// Offers the same names as Entity_Family, as the suite needs. Unlike entities, tasks are also
// entered in an index that all task storages share, so a task left behind by one test could block
// its id in the next.
struct Task_Family {
    using Storage = TaskStorage;
    using Base = Task;
    using Low = BuildTask;   // code 1
    using High = SleepTask;  // code 16
    // A repeated task id would hide one of the two tasks from every lookup by id.
    static constexpr bool refuses_repeated_ids = true;

    template <class Kind>
    static Kind make(u64 id) {
        Kind record{};
        record.task.id = id;
        // Three copies of id + 100, so id 9 gets {109, 109, 109}. They serve as owned memory, like
        // the path in the entity family.
        record.task.children.assign(3, id + 100);
        return record;
    }
    template <class Kind>
    static bool add(Storage* storage, const Kind& record) {
        return task_storage_add(storage, record);
    }
    static Task* find(Storage* storage, u64 id) { return task_storage_find(storage, id); }
    static bool remove(Storage* storage, u64 id) { return remove_task_from_storage(storage, id); }
    static void reset(Storage* storage) { reset_task_storage(storage); }
    static const TypeInfo* kind_of(const Task* record) { return record->task_type; }
};

// The fixture for both families. Each test gets a new storage, and the helpers turn the families'
// static calls into short member calls.
template <class Family>
struct StorageRule : testing::Test {
    using Base = typename Family::Base;
    using Low = typename Family::Low;
    using High = typename Family::High;

    typename Family::Storage storage{};

    // Runs after each test, failed ones included. Besides releasing the records it frees the task
    // ids in the shared index, without which the next test could not add id 1 again.
    ~StorageRule() override { Family::reset(&storage); }

    // Adds a record and returns where it is stored: the last record of its kind with that id in walk order,
    // which is the one just added.
    template <class Kind = Low>
    Kind* add(u64 id) {
        // Expects success, so a test of a refused add has to call the family's add directly. After
        // a refusal the walk below could still return an older record with the same id.
        EXPECT_TRUE(Family::add(&storage, Family::template make<Kind>(id)));
        Kind* stored = nullptr;
        // The storage's add reports just success, so the address has to be searched for. The walk
        // does not stop at a match; the last one wins.
        bucket_array_for_each(&kind_array<Kind>(&storage), [&](Kind& record) {
            if (family_base<Base>(record).id == id) stored = &record;
        });
        return stored;
    }
    Base* find(u64 id) { return Family::find(&storage, id); }
    bool remove(u64 id) { return Family::remove(&storage, id); }

    // find returns base pointers and add returns pointers to the kind; this makes the two
    // comparable.
    template <class Kind>
    static Base* base_of(Kind* record) {
        return &family_base<Base>(*record);
    }
    // Counts buckets of the low kind alone; records of the high kind live in an array of their
    // own.
    std::size_t bucket_count() { return kind_array<Low>(&storage).buckets.size(); }
};

using Families = testing::Types<Entity_Family, Task_Family>;
// Runs each TYPED_TEST once per family. The fixture is a dependent base there, which is why the
// tests reach its members through this->.
TYPED_TEST_SUITE(StorageRule, Families);

TYPED_TEST(StorageRule, EmptyStorageFindsAndRemovesNothing) {
    EXPECT_EQ(this->find(0), nullptr);
    EXPECT_EQ(this->find(7), nullptr);
    EXPECT_FALSE(this->remove(7));
    EXPECT_EQ(this->storage.count, 0);
    // Resetting a storage that never held anything must work as well; the destructor does it
    // again.
    TypeParam::reset(&this->storage);
    EXPECT_EQ(this->storage.count, 0);
}

// Addresses are stable, but a pointer does not notice that its record was removed: it first shows
// the old bytes and later whatever took the slot. Code that keeps a pointer across a removal has
// to look the id up again.
TYPED_TEST(StorageRule, RemovedSlotIsReusedWhileTheOthersStayPut) {
    auto* first = this->add(1);
    auto* second = this->add(2);
    auto* third = this->add(3);
    ASSERT_TRUE(first && second && third);
    EXPECT_EQ(this->storage.count, 3);

    EXPECT_TRUE(this->remove(1));
    EXPECT_EQ(this->find(1), nullptr);
    EXPECT_EQ(this->storage.count, 2);
    EXPECT_EQ(this->base_of(first)->id, 1u) << "a removed record's bytes stay until its slot is reused";

    EXPECT_EQ(this->add(4), first) << "the fourth record takes the freed slot";
    EXPECT_EQ(this->base_of(first)->id, 4u) << "a pointer kept to the removed record shows the new one";
    EXPECT_EQ(this->find(2), this->base_of(second));
    EXPECT_EQ(this->find(3), this->base_of(third));
    EXPECT_EQ(this->storage.count, 3);
}

// A bucket holds 20 records. A further one opens a new bucket instead of moving the old ones,
// which keeps the stored addresses valid.
TYPED_TEST(StorageRule, TwentyFirstRecordOpensASecondBucketAndNoRecordMoves) {
    using Low = typename TestFixture::Low;
    std::vector<Low*> stored;
    for (u64 id = 1; id <= 20; ++id) stored.push_back(this->add(id));
    EXPECT_EQ(this->bucket_count(), 1u);

    Low* twenty_first = this->add(21);
    EXPECT_EQ(this->bucket_count(), 2u);
    for (u64 id = 1; id <= 20; ++id) EXPECT_EQ(this->find(id), this->base_of(stored[id - 1])) << id;

    // Freed in the second bucket, refilled there: its first slot again.
    EXPECT_TRUE(this->remove(21));
    EXPECT_EQ(this->add(22), twenty_first);
    EXPECT_EQ(this->bucket_count(), 2u);
}

// Buckets with room are used in turn. One that was full goes to the end of that line when it loses
// a record, so a freed slot is not always the next to be filled.
TYPED_TEST(StorageRule, FullBucketThatLosesARecordRejoinsBehindTheBucketsWithRoom) {
    using Low = typename TestFixture::Low;
    std::vector<Low*> stored;
    for (u64 id = 1; id <= 21; ++id) stored.push_back(this->add(id));  // bucket 0 full, bucket 1 with room

    EXPECT_TRUE(this->remove(5));
    Low* next = this->add(100);
    EXPECT_NE(next, stored[4]) << "the bucket that had room all along comes first";
    // Id 21 took slot 0 of the second bucket, and slots of a bucket lie side by side, so one past
    // it is slot 1.
    EXPECT_EQ(next, stored[20] + 1) << "the second bucket's next free slot";

    // Fill the second bucket (slots 2 to 19); the first bucket is then the only one with room.
    for (u64 id = 200; id < 218; ++id) this->add(id);
    EXPECT_EQ(this->add(300), stored[4]);
    EXPECT_EQ(this->bucket_count(), 2u);
    // 21 added, one removed, then 1 + 18 + 1 added: 40, which is both buckets full.
    EXPECT_EQ(this->storage.count, 40);
}

// Lookup and removal visit kinds by code, not by time of adding. Adding the high kind first makes
// the two orders differ, so the test can tell them apart.
TYPED_TEST(StorageRule, SharedIdGoesToTheKindOfLowerCodeFirst) {
    using Low = typename TestFixture::Low;
    using High = typename TestFixture::High;
    if constexpr (TypeParam::refuses_repeated_ids) {
        auto* high = this->template add<High>(9);
        ASSERT_NE(high, nullptr);
        // The id is unique across kinds, not just within one, and a refused add leaves both the
        // stored task and the count as they were.
        EXPECT_FALSE(TypeParam::add(&this->storage, TypeParam::template make<Low>(9))) << "another kind, the same id";
        EXPECT_EQ(this->find(9), this->base_of(high));
        EXPECT_EQ(this->storage.count, 1);
        EXPECT_TRUE(this->remove(9));
        EXPECT_FALSE(this->remove(9));
        EXPECT_EQ(this->find(9), nullptr);
        EXPECT_NE(this->template add<Low>(9), nullptr) << "a removed id may be stored again";
        EXPECT_EQ(TypeParam::kind_of(this->find(9)), type_of<Low>());
        return;
    }
    auto* high = this->template add<High>(9);  // added first, found last
    auto* low = this->template add<Low>(9);
    ASSERT_TRUE(high && low);

    EXPECT_EQ(this->find(9), this->base_of(low));
    EXPECT_EQ(TypeParam::kind_of(this->find(9)), type_of<Low>());
    // Removal picks the same record that find would return, so for a shared id it takes the low
    // kind first.
    EXPECT_TRUE(this->remove(9));
    EXPECT_EQ(this->find(9), this->base_of(high)) << "the first removal took the lower kind";
    EXPECT_TRUE(this->remove(9));
    EXPECT_FALSE(this->remove(9));
    EXPECT_EQ(this->storage.count, 0);
}

// Zero is an ordinary id here, not a mark for an empty slot. In the family that allows repeats,
// the earlier slot is found and removed first.
TYPED_TEST(StorageRule, IdZeroAndRepeatsAreStoredCountedAndFoundInWalkOrder) {
    auto* zero = this->add(0);
    if constexpr (TypeParam::refuses_repeated_ids) {
        EXPECT_FALSE(TypeParam::add(&this->storage, TypeParam::template make<typename TestFixture::Low>(0)));
        EXPECT_EQ(this->storage.count, 1);
        EXPECT_EQ(this->find(0), this->base_of(zero));
        EXPECT_TRUE(this->remove(0));
        EXPECT_EQ(this->find(0), nullptr);
        return;
    }
    auto* again = this->add(0);
    EXPECT_EQ(this->storage.count, 2);
    EXPECT_EQ(this->find(0), this->base_of(zero));
    EXPECT_NE(zero, again);
    EXPECT_TRUE(this->remove(0));
    EXPECT_EQ(this->find(0), this->base_of(again));
}

TYPED_TEST(StorageRule, RemovingTwiceLowersTheCountOnceAndNeverBelowZero) {
    this->add(1);
    this->add(2);
    EXPECT_TRUE(this->remove(1));
    EXPECT_FALSE(this->remove(1));
    EXPECT_EQ(this->storage.count, 1);

    // Code that takes records straight out of an array lowers the count itself; a removal after that must
    // not take it below zero.
    this->storage.count = 0;
    EXPECT_TRUE(this->remove(2));
    EXPECT_EQ(this->storage.count, 0);
}

// With 25 records the low kind has two buckets. Reset gives the buckets back instead of just
// marking their slots free, so pointers taken before it must not be used afterwards.
TYPED_TEST(StorageRule, ResetEmptiesEveryKindAndTheNextAddTakesAFreshBucket) {
    using Low = typename TestFixture::Low;
    using High = typename TestFixture::High;
    for (u64 id = 1; id <= 25; ++id) this->add(id);
    this->template add<High>(30);
    TypeParam::reset(&this->storage);
    EXPECT_EQ(this->storage.count, 0);
    EXPECT_EQ(this->bucket_count(), 0u);
    EXPECT_TRUE(kind_array<High>(&this->storage).buckets.empty());
    EXPECT_EQ(this->find(1), nullptr);
    EXPECT_EQ(this->find(30), nullptr);

    Low* fresh = this->add(1);
    ASSERT_NE(fresh, nullptr);
    EXPECT_EQ(this->bucket_count(), 1u);
    EXPECT_EQ(this->storage.count, 1);
}

// The order storage has no add of its own; the storage rule's add fills it so that its reset has buckets of
// both kinds to release.
TEST(OrderStorage, ResetReleasesBothKindsAndZeroesTheCount) {
    OrderStorage storage{};
    // 21 is one more than a bucket holds, so the reset has two buckets of asks to release, plus
    // one for the single bid.
    for (u64 id = 1; id <= 21; ++id) {
        AskOrder ask{};
        ask.id = id;
        kind_storage_add(&storage, ask);
    }
    kind_storage_add(&storage, BidOrder{});
    ASSERT_EQ(storage.count, 22);
    ASSERT_EQ(kind_array<AskOrder>(&storage).buckets.size(), 2u);

    reset_order_storage(&storage);
    EXPECT_EQ(storage.count, 0);
    EXPECT_TRUE(kind_array<AskOrder>(&storage).buckets.empty());
    // The list of buckets with room has to be emptied too; an entry left there would lead a later
    // add to a released bucket.
    EXPECT_TRUE(kind_array<AskOrder>(&storage).free_buckets.empty());
    EXPECT_TRUE(kind_array<BidOrder>(&storage).buckets.empty());
}

TEST(TaskStorage, StateDoesNotHideATask) {
    TaskStorage storage{};
    for (TASK_STATE state : {TASK_STATE::COMPLETED, TASK_STATE::CANCELLED}) {
        SleepTask task{};
        // Uses the state's number as the id, which gives the two tasks different ids, as the
        // storage demands.
        task.task.id = static_cast<task_id>(state);
        task.task.state = state;
        task_storage_add(&storage, task);
        EXPECT_NE(task_storage_find(&storage, task.task.id), nullptr);
    }
    EXPECT_EQ(storage.count, 2);
    // There is no fixture here to do this. The reset also takes both ids out of the index shared
    // with the other tests.
    reset_task_storage(&storage);
}

// Storages share one index by id: each finds and removes only its own tasks, an id another storage holds
// is refused, and a reset takes out only the storage's own ids, after which the id may be stored again.
TEST(TaskStorage, StoragesShareOneIdLineAndEachFindsRemovesAndResetsOnlyItsOwn) {
    TaskStorage first{};
    TaskStorage second{};
    auto gather = [](task_id id) {
        GatherTask task{};
        task.task.id = id;
        return task;
    };
    // Ids 5 and 6 go to the first storage and 7 to the second, so each lookup below can be tried
    // from the wrong side as well.
    ASSERT_TRUE(task_storage_add(&first, gather(5)));
    ASSERT_TRUE(task_storage_add(&first, gather(6)));
    {
        // The capture lives in its own block, so it ends with the refused add whose message it
        // checks.
        Log_Capture capture;
        EXPECT_FALSE(task_storage_add(&second, gather(5)));
        EXPECT_TRUE(capture.contains("task.store refused duplicate id=5"));
    }
    EXPECT_EQ(second.count, 0);
    ASSERT_TRUE(task_storage_add(&second, gather(7)));
    // The index knows id 5, but a lookup through the second storage must still answer null,
    // because the task belongs to the first.
    EXPECT_EQ(task_storage_find(&second, 5), nullptr);
    EXPECT_EQ(task_storage_find(&first, 7), nullptr);
    ASSERT_NE(task_storage_find(&first, 5), nullptr);
    EXPECT_EQ(task_storage_find(&first, 5)->id, 5u);
    EXPECT_FALSE(remove_task_from_storage(&second, 5)) << "another storage's task";
    EXPECT_NE(task_storage_find(&first, 5), nullptr);
    EXPECT_EQ(first.count, 2);

    reset_task_storage(&first);
    EXPECT_EQ(task_storage_find(&first, 5), nullptr);
    EXPECT_EQ(task_storage_find(&first, 6), nullptr);
    ASSERT_NE(task_storage_find(&second, 7), nullptr);
    EXPECT_EQ(task_storage_find(&second, 7)->id, 7u);
    EXPECT_TRUE(task_storage_add(&second, gather(5))) << "the reset freed the id";
    // Shows that the second storage now owns id 5, which it was refused while the first one held
    // it.
    EXPECT_TRUE(remove_task_from_storage(&second, 5));
    EXPECT_TRUE(remove_task_from_storage(&second, 7));
    EXPECT_EQ(second.count, 0);
    // Asks across all storages: after its removal the id is gone from the shared index, not just
    // from the second storage.
    EXPECT_EQ(find_task_in_any_storage(7).task, nullptr);
    reset_task_storage(&second);
}

// Block storage at the storage level; removal goes through the world and is tested with it.
struct BlockStorageScans : testing::Test {
    BlockStorage storage{};
    ~BlockStorageScans() override { reset_block_storage(&storage); }

    // Sets just id and position; the rest keeps its defaults. Neither a repeated id nor an
    // occupied tile is refused, which the tests below rely on.
    template <class Kind>
    void add(block_id id, world_tile pos) {
        Kind block{};
        block.block.id = id;
        block.block.pos = pos;
        EXPECT_TRUE(block_storage_add(&storage, block));
    }
};

// Id 0 and tile (0, 0) are values a stored block may carry, so they must not match when nothing is
// stored.
TEST_F(BlockStorageScans, EmptyStorageScansFindNothing) {
    EXPECT_EQ(block_storage_find(&storage, 0), nullptr);
    EXPECT_EQ(find_block_in_storage_by_pos(&storage, world_tile(0, 0)), nullptr);
    EXPECT_EQ(find_in_storage_by_id<Wall>(&storage, 0), nullptr);
    reset_block_storage(&storage);
    EXPECT_EQ(storage.count, 0);
}

TEST_F(BlockStorageScans, KindsAreScannedInCodeOrderWhateverTheOrderOfTheAdds) {
    add<Wall>(5, world_tile(1, 1));
    add<Bed>(5, world_tile(2, 2));
    add<IronOre>(6, world_tile(3, 3));
    add<Tree>(6, world_tile(4, 4));
    EXPECT_EQ(storage.count, 4);

    // Bed has code 1 and Wall code 6, so the Bed is found first although it was added second.
    // Tree, code 5, precedes IronOre, code 9, in the same way.
    EXPECT_EQ(block_storage_find(&storage, 5)->block_type, type_of<Bed>());
    EXPECT_EQ(block_storage_find(&storage, 6)->block_type, type_of<Tree>()) << "IronOre has the last code";
    EXPECT_EQ(find_in_storage_by_id<Wall>(&storage, 5)->block.pos, world_tile(1, 1));
    EXPECT_EQ(find_in_storage_by_id<IronOre>(&storage, 6)->block.pos, world_tile(3, 3));
    // The typed search looks in one kind's array, so a Wall and a Bed with id 5 do not count for
    // Bush.
    EXPECT_EQ(find_in_storage_by_id<Bush>(&storage, 5), nullptr);
}

TEST_F(BlockStorageScans, PositionScanTakesTheLowerKindThenTheEarlierSlot) {
    add<Workshop>(1, world_tile(7, 7));
    add<Door>(2, world_tile(7, 7));
    add<Door>(3, world_tile(7, 7));
    add<Wheat>(4, world_tile(8, 7));
    // Door has code 3 and Workshop code 8, so the doors come before the workshop added earlier. Of
    // the two doors, id 2 has the earlier slot.
    EXPECT_EQ(find_block_in_storage_by_pos(&storage, world_tile(7, 7))->id, 2u);
    EXPECT_EQ(find_block_in_storage_by_pos(&storage, world_tile(8, 7))->id, 4u);
    // Mirrors the tile of the Wheat at (8, 7); a scan that mixed up the axes would find it here.
    EXPECT_EQ(find_block_in_storage_by_pos(&storage, world_tile(7, 8)), nullptr);
}

// The scans look at id and position and ignore the state, so a caller that wants standing blocks
// has to check the state itself.
TEST_F(BlockStorageScans, DestroyedAndUnfinishedBlocksAreFound) {
    Wall wall{};
    wall.block.id = 3;
    // The state is a set of bits, so a block can be DESTROYED and BUILDING at once.
    wall.block.state = static_cast<BLOCK_STATE>(static_cast<u8>(BLOCK_STATE::DESTROYED) | static_cast<u8>(BLOCK_STATE::BUILDING));
    block_storage_add(&storage, wall);
    EXPECT_NE(block_storage_find(&storage, 3), nullptr);
    EXPECT_NE(find_in_storage_by_id<Wall>(&storage, 3), nullptr);
    // The wall's position was never set and is the default (0, 0).
    EXPECT_NE(find_block_in_storage_by_pos(&storage, world_tile(0, 0)), nullptr);
}

TEST_F(BlockStorageScans, AddedBlocksKeepTheirAddressesAsBucketsGrow) {
    add<Wall>(1, world_tile(0, 0));
    Wall* first = find_in_storage_by_id<Wall>(&storage, 1);
    for (block_id id = 2; id <= 45; ++id) add<Wall>(id, world_tile(static_cast<s64>(id), 0));
    // 45 walls fill two buckets of 20 and put five in a third.
    EXPECT_EQ(kind_array<Wall>(&storage).buckets.size(), 3u);
    EXPECT_EQ(find_in_storage_by_id<Wall>(&storage, 1), first);
    EXPECT_EQ(storage.count, 45);
}

}  // namespace
