// A day's output from its production events, a player's wealth and the world's from the holdings, at a
// price list; and the stores of the final day records and closing wealth.

#include "game/economy/economy_wealth.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "game/economy/economy_holdings.h"
#include "game/object/records/item.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <vector>

namespace {

constexpr s64 S64_MAX = std::numeric_limits<s64>::max();

// Starts a ledger at epoch 0.0 with day 1 open and not partial, so events from 0.0 on are
// accepted. Tests fill the runtime through hold and event, then compute from it.
class Economy_Wealth : public ::testing::Test {
protected:
    void SetUp() override {
        economy_reset_runtime(false);
        economy_initialize_runtime(0.0, 1, {}, 1, false);
        // Berry has no price here, and the tests of invalid results rely on that. Bread, Flour and
        // Log cost the same as their frozen base prices, so nominal and real sums agree until a
        // test replaces the frozen rows.
        prices = {price(type_of<Flour>(), 5), price(type_of<Bread>(), 12), price(type_of<Log>(), 1),
                  price(type_of<Gold>(), 1)};
    }
    void TearDown() override {
        economy_reset_runtime(false);
        context().temporary_storage.reset();
    }

    static EconomicItemPrice price(const TypeInfo* kind, s64 value,
                                   ECONOMIC_PRICE_SOURCE source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP) {
        return {.item_type = kind, .price = value, .source = source, .game_day = 1};
    }
    void hold(player_id owner, const TypeInfo* kind, s64 count, ITEM_STATE state = ITEM_STATE::NONE) {
        // A fresh id for each call makes a separate stack; a repeated id would replace the earlier
        // holding instead of adding to it.
        economy_put_holding({++next_item, owner, kind, count, state});
    }
    void event(f64 created, std::initializer_list<std::tuple<const TypeInfo*, s64, ECONOMIC_FLOW_DIRECTION>> lines) {
        EconomicProductionEvent made;
        made.id = ++next_event;
        made.producer_id = 1;
        made.game_created = created;
        for (auto [kind, quantity, direction] : lines) add_production_event_line(&made, kind, quantity, direction);
        ASSERT_TRUE(economy_accept_production_event(made, false));
    }

