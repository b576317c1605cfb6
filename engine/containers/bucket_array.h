#pragma once

#include "definitions/types.h"

#include <memory>
#include <new>
#include <utility>
#include <vector>

// Records of one type kept by value in fixed-size buckets. A record never moves: it keeps its address
// from its add until its removal or the reset of the whole array, so pointers to stored records stay
// valid while other records come and go. A removal only marks the slot free; the record's bytes stay
// until an add reuses the slot, and memory that the record owns is its remover's to release. The slots per
// bucket are a parameter: large records (chunks) use small buckets so that a few loaded records do not
// hold a large allocation.
constexpr u32 BUCKET_SLOT_COUNT = 20;

template <class T, u32 SlotCount = BUCKET_SLOT_COUNT>
struct Bucket {
    alignas(T) std::byte slots[SlotCount][sizeof(T)];
    bool occupied[SlotCount] = {};
    u32 occupied_count = 0;
    // Slots below this mark hold a record object (stored or removed); the ones above were never used.
    // The lowest free slot is always taken, so the slots ever used are exactly those below the mark.
    u32 used_slots = 0;
    u32 index = 0;  // its position in the array's creation order

    T* record(u32 slot) { return std::launder(reinterpret_cast<T*>(slots[slot])); }
    const T* record(u32 slot) const { return std::launder(reinterpret_cast<const T*>(slots[slot])); }
};

template <class T, u32 SlotCount = BUCKET_SLOT_COUNT>
struct Bucket_Array {
    // Every bucket in creation order; a walk follows this order.
    std::vector<Bucket<T, SlotCount>*> buckets;
    // The buckets that have a free slot; adds fill the first one.
    std::vector<Bucket<T, SlotCount>*> free_buckets;

    Bucket_Array() = default;
    Bucket_Array(const Bucket_Array&) = delete;
    Bucket_Array& operator=(const Bucket_Array&) = delete;
    ~Bucket_Array() { bucket_array_reset(this); }
};

// Where a record is stored: its bucket's position in creation order and its slot in that bucket.
template <class T>
struct Bucket_Slot {
    T* record = nullptr;
    u32 bucket = 0;
    u32 slot = 0;
};

// Constructs a record from `args` in the lowest free slot of the first bucket with room, or of a new bucket
// when none has room, and returns it with its place. Records that cannot be copied (they hold a mutex or
// storages of their own) are built here in place.
template <class T, u32 SlotCount, class... Args>
Bucket_Slot<T> bucket_array_emplace(Bucket_Array<T, SlotCount>* array, Args&&... args) {
    if (array->free_buckets.empty()) {
        auto* fresh = new Bucket<T, SlotCount>();
        fresh->index = static_cast<u32>(array->buckets.size());
        array->buckets.push_back(fresh);
        array->free_buckets.push_back(fresh);
    }
    Bucket<T, SlotCount>* bucket = array->free_buckets.front();
    u32 slot = 0;
    while (bucket->occupied[slot]) slot += 1;

    // A reused slot still holds the removed record's object; it ends here, where the new one begins.
    if (slot < bucket->used_slots) {
        std::destroy_at(bucket->record(slot));
    } else {
        bucket->used_slots += 1;
    }
    T* stored = std::construct_at(bucket->record(slot), std::forward<Args>(args)...);
    bucket->occupied[slot] = true;
    bucket->occupied_count += 1;

    if (bucket->occupied_count == SlotCount) {
        // The bucket that filled is the first on the list; the last entry takes its place.
        array->free_buckets.front() = array->free_buckets.back();
        array->free_buckets.pop_back();
    }
    return {stored, bucket->index, slot};
}

// Copies `record` into the array (see `bucket_array_emplace`) and returns the stored copy.
template <class T, u32 SlotCount>
T* bucket_array_add(Bucket_Array<T, SlotCount>* array, const T& record) {
    return bucket_array_emplace(array, record).record;
}

// The stored record at a place, or null when the place holds none.
template <class T, u32 SlotCount>
T* bucket_array_at(const Bucket_Array<T, SlotCount>* array, u32 bucket_index, u32 slot) {
    if (bucket_index >= array->buckets.size() || slot >= SlotCount) return nullptr;
    Bucket<T, SlotCount>* bucket = array->buckets[bucket_index];
    return bucket->occupied[slot] ? bucket->record(slot) : nullptr;
}

// Frees the slot; nothing moves and the record's bytes stay. False when the slot holds no record.
template <class T, u32 SlotCount>
bool bucket_array_remove(Bucket_Array<T, SlotCount>* array, u32 bucket_index, u32 slot) {
    if (bucket_index >= array->buckets.size() || slot >= SlotCount) return false;
    Bucket<T, SlotCount>* bucket = array->buckets[bucket_index];
    if (!bucket->occupied[slot]) return false;
    if (bucket->occupied_count == SlotCount) array->free_buckets.push_back(bucket);
    bucket->occupied[slot] = false;
    bucket->occupied_count -= 1;
    return true;
}

// Whether no slot holds a record: a look at each bucket's count, not at its slots.
template <class T, u32 SlotCount>
bool bucket_array_empty(const Bucket_Array<T, SlotCount>* array) {
    for (const Bucket<T, SlotCount>* bucket : array->buckets)
        if (bucket->occupied_count > 0) return false;
    return true;
}

// Releases every bucket. Afterwards no pointer into the array is valid.
template <class T, u32 SlotCount>
void bucket_array_reset(Bucket_Array<T, SlotCount>* array) {
    for (Bucket<T, SlotCount>* bucket : array->buckets) {
        for (u32 slot = 0; slot < bucket->used_slots; slot += 1) std::destroy_at(bucket->record(slot));
        delete bucket;
    }
    array->buckets.clear();
    array->free_buckets.clear();
}

// Visits the stored records: buckets in creation order, in each the occupied slots in index order.
// Returns the first record for which `match` holds, with its place, or a null record. Like the walk below,
// it stops at each bucket's `used_slots`, past which no slot is occupied.
template <class T, u32 SlotCount, class Match>
Bucket_Slot<T> bucket_array_find(const Bucket_Array<T, SlotCount>* array, Match&& match) {
    for (u32 b = 0; b < array->buckets.size(); b += 1) {
        Bucket<T, SlotCount>* bucket = array->buckets[b];
        for (u32 slot = 0; slot < bucket->used_slots; slot += 1) {
            if (bucket->occupied[slot] && match(*bucket->record(slot))) return {bucket->record(slot), b, slot};
        }
    }
    return {};
}

// Calls `visit` on every stored record in walk order. No slot at or above a bucket's `used_slots` is
// occupied, so the walk stops there: a bucket holding one record costs one test, not one per slot. The mark
// is read again after every visit, so a record that `visit` adds further on in the bucket is met as before.
template <class T, u32 SlotCount, class Visit>
void bucket_array_for_each(const Bucket_Array<T, SlotCount>* array, Visit&& visit) {
    for (Bucket<T, SlotCount>* bucket : array->buckets) {
        for (u32 slot = 0; slot < bucket->used_slots; slot += 1) {
            if (bucket->occupied[slot]) visit(*bucket->record(slot));
        }
    }
}
