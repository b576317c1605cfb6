// The day rollover (the first missed day from the market, later ones carried, the partial first day, a
// clock set back), what of the closed days leaves memory and when (only once stored), and the economy
// snapshot (the current day's figures, the player's own wealth, up to 30 closed days of history).

#include "game/economy/economy_days.h"

#include "definitions/context.h"
#include "game/economy/economy_holdings.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/economy_prices.h"
#include "game/economy/economy_wealth.h"
#include "game/object/records/item.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <utility>
#include <vector>

namespace {

// Seconds in a game day. Days are counted from 1, so day n runs from (n - 1) * DAY up to n * DAY:
// a clock of 2 * DAY + 5 lies in day 3.
constexpr f64 DAY = 86400.0;

// The days handed to the database, with the next open day given.
std::vector<std::pair<s64, s64>> persisted_days;
// Stands in for the database write. The pair {3, 4} means that day 3 was closed and day 4 is the
// next open one.
void remember_day(s64 day, s64 next) { persisted_days.emplace_back(day, next); }

// Each test loads the economy itself through economy_initialize_runtime, with the open day as
// second argument, then adds holdings and trades and moves the clock with economy_advance_day.
// Runtime, players and port are global, so they are set up and cleared around each test.
class Economy_Days : public ::testing::Test {
protected:
    void SetUp() override {
        economy_reset_runtime(false);
        persisted_days.clear();
        // Only the day write is given here. The tests about owed writes install a port of their
        // own over this one.
        install_economy_persistence_port({.persist_finalized_day = remember_day});
        add_player(1);
        add_player(2);
    }
    void TearDown() override {
        // An empty port replaces the test's own, so later code no longer reports to its callbacks.
        install_economy_persistence_port({});
        deinit_authoritative_players();
        economy_reset_runtime(false);
        context().temporary_storage.reset();
    }

    static void add_player(player_id id) {
        Player& player = authoritative_players[id];
        init_player_defaults(&player);
        // The id is set after the defaults, so they cannot overwrite it.
        player.id = id;
    }
    void hold(player_id owner, const TypeInfo* kind, s64 count) {
        // A fresh item id for every call makes this a new holding beside the earlier ones, so 1000
        // gold and later 5 gold count as 1005.
        economy_put_holding({++next_item, owner, kind, count, ITEM_STATE::NONE});
    }
    // Ids count up from 1 in the order of the calls, which lets a test name its trades 1, 2 and 3.
    // The creation time decides the day a trade belongs to.
    void trade(const TypeInfo* kind, s64 price, s64 volume, f64 created) {
        Transaction t;
        t.id = ++next_trade;
        t.buyer_id = 1;
        t.seller_id = 2;
        t.item_type = kind;
        t.price = price;
        t.volume = volume;
        t.game_created = created;
        economy_project_transaction(100, t);
    }
    // The caller chooses the id, so a test can say which event's write is owed. Each event puts
    // out two logs.
    static void produce(economic_event_id id, f64 created) {
        EconomicProductionEvent event;
        event.id = id;
        event.producer_id = 1;
        event.game_created = created;
        add_production_event_line(&event, type_of<Log>(), 2, ECONOMIC_FLOW_DIRECTION::OUTPUT);
        // A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_TRUE(economy_accept_production_event(event, false));
    }
    static const EconomicItemPrice& final_price(s64 day, const TypeInfo* kind) {
        // at() throws for a day that is not closed or has already left memory. The reference
        // returned below points into that closed day and is good only while the day is kept.
        const EconomicItemPrice* price = economy_price_for_item(economy_runtime.closed_days.at(day).prices, kind);
        EXPECT_NE(nullptr, price);
        // Gives the caller something to refer to after the failed check above, instead of
        // following a null pointer.
        static const EconomicItemPrice none{};
        return price ? *price : none;
    }

