// The economy's process-wide state: its reset, the start of a ledger (days, epoch, frozen rows), game days
// of world-clock times, and the acceptance of recorded production events with the write it asks for.

#include "game/economy/economy_ledger.h"

#include "definitions/context.h"
#include "game/economy/economy_prices.h"
#include "game/economy/economy_wealth.h"
#include "game/object/records/item.h"
#include "game/object/records/item_stack.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace {

// Every ordered comparison with NaN is false, so a check such as created < epoch would not by
// itself refuse it.
constexpr f64 NaN = std::numeric_limits<f64>::quiet_NaN();
constexpr f64 INF = std::numeric_limits<f64>::infinity();

// The ids the persistence port was handed, in order.
std::vector<economic_event_id> persisted;
void remember_persisted(const EconomicProductionEvent& event) { persisted.push_back(event.id); }

// Gives each test an economy with no ledger started and no active rows, and a persistence port
// that only notes ids. economy_runtime and persisted outlive a test, so what one test leaves in
// them has to be cleared here or the next one sees it.
class Economy_Runtime : public ::testing::Test {
protected:
    void SetUp() override {
        economy_reset_runtime(false);
        persisted.clear();
        install_economy_persistence_port({.persist_production_event = remember_persisted});
    }
    void TearDown() override {
        install_economy_persistence_port({});
        economy_reset_runtime(false);
        // The reset leaves config_version as it is, so it is put back by hand.
        economy_runtime.config_version = 0;
        context().temporary_storage.reset();
    }

    // Builds an event whose one line is an output of 2 Log. That line is checked with EXPECT
    // because gtest's ASSERT macros need a function that returns void.
    static EconomicProductionEvent event(economic_event_id id, player_id producer, f64 created) {
        EconomicProductionEvent made;
        made.id = id;
        made.producer_id = producer;
        made.game_created = created;
        EXPECT_TRUE(add_production_event_line(&made, type_of<Log>(), 2, ECONOMIC_FLOW_DIRECTION::OUTPUT));
        return made;
    }

    // A member is built before SetUp and destroyed after TearDown, so the game root covers both.
    Scoped_Game_Root root;
};

TEST_F(Economy_Runtime, GameDaysStartAtOneAndLastAWholeDayOfSeconds) {
    // A day is the number of whole 86400-second spans since 0, plus 1: 86399.9 gives 0 + 1,
    // 86400.0 gives 1 + 1. Negative and non-finite times give 0, which is no day. Truncating -0.5
    // / 86400 toward zero would wrongly make it day 1.
    const std::pair<f64, s64> cases[] = {{-0.5, 0}, {-1.0, 0}, {0.0, 1},         {86399.9, 1}, {86400.0, 2},
                                         {86400.5, 2}, {172800.0, 3}, {NaN, 0}, {INF, 0},      {-INF, 0}};
    for (auto [t, day] : cases) EXPECT_EQ(day, economy_day_from_created(t)) << t;
}