    Scoped_Game_Root root;
    std::vector<EconomicItemPrice> prices;
    item_id next_item = 0;
    economic_event_id next_event = 0;
};

constexpr auto IN = ECONOMIC_FLOW_DIRECTION::INPUT;
constexpr auto OUT = ECONOMIC_FLOW_DIRECTION::OUTPUT;

TEST_F(Economy_Wealth, OutputValuesTheDaysEventsAtTheDaysAndTheFrozenPrices) {
    // Day 1 holds the first two events: outputs 1 x 12 + 3 x 1 = 15, inputs 2 x 5 = 10, value
    // added 5. The third falls on the first moment of day 2, and its 1000 Log must not show in
    // these sums.
    event(100.0, {{type_of<Flour>(), 2, IN}, {type_of<Bread>(), 1, OUT}});
    event(86399.5, {{type_of<Log>(), 3, OUT}});
    event(86400.0, {{type_of<Log>(), 1000, OUT}});  // day 2
    const EconomicGDP gdp = economy_calculate_gdp(1, ECONOMIC_PRICE_STATUS::FINAL, prices, true);
    EXPECT_EQ(2, gdp.event_count);
    EXPECT_TRUE(gdp.valid);
    EXPECT_TRUE(gdp.partial);
    EXPECT_EQ(15, gdp.nominal_output);
    EXPECT_EQ(10, gdp.nominal_inputs);
    EXPECT_EQ(5, gdp.nominal_value_added);
    // The frozen base prices: Bread 12, Flour 5, Log 1.
    EXPECT_EQ(15, gdp.real_output);
    EXPECT_EQ(10, gdp.real_inputs);
    EXPECT_EQ(5, gdp.real_value_added);
    EXPECT_EQ(ECONOMIC_PRICE_STATUS::FINAL, gdp.status);

    // Real output follows the frozen rows, not the active ones.
    economy_runtime.frozen_configs = {{type_of<Flour>(), 1, 4, 4}, {type_of<Bread>(), 100, 4, 4}, {type_of<Log>(), 2, 20, 20}};
    const EconomicGDP frozen = economy_calculate_gdp(1, ECONOMIC_PRICE_STATUS::FINAL, prices, false);
    EXPECT_EQ(106, frozen.real_output);
    EXPECT_EQ(2, frozen.real_inputs);
    EXPECT_EQ(104, frozen.real_value_added);
}

TEST_F(Economy_Wealth, AnUnpricedLineOrASumBeyondS64MakesTheOutputInvalid) {
    // One line without a price voids the whole day: the Bread line alone would give 12, yet the
    // sums are 0. The event is still counted.
    event(100.0, {{type_of<Bread>(), 1, OUT}, {type_of<Berry>(), 2, OUT}});
    EconomicGDP gdp = economy_calculate_gdp(1, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices, false);
    EXPECT_FALSE(gdp.valid);
    EXPECT_EQ(1, gdp.event_count);
    EXPECT_EQ(0, gdp.nominal_output);
    EXPECT_EQ(0, gdp.real_output);

    // The reset drops the earlier events; true keeps the active rows, which the start then copies
    // as the frozen ones again.
    economy_reset_runtime(true);
    economy_initialize_runtime(0.0, 1, {}, 1, false);
    // Here a single line overflows by itself: S64_MAX x 12.
    event(100.0, {{type_of<Bread>(), S64_MAX, OUT}});
    gdp = economy_calculate_gdp(1, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices, false);
    EXPECT_FALSE(gdp.valid);
    EXPECT_EQ(0, gdp.nominal_value_added);

    // Output and inputs that do not fit while their difference would: still invalid, all six 0.
    economy_reset_runtime(true);
    economy_initialize_runtime(0.0, 1, {}, 1, false);
    // At price 1 each line fits in s64, but the two outputs make 2 x S64_MAX, as do the two
    // inputs. Their difference would be 0, so each sum has to be checked before subtracting.
    event(100.0, {{type_of<Log>(), S64_MAX, OUT}, {type_of<Log>(), S64_MAX, OUT}, {type_of<Log>(), S64_MAX, IN}, {type_of<Log>(), S64_MAX, IN}});
    gdp = economy_calculate_gdp(1, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices, false);
    EXPECT_FALSE(gdp.valid);
    EXPECT_EQ(0, gdp.real_value_added);
}

TEST_F(Economy_Wealth, APlayersWealthIsItsGoldAndItsOtherKindsAtTheirPrices) {
    hold(1, type_of<Gold>(), 1000);
    hold(1, type_of<Log>(), 3);
    // Reserved stacks still count, so Log comes to 3 + 4 = 7 in a single line; both destroyed
    // states are left out.
    hold(1, type_of<Log>(), 4, ITEM_STATE::RESERVED);
    hold(1, type_of<Log>(), 50, ITEM_STATE::DESTROYED);
    hold(1, type_of<Log>(), 60, ITEM_STATE::DESTROYED_AND_RESERVED);
    hold(2, type_of<Log>(), 99);
    hold(0, type_of<Gold>(), 5000);
    const EconomicWealthSnapshot wealth = economy_build_wealth(1, 1, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices);
    EXPECT_EQ(1u, wealth.owner_id);
    EXPECT_EQ(1000, wealth.gold);
    // Gold is kept in its own field and gets no line, though the price list has a row for it.
    ASSERT_EQ(1u, wealth.lines.size());
    EXPECT_EQ(type_of<Log>(), wealth.lines[0].item_type);
    EXPECT_EQ(7, wealth.lines[0].quantity);
    EXPECT_EQ(1, wealth.lines[0].unit_price);
    EXPECT_EQ(7, wealth.lines[0].value);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::MARKET_VWAP, wealth.lines[0].price_source);
    EXPECT_EQ(7, wealth.non_gold_value);
    EXPECT_EQ(1007, wealth.total);
    EXPECT_TRUE(wealth.valid);