    Scoped_Game_Root root;
    item_id next_item = 0;
    u64 next_trade = 0;
};

TEST_F(Economy_Days, NothingClosesBeforeTheEconomyIsLoaded) {
    // The clock stands in day 11, but without economy_initialize_runtime the open day is still 0,
    // and that must not count as ten missed days.
    economy_advance_day(10 * DAY);
    EXPECT_TRUE(economy_runtime.closed_days.empty());
    EXPECT_TRUE(persisted_days.empty());
    EXPECT_EQ(0, economy_runtime.open_day);
}

TEST_F(Economy_Days, TheClockLeavingADayClosesItOnceFromTheMarket) {
    economy_initialize_runtime(0.0, 3, {}, 1, false);
    hold(1, type_of<Gold>(), 1000);
    hold(1, type_of<Log>(), 3);
    trade(type_of<Log>(), 3, 10, 2 * DAY + 5.0);
    trade(type_of<Log>(), 4, 10, 2 * DAY + 6.0);
    // One second before day 3 ends, so nothing may close yet.
    economy_advance_day(3 * DAY - 1.0);
    EXPECT_TRUE(persisted_days.empty());
    economy_advance_day(3 * DAY + 1.0);
    ASSERT_EQ((std::vector<std::pair<s64, s64>>{{3, 4}}), persisted_days);
    EXPECT_EQ(4, economy_runtime.open_day);
    const EconomyClosedDay& day = economy_runtime.closed_days.at(3);
    EXPECT_EQ(11u, day.prices.size());
    // Ten logs at 3 and ten at 4 average 70 / 20 = 3.5, which becomes 4. The volume of 20 just
    // reaches the minimum for Log.
    EXPECT_EQ(4, final_price(3, type_of<Log>()).price);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::MARKET_VWAP, final_price(3, type_of<Log>()).source);
    EXPECT_EQ(ECONOMIC_PRICE_STATUS::FINAL, final_price(3, type_of<Log>()).status);
    ASSERT_TRUE(day.has_record);
    // 1000 gold at 1 and three logs at the closing price of 4 make 1012.
    EXPECT_EQ(1012, day.record.world_wealth);
    EXPECT_EQ(1000, day.record.gold_supply);
    EXPECT_TRUE(day.record.wealth_valid);
    EXPECT_FALSE(day.record.gdp.partial);
    // Every player of the table, holding or not.
    ASSERT_EQ(2u, day.wealth.size());
    EXPECT_EQ(1012, economy_daily_player_wealth(3, 1)->total);
    EXPECT_EQ(0, economy_daily_player_wealth(3, 2)->total);
    EXPECT_TRUE(economy_daily_player_wealth(3, 2)->valid);

    economy_advance_day(3 * DAY + 2.0);
    // Half a second before day 4 ends: the clock has moved within the open day twice, and still
    // only day 3 was written.
    economy_advance_day(4 * DAY - 0.5);
    EXPECT_EQ(1u, persisted_days.size());
}

TEST_F(Economy_Days, ACatchUpPricesTheFirstMissedDayFromTheMarketAndCarriesTheRest) {
    economy_initialize_runtime(0.0, 3, {}, 1, false);
    // Ten logs at the closing price of 3 give the wealth of 30 checked for each carried day.
    hold(1, type_of<Log>(), 10);
    trade(type_of<Log>(), 3, 20, 2 * DAY + 5.0);
    trade(type_of<Log>(), 9, 20, 4 * DAY + 5.0);  // day 5's trades are never looked at
    economy_advance_day(6 * DAY + 100.0);           // day 7
    // One advance closes four days in ascending order, each written on its own, so the next open
    // day is right after every single write.
    EXPECT_EQ((std::vector<std::pair<s64, s64>>{{3, 4}, {4, 5}, {5, 6}, {6, 7}}), persisted_days);
    EXPECT_EQ(7, economy_runtime.open_day);
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::MARKET_VWAP, final_price(3, type_of<Log>()).source);
    for (s64 day : {4, 5, 6}) {
        SCOPED_TRACE(day);
        EXPECT_EQ(3, final_price(day, type_of<Log>()).price);
        EXPECT_EQ(ECONOMIC_PRICE_SOURCE::CARRIED, final_price(day, type_of<Log>()).source);
        // A kind closed at its base price is carried too.
        EXPECT_EQ(ECONOMIC_PRICE_SOURCE::CARRIED, final_price(day, type_of<Berry>()).source);
        // Every closed day sees the same holdings.
        EXPECT_EQ(30, economy_daily_player_wealth(day, 1)->total);
        EXPECT_EQ(ECONOMIC_PRICE_SOURCE::CARRIED, economy_daily_player_wealth(day, 1)->lines[0].price_source);
    }
    // Berry had no trades, so the first missed day falls back to its base price, and only the days
    // after it count as carried.
    EXPECT_EQ(ECONOMIC_PRICE_SOURCE::BASE, final_price(3, type_of<Berry>()).source);
}

