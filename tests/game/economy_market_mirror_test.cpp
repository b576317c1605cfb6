// The economy's mirror of trades, quotes and holdings. The quote list is checked after every change against
// the plain list it stands for (a vector searched from the front), whole and kind by kind, because its order
// decides which of equally good quotes a price takes.

#include "game/economy/economy_ledger.h"

#include "game/object/records/item.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <vector>

namespace {

class Market_Mirror : public ::testing::Test {
protected:
    void SetUp() override { economy_reset_runtime(false); }
    void TearDown() override { economy_reset_runtime(false); }

    Scoped_Game_Root root;
};

bool same_quote(const EconomyQuote& a, const EconomyQuote& b) {
    return a.exchange_id == b.exchange_id && a.order_id == b.order_id && a.owner_id == b.owner_id &&
           a.item_type == b.item_type && a.price == b.price && a.volume == b.volume && a.is_bid == b.is_bid;
}

// The list as the economy defines it: the first quote with the same exchange, order and side is
// overwritten in place, else the quote goes to the end; a removal takes the first match out.
struct PlainQuotes {
    std::vector<EconomyQuote> list;

    std::vector<EconomyQuote>::iterator find(u64 exchange, u64 order, bool bid) {
        return std::find_if(list.begin(), list.end(), [&](const EconomyQuote& q) {
            return q.exchange_id == exchange && q.order_id == order && q.is_bid == bid;
        });
    }
    void put(const EconomyQuote& quote) {
        if (quote.order_id == 0 || !quote.item_type) return;
        auto found = find(quote.exchange_id, quote.order_id, quote.is_bid);
        if (found == list.end()) {
            list.push_back(quote);
        } else {
            *found = quote;
        }
    }
    void remove(u64 exchange, u64 order, bool bid) {
        auto found = find(exchange, order, bid);
        if (found != list.end()) list.erase(found);
    }
};

// The mirror holds exactly the plain list: in its order as a whole, kind by kind, and by key.
void expect_mirror_is(const PlainQuotes& plain, const std::vector<const TypeInfo*>& kinds) {
    const EconomyQuoteList& mirror = economy_runtime.quotes;
    ASSERT_EQ(plain.list.size(), mirror.size());
    const std::vector<EconomyQuote> whole = mirror.in_order();
    ASSERT_EQ(plain.list.size(), whole.size());
    for (std::size_t i = 0; i < whole.size(); ++i) ASSERT_TRUE(same_quote(plain.list[i], whole[i])) << "at " << i;
    for (const TypeInfo* kind : kinds) {
        std::vector<EconomyQuote> expected;
        for (const EconomyQuote& q : plain.list) {
            if (q.item_type == kind) expected.push_back(q);
        }
        std::vector<EconomyQuote> walked;
        mirror.for_each_of_kind(kind, [&](const EconomyQuote& q) { walked.push_back(q); });
        ASSERT_EQ(expected.size(), walked.size()) << kind->name;
        for (std::size_t i = 0; i < walked.size(); ++i) ASSERT_TRUE(same_quote(expected[i], walked[i])) << kind->name << " at " << i;
    }
    for (const EconomyQuote& q : plain.list) {
        const EconomyQuote* found = mirror.find(q.exchange_id, q.order_id, q.is_bid);
        ASSERT_NE(nullptr, found);
        ASSERT_TRUE(same_quote(q, *found));
    }
}

EconomyQuote quote(u64 exchange, u64 order, bool bid, const TypeInfo* kind, s64 price, s64 volume, player_id owner = 1) {
    return {.exchange_id = exchange, .order_id = order, .owner_id = owner, .item_type = kind, .price = price,
            .volume = volume, .is_bid = bid};
}

TEST_F(Market_Mirror, QuotesKeepTheListOrderThroughEachChange) {
    const TypeInfo* log = type_of<Log>();
    const TypeInfo* berry = type_of<Berry>();
    struct Step {
        const char* what;
        bool remove;
        EconomyQuote quote;
    };
    const Step steps[] = {
        {"bid 7 at 100", false, quote(100, 7, true, log, 5, 10)},
        {"ask 7 at 100 is another quote", false, quote(100, 7, false, log, 9, 4)},
        {"bid 7 at 200 is another quote", false, quote(200, 7, true, log, 5, 3)},
        {"a berry bid between them", false, quote(100, 8, true, berry, 2, 1)},
        {"a partial fill keeps bid 7's place", false, quote(100, 7, true, log, 5, 6)},
        {"order id 0 is ignored", false, quote(100, 0, true, log, 1, 1)},
        {"no kind is ignored", false, quote(100, 9, true, nullptr, 1, 1)},
        {"removing bid 7 at 100 leaves ask 7", true, quote(100, 7, true, log, 0, 0)},
        {"removing what is not there changes nothing", true, quote(100, 7, true, log, 0, 0)},
        {"bid 7 at 100 comes back at the end", false, quote(100, 7, true, log, 6, 2)},
        {"an overwrite to another kind keeps the place", false, quote(200, 7, true, berry, 3, 3)},
        {"and back again", false, quote(200, 7, true, log, 3, 3)},
    };
    PlainQuotes plain;
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        if (step.remove) {
            economy_remove_quote(step.quote.exchange_id, step.quote.order_id, step.quote.is_bid);
            plain.remove(step.quote.exchange_id, step.quote.order_id, step.quote.is_bid);
        } else {
            economy_project_quote(step.quote);
            plain.put(step.quote);
        }
        expect_mirror_is(plain, {log, berry});
    }
    EXPECT_EQ(4u, economy_runtime.quotes.size());
}