TEST_F(Economy_Runtime, StartingTheLedgerSetsItsDaysAndFrozenRows) {
    struct Case {
        const char* name;
        f64 epoch;
        s64 open_day;
        s64 first_day;
        bool given_partial;
        s64 expected_open;
        s64 expected_first;
        bool expected_partial;
    };
    // Without a stored first day (0) the open day becomes the first, raised to 1 if lower, and the
    // given flag is ignored: the day is partial when the epoch lies after its start. Day 2 starts
    // at 86400, so 90000 is partial and 86400 is not. With a stored first day the flag is taken as
    // given, though 500000 lies well past the start of day 3 at 172800.
    const Case cases[] = {
        {"began within its first day", 90000.0, 2, 0, false, 2, 2, true},
        {"began at its first day's start", 86400.0, 2, 0, true, 2, 2, false},
        {"no open day yet", 0.0, 0, 0, true, 1, 1, false},
        {"negative open day", 5.0, -3, 0, false, 1, 1, true},
        {"a stored first day keeps its flag", 500000.0, 6, 3, false, 6, 3, false},
        {"a stored partial first day", 500000.0, 6, 3, true, 6, 3, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        economy_reset_runtime(true);
        economy_initialize_runtime(c.epoch, c.open_day, {}, c.first_day, c.given_partial);
        EXPECT_TRUE(economy_runtime.initialized);
        EXPECT_EQ(c.epoch, economy_runtime.accounting_epoch);
        EXPECT_EQ(c.expected_open, economy_runtime.open_day);
        EXPECT_EQ(c.expected_first, economy_runtime.first_day);
        EXPECT_EQ(c.expected_partial, economy_runtime.first_day_partial);
    }
}

TEST_F(Economy_Runtime, TheFrozenRowsAreTheGivenOnesOrACopyOfTheActiveOnes) {
    // No active rows yet: the start loads them (here from the shipped file, without a line).
    Log_Capture capture;
    economy_initialize_runtime(100.0, 1, {}, 0, false);
    EXPECT_EQ("", capture.text());
    ASSERT_EQ(11u, economy_runtime.configs.size());
    EXPECT_EQ(economy_runtime.configs, economy_runtime.frozen_configs);
    EXPECT_EQ(1, economy_runtime.config_version);

    // Bread at 15 differs from the active 12, so the two lookups below show which list each one
    // reads. Given rows are taken as they are, not filled up from the active ones.
    const std::vector<EconomyItemConfig> stored = {{type_of<Bread>(), 15, 4, 4}};
    economy_reset_runtime(true);
    economy_initialize_runtime(100.0, 1, stored, 0, false);
    EXPECT_EQ(stored, economy_runtime.frozen_configs);
    EXPECT_EQ(15, economy_frozen_item_config(type_of<Bread>())->base_price);
    EXPECT_EQ(12, find_economy_item_config(type_of<Bread>())->base_price);
}

TEST_F(Economy_Runtime, TheStartLeavesTheEventCounterAtLeastOne) {
    // Acceptance refuses an event with id 0, so the start has to lift the counter to 1.
    economy_runtime.next_event_id.set(0);
    economy_initialize_runtime(0.0, 1, {}, 0, false);
    EXPECT_EQ(1u, economy_runtime.next_event_id.peek());
    // A counter already past 1 stays: moving it back would hand out ids that recorded events may
    // hold.
    economy_runtime.next_event_id.set(40);
    economy_initialize_runtime(0.0, 1, {}, 0, false);
    EXPECT_EQ(40u, economy_runtime.next_event_id.peek());
}

TEST_F(Economy_Runtime, AResetClearsEverythingButTheVersionAndWhatItIsToldToKeep) {
    economy_initialize_runtime(90000.0, 3, {}, 0, false);
    // Accepting id 5 also moves the counter to 6, so the check for 1 below depends on the reset.
    ASSERT_TRUE(economy_accept_production_event(event(5, 1, 90001.0), false));
    ItemStack stack{};
    stack.id = 77;
    stack.owner_id = 1;
    stack.item_type = type_of<Log>();
    stack.count = 3;
    economy_project_holding(&stack);
    economy_project_transaction(100, Transaction{.id = 9, .item_type = type_of<Log>(), .price = 2, .volume = 1});
    economy_project_quote({.exchange_id = 100, .order_id = 4, .item_type = type_of<Log>(), .price = 2, .volume = 1});
    economy_store_final_price({.item_type = type_of<Log>(), .price = 1, .game_day = 2});
    economy_store_daily_record({.gdp = {.game_day = 2}});
    economy_store_daily_player_wealth(2, {.owner_id = 1, .lines = {{type_of<Log>(), 3, 1, 3}}});
    economy_runtime.config_version = 1;

    // true has to come first: a reset with false drops the 11 active rows, and they could not be
    // expected afterwards.
    for (bool keep : {true, false}) {
        SCOPED_TRACE(keep);
        economy_reset_runtime(keep);
        const EconomyRuntime& economy = economy_runtime;
        EXPECT_FALSE(economy.initialized);
        // -1.0 stands for no epoch, because 0.0 is a valid one.
        EXPECT_EQ(-1.0, economy.accounting_epoch);
        EXPECT_EQ(0, economy.open_day);
        EXPECT_EQ(0, economy.first_day);
        EXPECT_FALSE(economy.first_day_partial);
        EXPECT_EQ(keep ? 11u : 0u, economy.configs.size());
        EXPECT_EQ(1, economy.config_version);
        EXPECT_TRUE(economy.frozen_configs.empty());
        EXPECT_TRUE(economy.holdings.empty());
        EXPECT_TRUE(economy.trades.empty());
        EXPECT_TRUE(economy.quotes.empty());
        EXPECT_TRUE(economy.quotes.in_order().empty());
        EXPECT_TRUE(economy.events.empty());
        EXPECT_TRUE(economy.closed_days.empty());
        // The indexes by owner and by day have to be emptied with their stores, or they would name
        // entries that are gone.
        EXPECT_TRUE(economy.holdings_by_owner.empty());
        EXPECT_TRUE(economy.events_by_day.empty());
        EXPECT_EQ(1u, economy.next_event_id.peek());
    }
}

TEST_F(Economy_Runtime, AcceptanceRefusesWhatCanCountTowardNoDay) {
    economy_initialize_runtime(1000.0, 1, {}, 0, false);
    struct Case {
        const char* name;
        EconomicProductionEvent event;
        bool accepted;
    };
    // The epoch is inclusive: 999.5 falls in day 1 too but is refused, while 1000.0 is taken.
    // 86400.5 belongs to day 2 while day 1 is open, so a time past the open day is no reason to
    // refuse.
    const Case cases[] = {
        {"no id", event(0, 1, 2000.0), false},
        {"no producer", event(1, 0, 2000.0), false},
        {"before the epoch", event(2, 1, 999.5), false},
        {"no number", event(3, 1, NaN), false},
        {"infinitely late", event(4, 1, INF), false},
        {"infinitely early", event(5, 1, -INF), false},
        {"at the epoch", event(6, 1, 1000.0), true},
        {"after it", event(7, 1, 86400.5), true},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.accepted, economy_accept_production_event(c.event, true)) << c.name;
        EXPECT_EQ(c.accepted, economy_runtime.events.contains(c.event.id)) << c.name;
    }
    // Only the accepted ones are written, each once.
    EXPECT_EQ((std::vector<economic_event_id>{6, 7}), persisted);
}

