#pragma once

// The process-wide table from a stack's id to its locator (the pool that holds it and its index there). Every
// item operation of every group reads or writes it several times, so one lock over the whole table made the
// groups queue on it; it is split into stripes by id, each with its own lock and its own part of the table,
// on cache lines of its own, and two groups meet on a lock only when their stacks' ids fall in one stripe.
//
// Threads (the rule beside `ChunkGroup`): each access takes its stripe's lock inside, after any pool lock,
// and takes nothing under it. An entry of a stack changes only under the lock of the pool that holds the
// stack, so a locator read under that pool's lock stays true for the hold.

#include "game/object/containers/item_pool.h"
#include "game/object/ids.h"

#include <array>
#include <cstddef>
#include <mutex>
#include <unordered_map>

inline constexpr std::size_t ITEM_LOCATOR_STRIPES = 16;

struct alignas(64) Item_Locator_Stripe {
    std::mutex mutex;
    std::unordered_map<item_id, ItemLocator> locators;
};

struct Item_Locator_Table {
    std::array<Item_Locator_Stripe, ITEM_LOCATOR_STRIPES> stripes;
};

// The locator of the id; false when it has none.
bool item_locator_table_get(Item_Locator_Table* table, item_id id, ItemLocator* out);
void item_locator_table_set(Item_Locator_Table* table, item_id id, ItemLocator locator);
// Nothing for an id without a locator.
void item_locator_table_remove(Item_Locator_Table* table, item_id id);
// How many ids have a locator.
std::size_t item_locator_table_size(Item_Locator_Table* table);
// Drops every locator and releases the storage.
void item_locator_table_clear(Item_Locator_Table* table);