// Long runs of changes, with removals heavy enough that the kinds' lists are packed many times over and
// overwrites that move quotes between kinds.
TEST_F(Market_Mirror, QuotesFollowTheListOverLongRunsOfChanges) {
    const std::vector<const TypeInfo*> kinds = {type_of<Log>(), type_of<Berry>(), type_of<Bread>()};
    for (u32 seed : {1u, 2u, 3u}) {
        SCOPED_TRACE(seed);
        economy_reset_runtime(false);
        std::mt19937 random(seed);
        PlainQuotes plain;
        for (int i = 0; i < 3000; ++i) {
            const u64 exchange = 100 + random() % 3;
            const u64 order = 1 + random() % 150;
            const bool bid = random() % 2 == 0;
            const u32 roll = random() % 100;
            if (roll < 45) {
                economy_remove_quote(exchange, order, bid);
                plain.remove(exchange, order, bid);
            } else {
                // An order keeps its kind, except now and then, which the list must survive too.
                const TypeInfo* kind = roll < 50 ? kinds[random() % kinds.size()] : kinds[order % kinds.size()];
                const EconomyQuote q = quote(exchange, order, bid, kind, 1 + random() % 20, 1 + random() % 9,
                                             1 + random() % 4);
                economy_project_quote(q);
                plain.put(q);
            }
            if (i % 7 == 0 || i > 2900) {
                expect_mirror_is(plain, kinds);
                if (HasFatalFailure()) return;
            }
        }
        expect_mirror_is(plain, kinds);
    }
}

// Quotes that leave oldest first, as resting orders mostly do, many times over the length of the list, with
// now and then one from the middle: the lists drop their front and are packed both ways, and the index
// grows past its first sizes, while the mirror stays the plain list.
TEST_F(Market_Mirror, QuotesFollowTheListWhenTheOldestLeaveFirst) {
    const std::vector<const TypeInfo*> kinds = {type_of<Log>(), type_of<Berry>()};
    PlainQuotes plain;
    for (u64 next = 1; next <= 6000; ++next) {
        const EconomyQuote q = quote(100 + next % 3, next, next % 2 == 0, kinds[next % 5 == 0 ? 1 : 0],
                                     1 + static_cast<s64>(next % 13), 1 + static_cast<s64>(next % 5));
        economy_project_quote(q);
        plain.put(q);
        if (plain.list.size() > 700) {
            const EconomyQuote gone = next % 40 == 0 ? plain.list[plain.list.size() / 2] : plain.list.front();
            economy_remove_quote(gone.exchange_id, gone.order_id, gone.is_bid);
            plain.remove(gone.exchange_id, gone.order_id, gone.is_bid);
        }
        if (next % 250 == 0) {
            expect_mirror_is(plain, kinds);
            if (HasFatalFailure()) return;
        }
    }
    expect_mirror_is(plain, kinds);
}