TEST_F(Economy_Days, TheLedgersIncompleteFirstDayIsPartial) {
    // The economy starts 1000 seconds into day 1, so that day's figures cannot be whole.
    economy_initialize_runtime(1000.0, 1, {}, 0, false);
    ASSERT_TRUE(economy_runtime.first_day_partial);
    EXPECT_TRUE(economy_build_snapshot(1, 2000.0).nominal_gdp.partial);
    economy_advance_day(DAY + 1.0);
    EXPECT_TRUE(economy_runtime.closed_days.at(1).record.gdp.partial);
    // The mark belongs to the first day alone: day 1 keeps it in its record, and the snapshot of
    // day 2 is already without it.
    EXPECT_FALSE(economy_build_snapshot(1, DAY + 2.0).nominal_gdp.partial);
    economy_advance_day(2 * DAY + 1.0);
    EXPECT_FALSE(economy_runtime.closed_days.at(2).record.gdp.partial);
}

TEST_F(Economy_Days, AClockSetBackBeforeTheOpenDayClosesNothingUntilItPassesIt) {
    economy_initialize_runtime(0.0, 5, {}, 1, false);
    // This is the first moment of day 3, two days behind the open day 5, which must not move back.
    economy_advance_day(2 * DAY);
    EXPECT_EQ(5, economy_runtime.open_day);
    EXPECT_TRUE(persisted_days.empty());
    // The clock is now in day 6, so day 5 closes, and days 3 and 4 are not closed on the way.
    economy_advance_day(5 * DAY + 1.0);
    EXPECT_EQ((std::vector<std::pair<s64, s64>>{{5, 6}}), persisted_days);
}

