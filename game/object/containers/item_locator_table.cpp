/*
 * Maps stack ids to locators through a striped hash table. Single-id calls hash the id to one
 * stripe and hold only its lock, while the size and clear walks lock the stripes one after
 * another, never two together.
 */
#include "game/object/containers/item_locator_table.h"

namespace {

// Ids are handed out one after the other by every group, so the stripe comes from a mix of all the id's bits.
Item_Locator_Stripe& stripe_of(Item_Locator_Table* table, item_id id) {
    // The unsigned product wraps and its top four bits pick the stripe: id 1 gives stripe 9, id 2
    // gives stripe 3.
    const u64 mixed = static_cast<u64>(id) * 0x9E3779B97F4A7C15ull;
    return table->stripes[static_cast<std::size_t>(mixed >> 60) % ITEM_LOCATOR_STRIPES];
}

}  // namespace

static_assert(ITEM_LOCATOR_STRIPES == 16, "the stripe is taken from the top four bits of the mixed id");

bool item_locator_table_get(Item_Locator_Table* table, item_id id, ItemLocator* out) {
    Item_Locator_Stripe& stripe = stripe_of(table, id);
    std::lock_guard lock(stripe.mutex);
    auto found = stripe.locators.find(id);
    // On a miss the caller's locator is left unwritten.
    if (found == stripe.locators.end()) return false;
    *out = found->second;
    return true;
}

void item_locator_table_set(Item_Locator_Table* table, item_id id, ItemLocator locator) {
    Item_Locator_Stripe& stripe = stripe_of(table, id);
    std::lock_guard lock(stripe.mutex);
    stripe.locators[id] = locator;
}

void item_locator_table_remove(Item_Locator_Table* table, item_id id) {
    Item_Locator_Stripe& stripe = stripe_of(table, id);
    std::lock_guard lock(stripe.mutex);
    stripe.locators.erase(id);
}

std::size_t item_locator_table_size(Item_Locator_Table* table) {
    // Stripes are counted at different moments, so the sum is exact only while no other thread
    // changes the table.
    std::size_t size = 0;
    for (Item_Locator_Stripe& stripe : table->stripes) {
        std::lock_guard lock(stripe.mutex);
        size += stripe.locators.size();
    }
    return size;
}

void item_locator_table_clear(Item_Locator_Table* table) {
    for (Item_Locator_Stripe& stripe : table->stripes) {
        std::lock_guard lock(stripe.mutex);
        // Swapping with an empty map also frees the bucket array, which clear() may keep.
        std::unordered_map<item_id, ItemLocator>().swap(stripe.locators);
    }
}
