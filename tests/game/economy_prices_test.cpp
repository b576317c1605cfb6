// The daily prices: the volume-weighted average of the day's trades, the merged books' midpoint, the
// carried and the base price, with their thresholds, tie-breaks and 128-bit sums; and the store of final
// prices, whose rows never change.

#include "game/economy/economy_prices.h"

#include "definitions/context.h"
#include "definitions/logger.h"
#include "game/economy/economy_ledger.h"
#include "game/object/records/item.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <limits>
#include <vector>

namespace {

constexpr s64 LARGEST_S64 = std::numeric_limits<s64>::max();
constexpr f64 SECONDS_PER_DAY = 86400.0;

// The fixture gives each test an economy whose ledger starts at time 0 and prices day 3 through
// three helpers. trade() and quote() feed the runtime the way the game does, by projection, and
// price_of() asks for the resulting price. Days are 86400 seconds long and counted from 1, so day
// 3 runs from 172800 up to but not including 259200.
class Economy_Prices : public ::testing::Test {
protected:
    void SetUp() override {
        economy_reset_runtime(false);
        // The ledger began at the start of day 1; day 3 is the one priced below.
        economy_initialize_runtime(0.0, 3, {}, 1, false);
    }
    void TearDown() override {
        economy_reset_runtime(false);
        // The temporary storage is reached through context() and not owned by the fixture, so
        // destroying the fixture would not reset it.
        context().temporary_storage.reset();
    }

    // A trade of day 3 unless told otherwise.
    void trade(const TypeInfo* kind, s64 price, s64 volume, player_id buyer = 1, player_id seller = 2,
               f64 created = 2 * SECONDS_PER_DAY + 1000.0) {
        Transaction t;
        // A fresh id for each call, starting at 1, because trades are kept once per transaction id
        // and a repeated id would replace the earlier trade instead of adding one.
        t.id = ++next_trade;
        t.buyer_id = buyer;
        t.seller_id = seller;
        t.item_type = kind;
        t.price = price;
        t.volume = volume;
        t.game_created = created;
        // Successive trades alternate between exchanges 101 and 100, so a test with several trades
        // also requires the day's sums to run across exchanges.
        economy_project_transaction(100 + next_trade % 2, t);
    }
    void quote(const TypeInfo* kind, bool bid, s64 price, s64 volume, player_id owner, u64 exchange = 100) {
        // Order ids start at 1 since id 0 is ignored, and each call takes a new one, so it appends
        // a quote and never overwrites one. The order of the calls is therefore the order that
        // decides ties between equal prices.
        economy_project_quote({.exchange_id = exchange,
                               .order_id = ++next_order,
                               .owner_id = owner,
                               .item_type = kind,
                               .price = price,
                               .volume = volume,
                               .is_bid = bid});
    }
    static EconomicItemPrice price_of(const TypeInfo* kind) {
        return economy_calculate_item_price(kind, 3, ECONOMIC_PRICE_STATUS::PROVISIONAL);
    }