TEST_F(Economy_Days, ASnapshotShowsTheDayTheWealthAndUpTo30ClosedDays) {
    economy_initialize_runtime(0.0, 1, {}, 1, false);
    hold(1, type_of<Gold>(), 1000);
    hold(1, type_of<Axe>(), 1);
    EconomySnapshot first = economy_build_snapshot(1, 100.0);
    EXPECT_EQ(1, first.game_day);
    EXPECT_EQ(ECONOMIC_PRICE_STATUS::PROVISIONAL, first.status);
    EXPECT_EQ(100.0, first.generated_game_created);
    EXPECT_EQ(11u, first.prices.size());
    EXPECT_EQ(ECONOMIC_PRICE_STATUS::PROVISIONAL, first.prices[0].status);
    EXPECT_TRUE(first.history.empty());
    // 1000 gold at 1 and one axe at its base price of 3.
    EXPECT_EQ(1003, first.player_wealth.total);
    EXPECT_EQ(1003, first.world_wealth);
    EXPECT_EQ(1000, first.gold_supply);
    EXPECT_EQ(0, first.previous_closing_wealth);

    economy_advance_day(39 * DAY + 1.0);  // day 40: days 1 to 39 closed
    add_player(3);                        // joined after every close
    // Added after the closes, so it raises the current wealth to 1008 while the closed days stay
    // at 1003.
    hold(1, type_of<Gold>(), 5);
    const EconomySnapshot later = economy_build_snapshot(1, 39 * DAY + 2.0);
    EXPECT_EQ(40, later.game_day);
    // Of 39 closed days the newest 30 are shown, newest first: 39 down to 10.
    ASSERT_EQ(30u, later.history.size());
    EXPECT_EQ(39, later.history.front().game_day);
    EXPECT_EQ(10, later.history.back().game_day);
    EXPECT_EQ(1003, later.history.front().player_closing_wealth);
    EXPECT_EQ(1003, later.history.front().world_wealth);
    EXPECT_TRUE(later.history.front().valid);
    EXPECT_EQ(1003, later.previous_closing_wealth);
    EXPECT_EQ(1008, later.player_wealth.total);
    const EconomySnapshot newcomer = economy_build_snapshot(3, 39 * DAY + 2.0);
    // Player 3 has no wealth in days closed before joining; the lookup finds nothing and the
    // snapshot shows 0.
    EXPECT_EQ(0, newcomer.history.front().player_closing_wealth);
    EXPECT_EQ(0, newcomer.previous_closing_wealth);
    EXPECT_EQ(1008, newcomer.world_wealth);
}

TEST_F(Economy_Days, TheSharedPartIsBuiltOnceAFrameAndAgainAfterALoad) {
    economy_initialize_runtime(0.0, 1, {}, 1, false);
    hold(1, type_of<Gold>(), 10);
    economy_advance_day(100.0);
    // The first snapshot of the frame builds the shared part, with the 10 gold known at this
    // point.
    EXPECT_EQ(10, economy_build_snapshot(1, 100.0).world_wealth);
    hold(2, type_of<Gold>(), 5);
    // Within the frame every request sees the same shared figures, but its own wealth as it stands.
    const EconomySnapshot same_frame = economy_build_snapshot(2, 100.0);
    EXPECT_EQ(10, same_frame.world_wealth);
    EXPECT_EQ(5, same_frame.player_wealth.total);
    // The new clock value starts a new frame, so the 5 gold of player 2 now counts: 10 + 5 = 15.
    economy_advance_day(101.0);
    EXPECT_EQ(15, economy_build_snapshot(2, 101.0).world_wealth);
    economy_reset_runtime(true);
    economy_initialize_runtime(0.0, 1, {}, 1, false);
    // The clock is the same 101 as before the reset, so the clock alone cannot tell whether the
    // shared part is still good. A kept one would show 15 here.
    EXPECT_EQ(0, economy_build_snapshot(2, 101.0).world_wealth);
}

TEST_F(Economy_Days, ClosedDaysOlderThanTheHistoryLeaveMemoryUnlessAWriteIsOwed) {
    // Static, so the lambda below can read it without a capture.
    static s64 owed_day = 0;
    install_economy_persistence_port({.persist_finalized_day = remember_day,
                                      .day_write_owed = [](s64 day) { return day == owed_day; }});
    owed_day = 2;
    economy_initialize_runtime(0.0, 1, {}, 1, false);
    // Days 1 to 49 close. The 30 days of history are 20 to 49; of the older ones only day 2 stays,
    // because its write is owed.
    economy_advance_day(49 * DAY + 1.0);  // open day 50
    auto& days = economy_runtime.closed_days;
    EXPECT_TRUE(days.contains(2));
    EXPECT_FALSE(days.contains(1));
    EXPECT_FALSE(days.contains(19));
    EXPECT_TRUE(days.contains(20));
    EXPECT_TRUE(days.contains(49));
    // The latest final price still carries.
    EXPECT_NE(nullptr, economy_previous_final_price(type_of<Log>(), 50));
}