    // Owner 0 holds nothing, however many stacks belong to nobody.
    const EconomicWealthSnapshot nobody = economy_build_wealth(0, 1, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices);
    EXPECT_EQ(0, nobody.total);
    EXPECT_TRUE(nobody.lines.empty());
}

TEST_F(Economy_Wealth, AStackThatChangesHandsOrGoesCountsForItsNewOwnerOnly) {
    economy_put_holding({7, 1, type_of<Log>(), 5, ITEM_STATE::NONE});
    // The same stack id replaces the holding, owner included: player 2 gets 6, not 5 + 6, and
    // player 1 drops to 0.
    economy_put_holding({7, 2, type_of<Log>(), 6, ITEM_STATE::NONE});
    EXPECT_EQ(0, economy_build_wealth(1, 1, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices).total);
    EXPECT_EQ(6, economy_build_wealth(2, 1, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices).total);
    // The owner's index entry goes with its last stack instead of staying behind empty.
    EXPECT_FALSE(economy_runtime.holdings_by_owner.contains(1));
    economy_erase_holding(7);
    EXPECT_EQ(0, economy_build_wealth(2, 1, ECONOMIC_PRICE_STATUS::PROVISIONAL, prices).total);
    EXPECT_TRUE(economy_runtime.holdings_by_owner.empty());
}

TEST_F(Economy_Wealth, AnUnpricedKindOrASumBeyondS64MakesTheWealthInvalid) {
    struct Case {
        const char* name;
        std::vector<std::pair<const TypeInfo*, s64>> stacks;
        s64 gold;
        s64 total;
        bool valid;
    };
    // An invalid wealth has total 0, even where a part could be valued, such as the 3 Log beside
    // the Berry. Gold keeps what fit: the second S64_MAX is not added. S64_MAX / 2 x 12 overflows
    // in the product, S64_MAX + 1 only in the final sum, and S64_MAX - 1 + 1 just fits.
    const Case cases[] = {
        {"an unpriced kind", {{type_of<Berry>(), 2}, {type_of<Log>(), 3}}, 0, 0, false},
        {"gold beyond s64 keeps the count it had", {{type_of<Gold>(), S64_MAX}, {type_of<Gold>(), S64_MAX}}, S64_MAX, 0, false},
        {"a value beyond s64", {{type_of<Bread>(), S64_MAX / 2}}, 0, 0, false},
        {"gold and value together beyond s64", {{type_of<Gold>(), S64_MAX}, {type_of<Log>(), 1}}, S64_MAX, 0, false},
        {"at the limit", {{type_of<Gold>(), S64_MAX - 1}, {type_of<Log>(), 1}}, S64_MAX - 1, S64_MAX, true},
    };
    player_id owner = 10;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        owner += 1;
        for (auto [kind, count] : c.stacks) hold(owner, kind, count);
        const EconomicWealthSnapshot wealth = economy_build_wealth(owner, 1, ECONOMIC_PRICE_STATUS::FINAL, prices);
        EXPECT_EQ(c.gold, wealth.gold);
        EXPECT_EQ(c.total, wealth.total);
        EXPECT_EQ(c.valid, wealth.valid);
    }
}

TEST_F(Economy_Wealth, TheWorldsWealthCountsEveryOwnedStackAndGoldAtOnePerUnit) {
    hold(1, type_of<Gold>(), 1000);
    hold(2, type_of<Gold>(), 500);
    hold(2, type_of<Bread>(), 2);
    hold(0, type_of<Bread>(), 100);
    hold(3, type_of<Bread>(), 100, ITEM_STATE::DESTROYED);
    Economy_World_Wealth world = economy_world_wealth(prices);
    // 1000 + 500 gold plus 2 x 12 for Bread gives 1524; the 100 Bread without an owner and the 100
    // destroyed ones add nothing.
    EXPECT_EQ(1524, world.world_wealth);
    EXPECT_EQ(1500, world.gold_supply);
    EXPECT_TRUE(world.valid);

    hold(4, type_of<Berry>(), 1);
    EXPECT_FALSE(economy_world_wealth(prices).valid);
    // No start follows this reset: the sum needs only the holdings and the prices passed in.
    economy_reset_runtime(true);
    hold(4, type_of<Bread>(), S64_MAX);
    world = economy_world_wealth(prices);
    EXPECT_FALSE(world.valid);
    EXPECT_EQ(0, world.world_wealth);
}

