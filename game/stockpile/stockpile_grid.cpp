#include "game/stockpile/stockpile_grid.h"

#include "game/chunk/chunk_claims.h"
#include "game/chunk/world_shared_hold.h"
#include "game/chunk/committed_change_recorders.h"
#include "game/stockpile/stockpile_table.h"

#include <algorithm>

s64 stockpile_width(const Stockpile* stockpile) {
    return stockpile ? std::max<s64>(0, stockpile->end.x - stockpile->start.x) : 0;
}

s64 stockpile_height(const Stockpile* stockpile) {
    return stockpile ? std::max<s64>(0, stockpile->end.y - stockpile->start.y) : 0;
}

bool stockpile_grid_within_command_bound(const Stockpile* stockpile) {
    if (!stockpile) return true;
    // The differences in 128 bits: stored corners may lie anywhere in the signed range.
    const auto extent = [](s64 from, s64 to) {
        const __int128 difference = static_cast<__int128>(to) - static_cast<__int128>(from);
        return difference > 0 ? difference : __int128{0};
    };
    const __int128 width = extent(stockpile->start.x, stockpile->end.x);
    const __int128 height = extent(stockpile->start.y, stockpile->end.y);
    if (width > AREA_COMMAND_MAX_TILES || height > AREA_COMMAND_MAX_TILES) return false;
    return width * height <= AREA_COMMAND_MAX_TILES;
}

s64 stockpile_slot_index(const Stockpile* stockpile, world_tile tile) {
    if (!stockpile) return -1;
    const s64 width = stockpile_width(stockpile);
    const s64 dx = tile.x - stockpile->start.x;
    const s64 dy = tile.y - stockpile->start.y;
    if (dx < 0 || dx >= width || dy < 0 || dy >= stockpile_height(stockpile)) return -1;
    return dy * width + dx;
}

void init_stockpile_slots(Stockpile* stockpile) {
    if (!stockpile) return;
    // Never a grid of a size no command makes: the product alone could ask for more than memory holds.
    if (!stockpile_grid_within_command_bound(stockpile)) {
        std::vector<ItemSlot>().swap(stockpile->item_slots.slots);
        stockpile_room_changed(stockpile, -1);
        return;
    }
    const s64 width = stockpile_width(stockpile);
    const s64 count = width * stockpile_height(stockpile);
    std::vector<ItemSlot>& slots = stockpile->item_slots.slots;
    slots.resize(static_cast<std::size_t>(count));
    for (s64 i = 0; i < count; ++i) {
        ItemSlot fresh;
        fresh.owner = {OWNER_KIND::STOCKPILE, stockpile->id};
        fresh.pos = world_tile(stockpile->start.x + i % width, stockpile->start.y + i / width);
        fresh.index = i;
        fresh.stack_id = 0;
        fresh.state = ITEM_SLOT_STATE::NONE;
        fresh.pool_id = 0;
        fresh.pool_index = -1;
        slots[static_cast<std::size_t>(i)] = fresh;
    }
    stockpile_room_changed(stockpile, count > 0 ? 0 : -1);
}

bool stockpile_store_slot_in_memory(Stockpile* stockpile, const ItemSlot& slot) {
    if (!stockpile) return false;
    // A group thread that moves a stack into or out of the stockpile writes its grid.
    World_Shared_Hold hold;
    if (stockpile->item_slots.slots.empty()) init_stockpile_slots(stockpile);
    const s64 index = stockpile_slot_index(stockpile, slot.pos);
    if (index < 0 || index >= static_cast<s64>(stockpile->item_slots.slots.size())) return false;
    ItemSlot stored = slot;
    stored.owner = {OWNER_KIND::STOCKPILE, stockpile->id};
    stockpile->item_slots.slots[static_cast<std::size_t>(index)] = stored;
    stockpile_recount_current(stockpile);
    return true;
}

void stockpile_recount_current(Stockpile* stockpile) {
    if (!stockpile) return;
    World_Shared_Hold hold;
    // One walk gives both the count and the first free slot, which the room index keeps so that the haul
    // searches read neither the grid nor the world's other stockpiles.
    const std::vector<ItemSlot>& slots = stockpile->item_slots.slots;
    s64 taken = 0;
    s64 first_free = -1;
    for (std::size_t i = 0; i < slots.size(); ++i) {
        if (slots[i].state != ITEM_SLOT_STATE::NONE) {
            taken += 1;
        } else if (first_free < 0) {
            first_free = static_cast<s64>(i);
        }
    }
    stockpile->current = taken;
    stockpile_room_changed(stockpile, first_free);
}

bool stockpile_publish_update(Stockpile* stockpile) {
    if (!stockpile) return false;
    return record_stockpile_committed_change(stockpile, CommittedWorldOperation::UPDATE);
}