    // As a member, the root is built before SetUp and destroyed after TearDown, so it is there for
    // both runtime resets.
    Scoped_Game_Root root;
    u64 next_trade = 0;
    u64 next_order = 0;
};

TEST_F(Economy_Prices, WithoutAMarketEveryKindHasItsBasePrice) {
    std::vector<EconomicItemPrice> prices;
    economy_build_prices(3, ECONOMIC_PRICE_STATUS::FINAL, &prices);
    ASSERT_EQ(11u, prices.size());
    // Runs parallel to ECONOMY_PRICE_KINDS: a kind added, removed or moved there needs the same
    // change here and in the expected count of 11. The count is asserted first so that the loop
    // cannot index past this array.
    const s64 base[] = {2, 1, 20, 1, 1, 3, 4, 10, 4, 12, 5};
    for (std::size_t i = 0; i < prices.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(ECONOMY_PRICE_KINDS[i], prices[i].item_type);
        EXPECT_EQ(base[i], prices[i].price);
        EXPECT_EQ(ECONOMIC_PRICE_SOURCE::BASE, prices[i].source);
        EXPECT_EQ(ECONOMIC_CONFIDENCE::LOW, prices[i].confidence);
        EXPECT_EQ(0, prices[i].eligible_volume);
        EXPECT_EQ(3, prices[i].game_day);
        EXPECT_EQ(ECONOMIC_PRICE_STATUS::FINAL, prices[i].status);
    }
    // A null output list is accepted; the check is simply that the call returns.
    economy_build_prices(3, ECONOMIC_PRICE_STATUS::FINAL, nullptr);
}

TEST_F(Economy_Prices, TheDaysTradesSetTheVolumeWeightedPriceRoundedHalvesUp) {
    struct Case {
        const char* name;
        std::vector<std::pair<s64, s64>> trades;  // price, volume
        s64 price;
        ECONOMIC_PRICE_SOURCE source;
        s64 eligible;
    };
    // 20 units are the least that make a market price. 70 / 20 = 3.5 gives 4, 61 / 20 = 3.05 gives
    // 3, and 50 / 20 = 2.5 gives 3. With 19 units the price falls back to Log's base of 1, yet the
    // 19 are still reported as eligible. In the last case the sum is 30 times the s64 limit, and
    // dividing by 30 must give back exactly that limit.
    const Case cases[] = {
        {"S 70 V 20", {{3, 10}, {4, 10}}, 4, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 20},
        {"S 61 V 20", {{3, 19}, {4, 1}}, 3, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 20},
        {"2.5 rounds up, a trade without volume counts nowhere", {{2, 10}, {3, 10}, {1, 0}}, 3, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 20},
        {"19 units are too few", {{5, 19}}, 1, ECONOMIC_PRICE_SOURCE::BASE, 19},
        {"a volume beyond s64 counts for nothing", {{1, LARGEST_S64}, {1, LARGEST_S64}}, 1, ECONOMIC_PRICE_SOURCE::BASE, 0},
        {"prices at the s64 limit sum in 128 bits", {{LARGEST_S64, 10}, {LARGEST_S64, 10}, {LARGEST_S64, 10}}, LARGEST_S64,
         ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 30},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Trade ids go on counting from case to case, so without this reset the previous case's
        // trades would stay in day 3 and be summed with the new ones.
        economy_reset_runtime(true);
        economy_initialize_runtime(0.0, 3, {}, 1, false);
        for (auto [price, volume] : c.trades) trade(type_of<Log>(), price, volume);
        const EconomicItemPrice price = price_of(type_of<Log>());
        EXPECT_EQ(c.price, price.price);
        EXPECT_EQ(c.source, price.source);
        EXPECT_EQ(c.eligible, price.eligible_volume);
        EXPECT_EQ(c.source == ECONOMIC_PRICE_SOURCE::MARKET_VWAP ? ECONOMIC_CONFIDENCE::QUALIFIED : ECONOMIC_CONFIDENCE::LOW,
                  price.confidence);
    }
}

TEST_F(Economy_Prices, ATradeCountsOnlyOnItsDayAfterTheEpochBetweenTwoPlayers) {
    economy_reset_runtime(true);
    // The epoch lies 100 seconds into day 3, so a trade can fall on the right day and still be too
    // early. The helper's default time, 1000 seconds into the day, is after it.
    economy_initialize_runtime(2 * SECONDS_PER_DAY + 100.0, 3, {}, 1, false);
    trade(type_of<Log>(), 9, 5, 1, 1);                        // buyer is seller
    trade(type_of<Log>(), 9, 5, 1, 2, 2 * SECONDS_PER_DAY + 50.0);        // before the epoch
    trade(type_of<Log>(), 9, 5, 1, 2, 3 * SECONDS_PER_DAY);               // day 4
    trade(type_of<Log>(), 9, 5, 1, 2, 2 * SECONDS_PER_DAY - 1.0);         // day 2
    trade(type_of<Log>(), 0, 5);                              // no price
    trade(type_of<Log>(), 9, 0);                              // no volume
    trade(type_of<Berry>(), 9, 50);                           // another kind
    trade(type_of<Log>(), 2, 7);                              // the one that counts
    const EconomicItemPrice price = price_of(type_of<Log>());
    // The volumes are chosen to give a wrongly counted trade away: one of the 5s would make this
    // 12, and the berries would make it 57. Since 7 is below the 20 units needed, the price is the
    // base.
    EXPECT_EQ(7, price.eligible_volume);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::BASE, price.source);
}

