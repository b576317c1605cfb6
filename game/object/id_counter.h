#pragma once

// A counter from which new object ids are taken. Item ids are taken by the chunk-group threads in parallel
// with each other and entity ids by the chunk-generation workers beside the main thread, so taking and
// raising are atomic: a take is one fetch-and-add and a raise is an atomic maximum, and since the counter
// only ever grows no value is handed out twice.

#include "game/object/ids.h"

#include <atomic>

struct Id_Counter {
    std::atomic<u64> next{1};

    // The new id is the counter's value before it was raised; `count` ids from it on are the taker's.
    u64 take(u64 count = 1) { return next.fetch_add(count, std::memory_order_relaxed); }

    // Keeps a known id from ever being handed out: an id at or above the counter raises it to id + 1. Ids
    // generated from the world seed (GENERATED_ID_BIT) take no part.
    void raise_past(u64 id) {
        if (id & GENERATED_ID_BIT) return;
        raise_past_any(id);
    }

    // The same for a family that has no generated ids, so no id is passed over. True when this call raised
    // the counter.
    bool raise_past_any(u64 id) {
        u64 current = next.load(std::memory_order_relaxed);
        while (current <= id) {
            if (next.compare_exchange_weak(current, id + 1, std::memory_order_relaxed)) return true;
        }
        return false;
    }

    u64 peek() const { return next.load(std::memory_order_relaxed); }
    void set(u64 value) { next.store(value, std::memory_order_relaxed); }
};
