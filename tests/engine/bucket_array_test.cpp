#include "engine/containers/bucket_array.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

struct Record {
    u64 id = 0;
    // Owned memory, so that a sanitized run shows a record object that is never ended.
    std::string name;
};

Record make_record(u64 id) { return Record{id, "record number " + std::to_string(id) + " with a long name"}; }

// The ids in walk order.
std::vector<u64> walk_ids(const Bucket_Array<Record>& array) {
    std::vector<u64> ids;
    bucket_array_for_each(&array, [&](const Record& record) { ids.push_back(record.id); });
    return ids;
}

Bucket_Slot<Record> find_id(const Bucket_Array<Record>& array, u64 id) {
    return bucket_array_find(&array, [&](const Record& record) { return record.id == id; });
}

TEST(BucketArray, EmptyArrayFindsNothing) {
    Bucket_Array<Record> array;
    EXPECT_EQ(nullptr, find_id(array, 0).record);
    EXPECT_TRUE(walk_ids(array).empty());
    EXPECT_FALSE(bucket_array_remove(&array, 0, 0));
}

TEST(BucketArray, AddAfterRemovalReusesTheFreedSlot) {
    Bucket_Array<Record> array;
    Record* first = bucket_array_add(&array, make_record(1));
    Record* second = bucket_array_add(&array, make_record(2));
    Record* third = bucket_array_add(&array, make_record(3));

    const Bucket_Slot<Record> found = find_id(array, 2);
    EXPECT_EQ(second, found.record);
    EXPECT_EQ(0u, found.bucket);
    EXPECT_EQ(1u, found.slot);
    ASSERT_TRUE(bucket_array_remove(&array, found.bucket, found.slot));
    EXPECT_FALSE(bucket_array_remove(&array, found.bucket, found.slot));

    // The removed record's bytes stay until the slot is reused, and nothing else moved.
    EXPECT_EQ(2u, second->id);
    EXPECT_EQ(nullptr, find_id(array, 2).record);
    EXPECT_EQ((std::vector<u64>{1, 3}), walk_ids(array));

    Record* fourth = bucket_array_add(&array, make_record(4));
    EXPECT_EQ(second, fourth);
    EXPECT_EQ(4u, second->id);
    EXPECT_EQ(1u, first->id);
    EXPECT_EQ(3u, third->id);
    EXPECT_EQ((std::vector<u64>{1, 4, 3}), walk_ids(array));
    EXPECT_EQ(1u, array.buckets.size());
}

TEST(BucketArray, TwentyFirstRecordOpensASecondBucketAndNothingMoves) {
    Bucket_Array<Record> array;
    std::vector<Record*> stored;
    for (u64 id = 1; id <= 21; id += 1) stored.push_back(bucket_array_add(&array, make_record(id)));

    ASSERT_EQ(2u, array.buckets.size());
    EXPECT_EQ((std::vector<Bucket<Record>*>{array.buckets[1]}), array.free_buckets);
    const Bucket_Slot<Record> last = find_id(array, 21);
    EXPECT_EQ(1u, last.bucket);
    EXPECT_EQ(0u, last.slot);
    for (u64 id = 1; id <= 21; id += 1) {
        EXPECT_EQ(stored[id - 1], find_id(array, id).record) << "id " << id;
        EXPECT_EQ(id, stored[id - 1]->id);
    }
}

TEST(BucketArray, FullBucketThatLosesARecordRejoinsTheFreeListAtItsEnd) {
    Bucket_Array<Record> array;
    for (u64 id = 0; id < 3 * BUCKET_SLOT_COUNT; id += 1) bucket_array_add(&array, make_record(id));
    ASSERT_EQ(3u, array.buckets.size());
    EXPECT_TRUE(array.free_buckets.empty());
    Bucket<Record>* b0 = array.buckets[0];
    Bucket<Record>* b1 = array.buckets[1];
    Bucket<Record>* b2 = array.buckets[2];

    ASSERT_TRUE(bucket_array_remove(&array, 1, 7));
    ASSERT_TRUE(bucket_array_remove(&array, 2, 3));
    ASSERT_TRUE(bucket_array_remove(&array, 0, 19));
    ASSERT_TRUE(bucket_array_remove(&array, 1, 2));  // already on the list: no second entry
    EXPECT_EQ((std::vector<Bucket<Record>*>{b1, b2, b0}), array.free_buckets);

    // Adds fill the first bucket on the list from its lowest free slot.
    bucket_array_add(&array, make_record(100));
    EXPECT_EQ(2u, find_id(array, 100).slot);
    bucket_array_add(&array, make_record(101));
    EXPECT_EQ(1u, find_id(array, 101).bucket);
    EXPECT_EQ(7u, find_id(array, 101).slot);
    // b1 filled and left the list; the last entry took its place rather than the list shifting.
    EXPECT_EQ((std::vector<Bucket<Record>*>{b0, b2}), array.free_buckets);
    bucket_array_add(&array, make_record(102));
    EXPECT_EQ(0u, find_id(array, 102).bucket);
    EXPECT_EQ((std::vector<Bucket<Record>*>{b2}), array.free_buckets);
}