TEST_F(Economy_Prices, ATradeProjectedAgainCountsOnceWithItsNewValuesAndDay) {
    Transaction t;
    t.id = 50;
    t.buyer_id = 1;
    t.seller_id = 2;
    t.item_type = type_of<Log>();
    t.price = 3;
    t.volume = 10;
    t.game_created = 2 * SECONDS_PER_DAY + 5.0;
    economy_project_transaction(100, t);
    t.volume = 20;
    economy_project_transaction(100, t);
    // 20 and not 30: the second projection replaces the first trade's volume instead of adding to
    // it.
    EXPECT_EQ(20, price_of(type_of<Log>()).eligible_volume);
    t.game_created = 3 * SECONDS_PER_DAY + 5.0;  // day 4 now
    economy_project_transaction(100, t);
    // A changed time has to take the trade out of its old day as well as put it into the new one,
    // or it would count on both.
    EXPECT_EQ(0, price_of(type_of<Log>()).eligible_volume);
    EXPECT_EQ(20, economy_calculate_item_price(type_of<Log>(), 4, ECONOMIC_PRICE_STATUS::PROVISIONAL).eligible_volume);
    t.item_type = type_of<Berry>();
    economy_project_transaction(100, t);
    // The same holds for the kind: the volume must leave Log's day 4 when it arrives in Berry's.
    EXPECT_EQ(0, economy_calculate_item_price(type_of<Log>(), 4, ECONOMIC_PRICE_STATUS::PROVISIONAL).eligible_volume);
    EXPECT_EQ(20, economy_calculate_item_price(type_of<Berry>(), 4, ECONOMIC_PRICE_STATUS::PROVISIONAL).eligible_volume);
    EXPECT_EQ(1u, economy_runtime.trades.size());
}