// A kind's list emptied in different orders, twice over and with a quote moved in from another kind now and
// then, and then filled again: dead entries at the back, in the middle and at the front are dropped without
// losing or reordering a live one, an emptied list takes new quotes at the end, and quotes keep their places
// when their numbers have wrapped around the list's storage many times.
TEST_F(Market_Mirror, QuotesFollowTheListWhenAKindEmptiesAndFillsAgain) {
    const TypeInfo* log = type_of<Log>();
    const TypeInfo* berry = type_of<Berry>();
    struct Order {
        const char* what;
        // The index in the plain list of the log quote to take out next, given how many logs are left.
        std::size_t (*next)(std::size_t logs);
    };
    const Order orders[] = {
        {"oldest first", [](std::size_t) { return std::size_t{0}; }},
        {"newest first", [](std::size_t logs) { return logs - 1; }},
        {"from the middle", [](std::size_t logs) { return logs / 2; }},
        {"second oldest first", [](std::size_t logs) { return logs > 1 ? std::size_t{1} : std::size_t{0}; }},
    };
    for (const Order& order : orders) {
        SCOPED_TRACE(order.what);
        economy_reset_runtime(false);
        PlainQuotes plain;
        u64 next = 1;
        // A berry quote that stays throughout, so the whole list never empties with the kind.
        const EconomyQuote stays = quote(300, 9999, false, berry, 4, 4);
        economy_project_quote(stays);
        plain.put(stays);
        for (int round = 0; round < 3; ++round) {
            for (int i = 0; i < 300; ++i, ++next) {
                const EconomyQuote q = quote(100 + next % 2, next, next % 3 == 0, log, 1 + static_cast<s64>(next % 7), 2);
                economy_project_quote(q);
                plain.put(q);
                if (next % 50 == 0) {
                    // A berry quote overwritten as a log, which joins the log list at its own place.
                    const EconomyQuote moved = quote(200, next, true, berry, 3, 1);
                    economy_project_quote(moved);
                    plain.put(moved);
                    const EconomyQuote now_log = quote(200, next, true, log, 3, 1);
                    economy_project_quote(now_log);
                    plain.put(now_log);
                }
            }
            expect_mirror_is(plain, {log, berry});
            if (HasFatalFailure()) return;
            for (std::size_t removed = 0;; ++removed) {
                std::vector<std::size_t> logs;
                for (std::size_t i = 0; i < plain.list.size(); ++i) {
                    if (plain.list[i].item_type == log) logs.push_back(i);
                }
                if (logs.empty()) break;
                const EconomyQuote gone = plain.list[logs[order.next(logs.size())]];
                economy_remove_quote(gone.exchange_id, gone.order_id, gone.is_bid);
                plain.remove(gone.exchange_id, gone.order_id, gone.is_bid);
                if (removed % 37 == 0) {
                    expect_mirror_is(plain, {log, berry});
                    if (HasFatalFailure()) return;
                }
            }
            expect_mirror_is(plain, {log, berry});
            if (HasFatalFailure()) return;
        }
        EXPECT_EQ(1u, economy_runtime.quotes.size());
    }
}

