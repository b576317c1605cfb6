// The holders the item store reaches through its holder table: a carrier that is no longer alive puts its
// stack down at the given tile, and a store whose holder rules were never installed stops at the first stack
// that needs them instead of treating the holder as missing.

#include "definitions/logger.h"
#include "game/entity/entity_lookups.h"
#include "game/item/item_holders.h"
#include "game/item/item_transfer.h"
#include "tests/game/item_test_world.h"

namespace {

struct ItemHolders : Item_Test_World {};

TEST_F(ItemHolders, ADeadCarrierPutsItsStackDownAtTheGivenTile) {
    const item_id carried = put(carrier(), CARRIER_TILE, 2);
    Entity* body = get_entity_raw(CARRIER);
    ASSERT_NE(body, nullptr);
    body->lifecycle_state = ENTITY_STATE::DESTROYED;
    // Its slots are still there to be emptied; where it stood is not asked any more.
    ASSERT_TRUE(drop_entity_item_to_world(carried, GROUND_B));
    EXPECT_EQ(owner_of(carried), ground_b());
    EXPECT_EQ(get_item_slot(carried)->pos, GROUND_B);
    EXPECT_EQ(get_item(carried)->count, 2);
    EXPECT_TRUE(validate_item_pool(1));
    EXPECT_TRUE(validate_item_pool(2));
}

TEST_F(ItemHolders, AStoreWithoutTheHoldersRulesStopsAtTheFirstStackThatNeedsThem) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    const struct {
        const char* text;
        void (*act)();
    } cases[] = {
        // A stockpile's grid of slots: only the stockpile code finds it.
        {"item holder rule stockpile slots is not installed",
         [] {
             item_holder_table = {};
             put(stockpile(), STOCKPILE_IN_A);
         }},
        // Into the grid: the slot's place is the stockpile's to write.
        {"item holder rule stockpile store_slot is not installed",
         [] {
             const auto slots = item_holder_table.stockpile.slots;
             item_holder_table = {};
             item_holder_table.stockpile.slots = slots;
             put(stockpile(), STOCKPILE_IN_A);
         }},
        // Out of it: the stockpile must be republished, which only it can tell.
        {"item holder rule stockpile publishable is not installed",
         [] {
             const item_id id = put(stockpile(), STOCKPILE_IN_A);
             const auto slots = item_holder_table.stockpile.slots;
             item_holder_table.stockpile = {};
             item_holder_table.stockpile.slots = slots;
             transfer_item_between_owners(id, ground_a(), GROUND_A);
         }},
        // A carrier putting a stack down: only the creature code knows where it stands.
        {"item holder rule entity tile is not installed",
         [] {
             const item_id id = put(carrier(), CARRIER_TILE);
             item_holder_table.entity = {};
             drop_entity_item_to_world(id, GROUND_A);
         }},
    };
    for (const auto& c : cases) {
        EXPECT_DEATH(
            {
                install_project_logger();
                c.act();
            },
            c.text);
    }
}

}  // namespace