TEST_F(Economy_Prices, TheBookMidpointOfTheMergedBooks) {
    struct Case {
        const char* name;
        s64 bid;
        s64 ask;
        bool ok;
        s64 midpoint;
    };
    // The midpoint rounds down, unlike the average of trades: (4 + 7) / 2 = 5.5 gives 5. Equal bid
    // and ask are allowed, while a bid above the ask gives no midpoint and a price of 0. In the
    // last case 1 + LARGEST_S64 no longer fits an s64, though its half, 2^62, does.
    const Case cases[] = {
        {"4 and 7", 4, 7, true, 5}, {"4 and 8", 4, 8, true, 6}, {"5 and 5", 5, 5, true, 5},
        {"crossed", 6, 5, false, 0}, {"far apart", 1, LARGEST_S64, true, LARGEST_S64 / 2 + 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        economy_reset_runtime(true);
        economy_initialize_runtime(0.0, 3, {}, 1, false);
        // Both sides hold exactly the depth of 20 asked for below, and the owners differ because
        // one player's bid and ask make no midpoint.
        quote(type_of<Log>(), true, c.bid, 20, 1, 100);
        quote(type_of<Log>(), false, c.ask, 20, 2, 200);  // another exchange: the books are one
        const Economy_Midpoint midpoint = economy_book_midpoint(type_of<Log>(), 20);
        EXPECT_EQ(c.ok, midpoint.ok);
        EXPECT_EQ(c.midpoint, midpoint.price);
        const EconomicItemPrice price = price_of(type_of<Log>());
        EXPECT_EQ(c.ok ? ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT : ECONOMIC_PRICE_SOURCE::BASE, price.source);
        // 1 is Log's base price, used when the crossed books give no midpoint.
        EXPECT_EQ(c.ok ? c.midpoint : 1, price.price);
        EXPECT_EQ(c.ok ? 20 : 0, price.quote_depth);
        EXPECT_EQ(ECONOMIC_CONFIDENCE::LOW, price.confidence);
    }
}

TEST_F(Economy_Prices, TheBestQuotesAreTheFirstOfEqualsAndMustBelongToTwoPlayers) {
    // The first bid at the best price and the first ask at the best price are one player's: no midpoint,
    // though another player bids the same price later.
    quote(type_of<Log>(), true, 4, 30, 1);
    quote(type_of<Log>(), false, 6, 30, 1);
    // Ties go to the earlier quote, so this bid does not displace player 1's. Projected first, it
    // would be the best bid, and the two sides would belong to different players.
    quote(type_of<Log>(), true, 4, 30, 2);
    quote(type_of<Log>(), true, 3, 30, 3);
    EXPECT_FALSE(economy_book_midpoint(type_of<Log>(), 20).ok);

    // A quote without volume is not considered at all.
    economy_reset_runtime(true);
    economy_initialize_runtime(0.0, 3, {}, 1, false);
    // If this empty bid were considered, 9 against the ask of 6 would be a crossed book. Skipping
    // it leaves 4 and 6, hence the midpoint of 5.
    quote(type_of<Log>(), true, 9, 0, 2);
    quote(type_of<Log>(), true, 4, 30, 2);
    quote(type_of<Log>(), false, 6, 30, 1);
    const Economy_Midpoint midpoint = economy_book_midpoint(type_of<Log>(), 20);
    EXPECT_TRUE(midpoint.ok);
    EXPECT_EQ(5, midpoint.price);
}

TEST_F(Economy_Prices, TheDepthSumsEveryQuoteAtTheBestPrice) {
    quote(type_of<Log>(), true, 4, 4, 1);
    quote(type_of<Log>(), true, 4, 6, 2, 200);
    quote(type_of<Log>(), true, 3, 100, 3);
    quote(type_of<Log>(), false, 7, 12, 3);
    Economy_Midpoint midpoint = economy_book_midpoint(type_of<Log>(), 10);
    EXPECT_TRUE(midpoint.ok);
    // The bids at 4 add up to 4 + 6 = 10 over two exchanges and two owners, the 100 at price 3
    // stay out, and the ask side has 12. The depth is that of the thinner side, and asking for 11
    // fails.
    EXPECT_EQ(10, midpoint.depth);
    EXPECT_FALSE(economy_book_midpoint(type_of<Log>(), 11).ok);
    // Depths beyond s64 give no midpoint.
    quote(type_of<Log>(), false, 7, LARGEST_S64, 4);
    quote(type_of<Log>(), true, 4, LARGEST_S64, 4);
    // Both sides now exceed s64, 12 and 10 units plus the limit. The sum must be refused even
    // though only 10 units are asked for, rather than wrap or be capped.
    EXPECT_FALSE(economy_book_midpoint(type_of<Log>(), 10).ok);
}

TEST_F(Economy_Prices, KindsThatAreNotTradedAlwaysHaveTheirBasePrice) {
    for (const TypeInfo* kind : {type_of<Gold>(), type_of<Axe>(), type_of<Pickaxe>()}) {
        // The volumes are far above the thresholds, and both the trades and the midpoint of 40 and
        // 60 say 50, so a price of 50 below would mean the market had been consulted.
        trade(kind, 50, 1000);
        quote(kind, true, 40, 1000, 1);
        quote(kind, false, 60, 1000, 2);
    }
    EXPECT_EQ(1, price_of(type_of<Gold>()).price);
    EXPECT_EQ(3, price_of(type_of<Axe>()).price);
    EXPECT_EQ(10, price_of(type_of<Pickaxe>()).price);
    for (const TypeInfo* kind : {type_of<Gold>(), type_of<Axe>(), type_of<Pickaxe>()})
        EXPECT_EQ(ECONOMIC_PRICE_SOURCE::BASE, price_of(kind).source);
}

TEST_F(Economy_Prices, WithoutAMarketTheLatestFinalPriceIsCarried) {
    economy_store_final_price({.item_type = type_of<Log>(), .price = 9, .source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP,
                               .game_day = 1, .status = ECONOMIC_PRICE_STATUS::FINAL});
    economy_store_final_price({.item_type = type_of<Log>(), .price = 7, .source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP,
                               .game_day = 2, .status = ECONOMIC_PRICE_STATUS::FINAL});
    // A later day's price must not reach back: pricing day 3 takes the newest row before it, day
    // 2's 7, and neither this 50 nor day 1's 9.
    economy_store_final_price({.item_type = type_of<Log>(), .price = 50, .source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP,
                               .game_day = 5, .status = ECONOMIC_PRICE_STATUS::FINAL});
    EconomicItemPrice price = price_of(type_of<Log>());
    EXPECT_EQ(7, price.price);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::CARRIED, price.source);

    // The carried list looks at no market, and a carried price stays carried on the days after.
    trade(type_of<Log>(), 3, 100);
    std::vector<EconomicItemPrice> carried;
    economy_build_carried_prices(3, &carried);
    ASSERT_EQ(11u, carried.size());
    const EconomicItemPrice* log = economy_price_for_item(carried, type_of<Log>());
    ASSERT_NE(nullptr, log);
    EXPECT_EQ(7, log->price);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::CARRIED, log->source);
    EXPECT_EQ(ECONOMIC_PRICE_STATUS::FINAL, log->status);
    const EconomicItemPrice* berry = economy_price_for_item(carried, type_of<Berry>());
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::BASE, berry->source);
    EXPECT_EQ(2, berry->price);
    // Storing the carried rows makes them day 3's final prices, so day 4 takes its 7 from a row
    // that was itself carried. Its source must still read CARRIED.
    for (const EconomicItemPrice& row : carried) economy_store_final_price(row);
    std::vector<EconomicItemPrice> later;
    economy_build_carried_prices(4, &later);
    EXPECT_EQ(7, economy_price_for_item(later, type_of<Log>())->price);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::CARRIED, economy_price_for_item(later, type_of<Log>())->source);
    // Only days strictly before the given one count, so day 1's own row is not found.
    EXPECT_EQ(nullptr, economy_previous_final_price(type_of<Log>(), 1));
}