TEST_F(Market_Mirror, TradesAreKeptOncePerTransaction) {
    const Transaction first{.id = 12, .buyer_id = 1, .seller_id = 2, .item_type = type_of<Log>(), .price = 5, .volume = 3,
                            .game_created = 40.0};
    economy_project_transaction(100, first);
    economy_project_transaction(100, first);
    ASSERT_EQ(1u, economy_runtime.trades.size());

    Transaction again = first;
    again.volume = 4;
    economy_project_transaction(200, again);
    economy_project_transaction(100, Transaction{.id = 0, .item_type = type_of<Log>(), .price = 1, .volume = 1});
    economy_project_transaction(100, Transaction{.id = 13, .item_type = type_of<Berry>(), .price = 2, .volume = 1});

    ASSERT_EQ(2u, economy_runtime.trades.size());
    const EconomyTradeRecord& kept = economy_runtime.trades.at(12);
    EXPECT_EQ(200u, kept.exchange_id);
    EXPECT_EQ(4, kept.transaction.volume);
    EXPECT_EQ(2u, kept.transaction.seller_id);
    EXPECT_EQ(40.0, kept.transaction.game_created);
    EXPECT_EQ(100u, economy_runtime.trades.at(13).exchange_id);
}

TEST_F(Market_Mirror, HoldingsFollowTheirStacks) {
    struct Case {
        const char* what;
        item_id id;
        player_id owner;
        s64 count;
        ITEM_STATE state;
        bool kept;
    };
    const Case cases[] = {
        {"a live stack", 5, 1, 3, ITEM_STATE::NONE, true},
        {"a reserved stack", 6, 1, 2, ITEM_STATE::RESERVED, true},
        {"a stack of nobody", 7, 0, 4, ITEM_STATE::NONE, true},
        {"id 0", 0, 1, 3, ITEM_STATE::NONE, false},
        {"count 0", 8, 1, 0, ITEM_STATE::NONE, false},
        {"a negative count", 9, 1, -2, ITEM_STATE::NONE, false},
        {"destroyed", 10, 1, 3, ITEM_STATE::DESTROYED, false},
        {"destroyed and reserved", 11, 1, 3, ITEM_STATE::DESTROYED_AND_RESERVED, false},
    };
    for (bool seeded : {true, false}) {
        SCOPED_TRACE(seeded ? "seeded" : "projected");
        economy_reset_runtime(false);
        for (const Case& c : cases) {
            SCOPED_TRACE(c.what);
            if (seeded) {
                economy_seed_holding({c.id, c.owner, type_of<Log>(), c.count, c.state});
            } else {
                ItemStack stack{};
                stack.id = c.id;
                stack.owner_id = c.owner;
                stack.item_type = type_of<Log>();
                stack.count = c.count;
                stack.state = c.state;
                economy_project_holding(&stack);
            }
            auto found = economy_runtime.holdings.find(c.id);
            ASSERT_EQ(c.kept, found != economy_runtime.holdings.end());
            if (!c.kept) continue;
            EXPECT_EQ(c.owner, found->second.owner_id);
            EXPECT_EQ(c.count, found->second.count);
            EXPECT_EQ(c.state, found->second.state);
        }
        EXPECT_EQ(3u, economy_runtime.holdings.size());
    }
}

TEST_F(Market_Mirror, AHoldingLeavesWhenItsStackDiesOrIsGone) {
    ItemStack stack{};
    stack.id = 5;
    stack.owner_id = 1;
    stack.item_type = type_of<Log>();
    stack.count = 3;
    economy_project_holding(&stack);
    stack.count = 0;
    economy_project_holding(&stack);
    EXPECT_FALSE(economy_runtime.holdings.contains(5));

    stack.count = 3;
    economy_project_holding(&stack);
    stack.state = ITEM_STATE::DESTROYED_AND_RESERVED;
    economy_project_holding(&stack);
    EXPECT_FALSE(economy_runtime.holdings.contains(5));

    economy_seed_holding({6, 1, type_of<Log>(), 2, ITEM_STATE::NONE});
    economy_project_holding(nullptr);
    economy_remove_holding(0);
    EXPECT_TRUE(economy_runtime.holdings.contains(6));
    economy_remove_holding(6);
    economy_remove_holding(6);
    EXPECT_TRUE(economy_runtime.holdings.empty());
}

}  // namespace
