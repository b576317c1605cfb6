/*
 * Adapts stockpiles to the rules the item store asks of a slot holder. The functions take an id
 * and look the stockpile up anew in the table, so no pointer into it is kept between calls.
 * Installing the rules only fills in the table's stockpile entry.
 */
#include "game/stockpile/stockpile_item_holder.h"

#include "game/chunk/tilemap.h"
#include "game/item/item_holders.h"
#include "game/stockpile/stockpile_grid.h"
#include "game/stockpile/stockpile_table.h"

namespace {

bool store_slot(stockpile_id id, const ItemSlot& slot) {
    Stockpile* stockpile = get_stockpile(id);
    return stockpile && stockpile_store_slot_in_memory(stockpile, slot);
}

void recount(stockpile_id id) { stockpile_recount_current(get_stockpile(id)); }

bool publishable(stockpile_id id) {
    const Stockpile* stockpile = get_stockpile(id);
    return stockpile && get_chunk_group(stockpile->start);
}

bool publish(stockpile_id id) {
    Stockpile* stockpile = get_stockpile(id);
    // Tested before the revision is raised, so a stockpile whose start tile has no chunk group
    // keeps its revision.
    if (!stockpile || !get_chunk_group(stockpile->start)) return false;
    bump_stockpile_revision(stockpile);
    return stockpile_publish_update(stockpile);
}

ItemSlotStorage* slots(stockpile_id id) {
    Stockpile* stockpile = get_stockpile(id);
    return stockpile ? &stockpile->item_slots : nullptr;
}

}  // namespace

void install_stockpile_item_holder(Item_Holder_Table* table) {
    table->stockpile = {.store_slot = store_slot, .recount = recount, .publishable = publishable, .publish = publish,
                        .slots = slots};
}