TEST_F(Economy_Prices, AStoredFinalPriceNeverChanges) {
    const EconomicItemPrice row{.item_type = type_of<Log>(), .price = 7, .source = ECONOMIC_PRICE_SOURCE::MARKET_VWAP,
                                .game_day = 2, .status = ECONOMIC_PRICE_STATUS::FINAL};
    economy_store_final_price(row);
    // Storing an identical row again is allowed and adds nothing; only a row that differs is
    // fatal.
    economy_store_final_price(row);
    EXPECT_EQ(1u, economy_runtime.closed_days[2].prices.size());
    EconomicItemPrice changed = row;
    changed.price = 8;
    // The block runs in a child process whose error output is matched against the text, so the
    // logger is installed inside it and this process keeps its own.
    EXPECT_DEATH(
        {
            install_project_logger();
            economy_store_final_price(changed);
        },
        "attempted to mutate final economic price day=2 item=Log old=7 new=8");
    changed = row;
    // The price is back at 7 and only the source differs, so the comparison has to cover more than
    // the price.
    changed.source = ECONOMIC_PRICE_SOURCE::CARRIED;
    EXPECT_DEATH(
        {
            install_project_logger();
            economy_store_final_price(changed);
        },
        "attempted to mutate final economic price day=2");
}

TEST(Economy_S128, ValuesFitIntoS64OrNot) {
    // The limits are held as s128 so that max + 1 and min - 1 are real values just outside the
    // range; in s64 those sums would overflow.
    const s128 max = LARGEST_S64;
    const s128 min = std::numeric_limits<s64>::min();
    EXPECT_TRUE(economy_s128_to_s64(max).ok);
    EXPECT_TRUE(economy_s128_to_s64(min).ok);
    EXPECT_FALSE(economy_s128_to_s64(max + 1).ok);
    EXPECT_FALSE(economy_s128_to_s64(min - 1).ok);
    // A value that does not fit comes back as 0, not as its truncated low bits.
    EXPECT_EQ(0, economy_s128_to_s64(max + 1).value);
}

}  // namespace
