#include "game/item/item_ids.h"

#include "definitions/logger.h"

#include <atomic>

namespace {

std::atomic<Id_Counter*> item_id_counter{nullptr};

Id_Counter* bound_counter() {
    Id_Counter* counter = item_id_counter.load(std::memory_order_acquire);
    if (!counter) fatal_assertion("item id counter used before the server bound it");
    return counter;
}

}  // namespace

void bind_item_id_counter(Id_Counter* counter) { item_id_counter.store(counter, std::memory_order_release); }

item_id allocate_item_id() { return bound_counter()->take(); }

void remember_item_id(item_id id) { bound_counter()->raise_past(id); }