// The writes the test says are owed: a closed day, and one production event.
s64 owed_write_day = 0;
// A 0 in either variable means that nothing is owed, since the days and ids used here start at 1.
economic_event_id owed_write_event = 0;

TEST_F(Economy_Days, TradesAndEventsOfAClosedDayLeaveMemoryOnlyOnceItAndTheirOwnWritesAreStored) {
    install_economy_persistence_port({.persist_finalized_day = remember_day,
                                      .day_write_owed = [](s64 day) { return day == owed_write_day; },
                                      .event_write_owed = [](economic_event_id id) { return id == owed_write_event; }});
    economy_initialize_runtime(0.0, 1, {}, 1, false);
    trade(type_of<Log>(), 3, 20, 100.0);        // trade 1, day 1
    trade(type_of<Log>(), 5, 20, DAY + 100.0);  // trade 2, day 2
    trade(type_of<Log>(), 7, 20, 2 * DAY + 100.0);  // trade 3, day 3
    produce(1, 50.0);
    produce(2, DAY + 50.0);
    produce(3, DAY + 60.0);
    produce(4, 2 * DAY + 50.0);

    // The clock and the owed writes are what a step puts in; the two lists are the ids that must
    // still be in memory afterwards.
    struct Step {
        const char* name;
        f64 clock;
        s64 owed_day;
        economic_event_id owed_event;
        std::vector<transaction_id> trades;
        std::vector<economic_event_id> events;
    };
    const Step steps[] = {
        // Day 1 closes but its write is owed: everything stays.
        {"day 1 closed, not stored", DAY + 200.0, 1, 3, {1, 2, 3}, {1, 2, 3, 4}},
        // Day 1 stored, day 2 closed and stored; event 3 of day 2 is still owed on its own.
        {"days 1 and 2 stored", 2 * DAY + 200.0, 0, 3, {3}, {3, 4}},
        // Nothing closes within a day, so nothing is let go, though event 3 was stored meanwhile.
        {"same day", 2 * DAY + 300.0, 0, 0, {3}, {3, 4}},
        // The next close lets event 3 go; the open day keeps its own.
        {"day 3 stored", 3 * DAY + 1.0, 0, 0, {}, {}},
    };
    // The steps run on one runtime and build on each other, so their order cannot be changed.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.name);
        owed_write_day = step.owed_day;
        owed_write_event = step.owed_event;
        economy_advance_day(step.clock);
        std::vector<transaction_id> trades;
        for (const auto& [id, record] : economy_runtime.trades) trades.push_back(id);
        // Sorted so that the comparison does not depend on the order in which the container gives
        // its entries.
        std::sort(trades.begin(), trades.end());
        EXPECT_EQ(step.trades, trades);
        std::vector<economic_event_id> events;
        for (const auto& [id, event] : economy_runtime.events) events.push_back(id);
        std::sort(events.begin(), events.end());
        EXPECT_EQ(step.events, events);
    }
    // What the days closed from stands as final.
    EXPECT_EQ(3, final_price(1, type_of<Log>()).price);
    EXPECT_EQ(5, final_price(2, type_of<Log>()).price);
    EXPECT_EQ(7, final_price(3, type_of<Log>()).price);
    // Events 2 and 3 belong to day 2 and event 4 to day 3. The counts were taken at the close and
    // outlast the events themselves.
    EXPECT_EQ(2, economy_daily_record(2)->gdp.event_count);
    EXPECT_EQ(1, economy_daily_record(3)->gdp.event_count);
    // A day's own trades price its snapshot after the release as before it.
    trade(type_of<Log>(), 9, 20, 3 * DAY + 10.0);
    // The answer is 9 from the trade of day 4, not the 7 carried from day 3.
    EXPECT_EQ(9, economy_price_for_item(economy_build_snapshot(1, 3 * DAY + 20.0).prices, type_of<Log>())->price);
    // Both variables outlive the test, so they go back to nothing owed.
    owed_write_day = 0;
    owed_write_event = 0;
}

}  // namespace
