#pragma once

// A counter from which new object ids are taken. Item ids are taken by the chunk-group threads in parallel
// with each other and entity ids by the chunk-generation workers beside the main thread, so taking and
// raising are atomic: a take is one fetch-and-add and a raise is an atomic maximum, and since the counter
// only ever grows no value is handed out twice.

#include "game/object/ids.h"

#include <atomic>

struct Id_Counter {
    std::atomic<u64> next{1};

    // The new id is the counter's value before it was raised by one.
    u64 take() { return next.fetch_add(1, std::memory_order_relaxed); }

    // Keeps a known id from ever being handed out: an id at or above the counter raises it to id + 1. Ids
    // generated from the world seed (GENERATED_ID_BIT) take no part.
    void raise_past(u64 id) {
        if (id & GENERATED_ID_BIT) return;
        raise_past_any(id);
    }

    // The same for a family that has no generated ids, so no id is passed over.
    void raise_past_any(u64 id) {
        u64 current = next.load(std::memory_order_relaxed);
        while (current <= id && !next.compare_exchange_weak(current, id + 1, std::memory_order_relaxed)) {
        }
    }

    u64 peek() const { return next.load(std::memory_order_relaxed); }
    void set(u64 value) { next.store(value, std::memory_order_relaxed); }
};