TEST(BucketArray, WalkFollowsBucketCreationAndSlotOrder) {
    Bucket_Array<Record> array;
    for (u64 id = 0; id < 40; id += 1) bucket_array_add(&array, make_record(id));
    ASSERT_TRUE(bucket_array_remove(&array, 1, 3));
    ASSERT_TRUE(bucket_array_remove(&array, 0, 5));
    // 900 fills the second bucket, which is first on the list; 901 then goes to the first bucket and is
    // walked before 900 although it was added after it.
    bucket_array_add(&array, make_record(900));
    bucket_array_add(&array, make_record(901));

    std::vector<u64> expected;
    for (u64 id = 0; id < 40; id += 1) expected.push_back(id == 5 ? 901 : id == 23 ? 900 : id);
    EXPECT_EQ(expected, walk_ids(array));
}

// The walk stops at the slots never used; a record a visit adds beyond the slots used so far is still met,
// and a removed record at the end of the used slots is not.
TEST(BucketArray, WalkMeetsRecordsAddedOnTheWayAndSkipsRemovedOnes) {
    Bucket_Array<Record> array;
    for (u64 id : {1, 2, 3}) bucket_array_add(&array, make_record(id));
    ASSERT_TRUE(bucket_array_remove(&array, 0, 2));
    EXPECT_EQ((std::vector<u64>{1, 2}), walk_ids(array));

    std::vector<u64> met;
    bucket_array_for_each(&array, [&](const Record& record) {
        met.push_back(record.id);
        // The first visit fills the freed slot, the second opens a slot never used before.
        if (record.id == 1) bucket_array_add(&array, make_record(50));
        if (record.id == 2) bucket_array_add(&array, make_record(60));
    });
    EXPECT_EQ((std::vector<u64>{1, 2, 50, 60}), met);
    EXPECT_EQ((std::vector<u64>{1, 2, 50, 60}), walk_ids(array));
}

TEST(BucketArray, FindReturnsTheFirstMatchInWalkOrder) {
    Bucket_Array<Record> array;
    for (u64 id : {7, 0, 7, 0}) bucket_array_add(&array, make_record(id));
    EXPECT_EQ(0u, find_id(array, 7).slot);
    EXPECT_EQ(1u, find_id(array, 0).slot);
    ASSERT_TRUE(bucket_array_remove(&array, 0, 0));
    EXPECT_EQ(2u, find_id(array, 7).slot);
}

TEST(BucketArray, ResetReleasesEveryBucketAndTheArrayIsUsableAgain) {
    Bucket_Array<Record> array;
    for (u64 id = 0; id < 45; id += 1) bucket_array_add(&array, make_record(id));
    ASSERT_TRUE(bucket_array_remove(&array, 1, 4));
    bucket_array_reset(&array);
    EXPECT_TRUE(array.buckets.empty());
    EXPECT_TRUE(array.free_buckets.empty());
    EXPECT_TRUE(walk_ids(array).empty());

    bucket_array_add(&array, make_record(5));
    EXPECT_EQ((std::vector<u64>{5}), walk_ids(array));
}

TEST(BucketArray, RemovalOutsideTheArrayIsRefused) {
    Bucket_Array<Record> array;
    bucket_array_add(&array, make_record(1));
    EXPECT_FALSE(bucket_array_remove(&array, 1, 0));
    EXPECT_FALSE(bucket_array_remove(&array, 0, BUCKET_SLOT_COUNT));
    EXPECT_FALSE(bucket_array_remove(&array, 0, 1));
    EXPECT_EQ((std::vector<u64>{1}), walk_ids(array));
}

}  // namespace

namespace {

// Records that cannot be copied are built in their slot; small buckets fill and reopen like large ones.
struct Pinned {
    explicit Pinned(u64 id_) : id(id_) {}
    Pinned(const Pinned&) = delete;
    u64 id;
};

TEST(BucketArray, EmplaceBuildsInPlaceAndReportsThePlaceInBucketsOfAnySize) {
    Bucket_Array<Pinned, 4> array;
    std::vector<Bucket_Slot<Pinned>> places;
    for (u64 id = 1; id <= 9; id += 1) places.push_back(bucket_array_emplace(&array, id));
    ASSERT_EQ(3u, array.buckets.size());
    for (u64 i = 0; i < places.size(); i += 1) {
        EXPECT_EQ(i / 4, places[i].bucket) << i;
        EXPECT_EQ(i % 4, places[i].slot) << i;
        EXPECT_EQ(places[i].record, bucket_array_at(&array, places[i].bucket, places[i].slot)) << i;
        EXPECT_EQ(i + 1, places[i].record->id) << i;
    }
    EXPECT_EQ(nullptr, bucket_array_at(&array, 2, 1)) << "never used";
    EXPECT_EQ(nullptr, bucket_array_at(&array, 0, 4)) << "past the bucket";
    EXPECT_EQ(nullptr, bucket_array_at(&array, 3, 0)) << "past the array";

    // A slot freed in the full first bucket is taken once the bucket that had room is full.
    ASSERT_TRUE(bucket_array_remove(&array, 0, 2));
    EXPECT_EQ(nullptr, bucket_array_at(&array, 0, 2));
    for (u32 slot = 1; slot < 4; slot += 1) {
        const Bucket_Slot<Pinned> next = bucket_array_emplace(&array, u64(10 + slot));
        EXPECT_EQ(2u, next.bucket);
        EXPECT_EQ(slot, next.slot);
    }
    const Bucket_Slot<Pinned> again = bucket_array_emplace(&array, u64(20));
    EXPECT_EQ(0u, again.bucket);
    EXPECT_EQ(2u, again.slot);
    EXPECT_EQ(places[2].record, again.record);
    EXPECT_EQ(20u, again.record->id);
    EXPECT_EQ(3u, array.buckets.size());
}

}  // namespace