TEST_F(Economy_Runtime, ARepeatKeepsTheFirstCopyAndIsWrittenOnce) {
    EconomicProductionEvent first = event(40, 1, 12.5);
    EXPECT_TRUE(economy_accept_production_event(first, true));
    EconomicProductionEvent second = event(40, 2, 99.0);
    // A repeated id still returns true although its data is dropped, so the result does not tell a
    // repeat from a first acceptance.
    EXPECT_TRUE(economy_accept_production_event(second, true));
    ASSERT_EQ(1u, economy_runtime.events.size());
    EXPECT_EQ(1u, economy_runtime.events.at(40).producer_id);
    EXPECT_EQ(12.5, economy_runtime.events.at(40).game_created);
    EXPECT_EQ((std::vector<economic_event_id>{40}), persisted);
    // Accepted ids are never handed out again.
    EXPECT_EQ(41u, economy_allocate_event_id());

    // Events the load brings back are not written again.
    EXPECT_TRUE(economy_accept_production_event(event(50, 1, 13.0), false));
    EXPECT_EQ((std::vector<economic_event_id>{40}), persisted);
    // The counter stood at 42 after the last allocation; accepting 50 lifts it to 51, so loaded
    // ids are skipped too.
    EXPECT_EQ(51u, economy_allocate_event_id());
}

}  // namespace