TEST_F(Economy_Wealth, StoredRecordsAndWealthKeepTheirFirstCopy) {
    economy_store_daily_record({.gdp = {.game_day = 4, .nominal_value_added = 9}, .world_wealth = 1});
    // The same GDP with another world_wealth is dropped without complaint; a different GDP for a
    // stored day, as below, ends the process.
    economy_store_daily_record({.gdp = {.game_day = 4, .nominal_value_added = 9}, .world_wealth = 2});
    EXPECT_EQ(1, economy_daily_record(4)->world_wealth);
    // EXPECT_DEATH runs the block in a child process and matches the text against its stderr, so
    // the logger installed inside does not affect the parent.
    EXPECT_DEATH(
        {
            install_project_logger();
            economy_store_daily_record({.gdp = {.game_day = 4, .nominal_value_added = 10}});
        },
        "attempted to mutate final GDP day=4");

    EconomicWealthSnapshot wealth{.owner_id = 1, .game_day = 4, .total = 5, .lines = {{type_of<Log>(), 5, 1, 5}}};
    economy_store_daily_player_wealth(4, wealth);
    // Changing the caller's total and line after storing shows that the stored wealth has lines of
    // its own, and that a second store for the same day and owner is ignored even when its values
    // differ.
    wealth.total = 6;
    wealth.lines[0].quantity = 6;
    economy_store_daily_player_wealth(4, wealth);
    const EconomicWealthSnapshot* stored = economy_daily_player_wealth(4, 1);
    ASSERT_NE(nullptr, stored);
    EXPECT_EQ(5, stored->total);
    EXPECT_EQ(5, stored->lines[0].quantity);

    economy_deinit_wealth(&wealth);
    EXPECT_TRUE(wealth.lines.empty());
    EXPECT_EQ(0, wealth.total);
    EXPECT_EQ(0u, wealth.owner_id);
    economy_deinit_wealth(nullptr);
}

TEST_F(Economy_Wealth, ThePreviousWealthIsTheLatestStoredTotalBeforeTheDay) {
    EXPECT_EQ(0, economy_previous_player_wealth(1, 5));
    economy_store_daily_player_wealth(2, {.owner_id = 1, .game_day = 2, .total = 20, .lines = {}});
    economy_store_daily_player_wealth(4, {.owner_id = 1, .game_day = 4, .total = 40, .lines = {}});
    economy_store_daily_player_wealth(4, {.owner_id = 2, .game_day = 4, .total = 400, .lines = {}});
    economy_store_daily_player_wealth(5, {.owner_id = 1, .game_day = 5, .total = 50, .lines = {}});
    // Day 0 is no game day, so its total must not serve as a previous one: the query before day 2
    // still gives 0.
    economy_store_daily_player_wealth(0, {.owner_id = 1, .game_day = 0, .total = 1, .lines = {}});
    // The day asked about is itself excluded: 5 gives day 4's 40, and 4 gives day 2's 20. Days
    // without a record are passed over, so 9 reaches back to day 4 for player 2.
    EXPECT_EQ(40, economy_previous_player_wealth(1, 5));
    EXPECT_EQ(20, economy_previous_player_wealth(1, 4));
    EXPECT_EQ(0, economy_previous_player_wealth(1, 2));
    EXPECT_EQ(0, economy_previous_player_wealth(2, 4));
    EXPECT_EQ(400, economy_previous_player_wealth(2, 9));
}

}  // namespace
