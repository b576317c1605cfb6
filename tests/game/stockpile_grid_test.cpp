// A stockpile's grid: its size, the row-major index of a tile, and slots stored into it.

#include "game/stockpile/stockpile_grid.h"

#include <gtest/gtest.h>

namespace {

// Makes no slots, only the bounds; `end` is exclusive, so {0, 0} to {3, 2} spans 3 × 2 tiles. The
// id 4 is what the slots' owner key is checked against.
Stockpile rectangle(world_tile start, world_tile end) {
    Stockpile stockpile;
    stockpile.id = 4;
    stockpile.start = start;
    stockpile.end = end;
    return stockpile;
}

TEST(StockpileGrid, SizeAndTileIndices) {
    Stockpile stockpile = rectangle({0, 0}, {3, 2});
    EXPECT_EQ(stockpile_width(&stockpile), 3);
    EXPECT_EQ(stockpile_height(&stockpile), 2);
    init_stockpile_slots(&stockpile);
    // Asserted, not expected, because slot 4 is read right after.
    ASSERT_EQ(stockpile.item_slots.slots.size(), 6u);
    // Row-major place 4 in rows of 3 is tile (1, 1): 1 * 3 + 1.
    const ItemSlot& fifth = stockpile.item_slots.slots[4];
    EXPECT_EQ(fifth.pos, world_tile(1, 1));
    EXPECT_EQ(fifth.index, 4);
    EXPECT_EQ(fifth.state, ITEM_SLOT_STATE::NONE);
    EXPECT_EQ(fifth.pool_index, -1);
    EXPECT_EQ(fifth.owner.kind, OWNER_KIND::STOCKPILE);
    EXPECT_EQ(fifth.owner.key, 4u);
    const struct {
        world_tile tile;
        s64 index;
    } cases[] = {{{0, 0}, 0}, {{2, 0}, 2}, {{1, 1}, 4}, {{3, 0}, -1}, {{0, 2}, -1}, {{-1, 0}, -1}};
    for (const auto& c : cases) EXPECT_EQ(stockpile_slot_index(&stockpile, c.tile), c.index) << sprint("%", c.tile);
    EXPECT_EQ(stockpile_slot_index(nullptr, {0, 0}), -1);
    EXPECT_EQ(stockpile_width(nullptr), 0);

    // Both differences are negative (2 - 5 and 3 - 5); the width must come out as 0, and no slots
    // are made.
    Stockpile backwards = rectangle({5, 5}, {2, 3});
    EXPECT_EQ(stockpile_width(&backwards), 0);
    init_stockpile_slots(&backwards);
    EXPECT_TRUE(backwards.item_slots.slots.empty());
}

TEST(StockpileGrid, StoringASlotWritesItsTilesPlaceAndRecounts) {
    Stockpile stockpile = rectangle({10, 10}, {12, 12});
    ItemSlot slot;
    // An owner other than the stockpile, to show that storing replaces it.
    slot.owner = {OWNER_KIND::CHUNK_GROUP, 1};
    slot.pos = {11, 10};
    slot.index = 0;
    slot.state = ITEM_SLOT_STATE::RESERVED;
    ASSERT_TRUE(stockpile_store_slot_in_memory(&stockpile, slot)) << "the grid is built on first use";
    ASSERT_EQ(stockpile.item_slots.slots.size(), 4u);
    // The place comes from the tile, not from `slot.index`: (11, 10) is one column in on row 0.
    const ItemSlot& stored = stockpile.item_slots.slots[1];
    EXPECT_EQ(stored.owner.kind, OWNER_KIND::STOCKPILE);
    EXPECT_EQ(stored.index, 0) << "the given index is kept";
    EXPECT_EQ(stored.state, ITEM_SLOT_STATE::RESERVED);
    // A reserved slot counts towards `current`, though it holds no stack yet.
    EXPECT_EQ(stockpile.current, 1);
    // x = 12 equals the exclusive end, so the tile is outside.
    slot.pos = {12, 10};
    EXPECT_FALSE(stockpile_store_slot_in_memory(&stockpile, slot));
    EXPECT_FALSE(stockpile_store_slot_in_memory(nullptr, slot));
}

}  // namespace
