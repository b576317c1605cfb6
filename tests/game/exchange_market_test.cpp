// The exchange's market on its own: books and lookups, custody, placement with matching and settlement,
// cancellation, the drop of removed orders and the life of the market beside its block.

#include "game/economy/tradeable_items.h"
#include "tests/game/exchange_conservation.h"
#include "tests/game/exchange_test_world.h"

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using R = EXCHANGE_ACTION_RESULT;

const TypeInfo* gold() { return type_of<Gold>(); }
const TypeInfo* berry() { return type_of<Berry>(); }

TEST(TradeableItems, TheEightNotedKindsAndNoOther) {
    const std::vector<const TypeInfo*> tradeable = {type_of<Berry>(),       type_of<ItemBed>(), type_of<ItemWheat>(),
                                                    type_of<Log>(),         type_of<IronOreItem>(), type_of<RawMeat>(),
                                                    type_of<Bread>(),       type_of<Flour>()};
    for (const TypeInfo* kind : tradeable) EXPECT_TRUE(item_type_is_tradeable(kind)) << type_display_name(kind);
    for (const TypeInfo* kind : {type_of<Gold>(), type_of<Axe>(), type_of<Pickaxe>(), type_of<Empty>(), type_of<Wall>()})
        EXPECT_FALSE(item_type_is_tradeable(kind)) << type_display_name(kind);
    EXPECT_FALSE(item_type_is_tradeable(nullptr));
}

TEST(ExchangeBooks, EveryTradeableCodeHasItsBookAndNoOtherCodeHasOne) {
    Exchange exchange{};
    for (u8 code = 0; code < 20; ++code) {
        OrderBook* book = get_orderbook(&exchange, ITEM_TYPE(code));
        const TypeInfo* kind = item_type_from_code(code);
        if (item_type_is_tradeable(kind)) {
            ASSERT_NE(book, nullptr) << int(code);
            EXPECT_EQ(book->item_type, kind) << int(code);
        } else {
            EXPECT_EQ(book, nullptr) << int(code);
        }
    }
    EXPECT_EQ(get_orderbook(nullptr, ITEM_TYPE::BERRY), nullptr);
}

struct ExchangeCustody : Exchange_Test_World {};

// Free 3 and 5 reserving 6: one reserved 6 and a free 2, never a third stack.
TEST_F(ExchangeCustody, ReservingJoinsOneReservedStack) {
    give(A, gold(), 3);
    give(A, gold(), 5);
    clear_journal();
    ASSERT_TRUE(reserve_exchange_asset(market(), A, gold(), 6));
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"6 R", "2"}));
    EXPECT_EQ(journal_lines(), (Lines{"ITEM UPDATE 3 Gold", "ITEM UPDATE 3 Gold", "ASSETS 3"}));
    // Releasing and reserving again keep to the same stacks.
    for (int round = 0; round < 20; ++round) {
        ASSERT_TRUE(release_exchange_asset(market(), A, gold(), 1 + round % 5));
        ASSERT_TRUE(reserve_exchange_asset(market(), A, gold(), 1 + round % 5));
    }
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"6 R", "2"}));
}

TEST_F(ExchangeCustody, SplitsOnlyWithoutAStackOfTheTargetState) {
    give(A, gold(), 10);
    clear_journal();
    ASSERT_TRUE(reserve_exchange_asset(market(), A, gold(), 4));
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"6", "4 R"}));
    EXPECT_EQ(journal_lines(), (Lines{"ITEM CREATE 3 Gold", "ITEM UPDATE 3 Gold", "ASSETS 3"}));
    // The whole free rest joins the reserved stack; the emptied stack is destroyed.
    ASSERT_TRUE(reserve_exchange_asset(market(), A, gold(), 6));
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"10 R"}));
    EXPECT_EQ(free_of(A, gold()), 0);
    EXPECT_EQ(reserved_of(A, gold()), 10);
}

TEST_F(ExchangeCustody, ZeroAmounts) {
    give(A, gold(), 5, true);
    struct Case {
        const char* name;
        bool (*operation)(Exchange*, player_id, const TypeInfo*, s64);
        bool result;
        bool records;
    };
    for (const Case& c : {Case{"reserve", reserve_exchange_asset, false, false},
                          Case{"release", release_exchange_asset, true, true},
                          Case{"consume", consume_reserved_exchange_asset, true, true},
                          Case{"credit", credit_exchange_asset, true, false}}) {
        clear_journal();
        EXPECT_EQ(c.operation(market(), A, gold(), 0), c.result) << c.name;
        EXPECT_EQ(journal_lines(), c.records ? Lines{"ASSETS 3"} : Lines{}) << c.name;
        EXPECT_EQ(stacks_of(A, gold()), (Lines{"5 R"})) << c.name;
        EXPECT_FALSE(c.operation(market(), A, gold(), -1)) << c.name;
        EXPECT_FALSE(c.operation(nullptr, A, gold(), 1)) << c.name;
    }
}

// A shortage is found before anything changes, even when free plus reserved would cover it.
TEST_F(ExchangeCustody, ShortagesChangeNothing) {
    give(A, gold(), 4);
    give(A, gold(), 3, true);
    give(B, gold(), 50);
    give(A, berry(), 50);
    clear_journal();
    EXPECT_FALSE(reserve_exchange_asset(market(), A, gold(), 5));
    EXPECT_FALSE(release_exchange_asset(market(), A, gold(), 4));
    EXPECT_FALSE(consume_reserved_exchange_asset(market(), A, gold(), 4));
    EXPECT_EQ(journal_lines(), Lines{});
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"4", "3 R"}));
}

TEST_F(ExchangeCustody, ConsumeCreditAndOthersStacks) {
    give(A, gold(), 2, true);
    give(B, gold(), 7);
    give(A, berry(), 9);
    give(A, gold(), 3, true);
    clear_journal();
    // Consuming all that is reserved destroys every reserved stack.
    ASSERT_TRUE(consume_reserved_exchange_asset(market(), A, gold(), 5));
    EXPECT_EQ(journal_lines(), (Lines{"ITEM DESTROY 3 Gold", "ITEM DESTROY 3 Gold", "ASSETS 3"}));
    EXPECT_EQ(reserved_of(A, gold()), 0);
    // A credit to a player without a free stack makes one; the next joins it.
    give(A, gold(), 4, true);
    ASSERT_TRUE(credit_exchange_asset(market(), A, gold(), 6));
    ASSERT_TRUE(credit_exchange_asset(market(), A, gold(), 1));
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"4 R", "7"}));
    // Nobody else's stacks moved.
    EXPECT_EQ(stacks_of(B, gold()), (Lines{"7"}));
    EXPECT_EQ(stacks_of(A, berry()), (Lines{"9"}));
}

// The custody index follows stacks that reach or leave the exchange by other paths.
TEST_F(ExchangeCustody, IndexFollowsRemovalsAndMovedSlots) {
    const item_id first = give(A, gold(), 3);
    give(B, gold(), 4);
    const item_id third = give(A, gold(), 5);
    EXPECT_EQ(free_of(A, gold()), 8);
    ASSERT_TRUE(remove_item_from_owner(first));  // the last slot moves into the gap
    EXPECT_EQ(free_of(A, gold()), 5);
    EXPECT_EQ(free_of(B, gold()), 4);
    ASSERT_TRUE(reserve_exchange_asset(market(), A, gold(), 5));
    EXPECT_TRUE(item_state_has(get_item(third)->state, ITEM_STATE::RESERVED));
}

struct ExchangeOrders : Exchange_Test_World {};

// Bid 5 × 10 against asks of 3 at 4 and 4 at 5: two fills at the resting prices, a refund of 3, the bid
// resting with 3 and 15 Gold reserved. Credits that need new stacks come before the consumes.
TEST_F(ExchangeOrders, BidFillsTwoAsksAtTheirPricesWithItsRefund) {
    give(A, gold(), 100);
    give(B, berry(), 3);
    give(C, berry(), 4);
    ASSERT_EQ(exchange_place_ask(market(), B, berry(), 4, 3), R::OK);
    ASSERT_EQ(exchange_place_ask(market(), C, berry(), 5, 4), R::OK);
    clear_journal();
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 5, 10), R::OK);
    EXPECT_EQ(journal_lines(), (Lines{"ITEM CREATE 3 Gold", "ITEM UPDATE 3 Gold", "ASSETS 3",
                                      "ITEM CREATE 4 Gold", "ASSETS 4", "ITEM CREATE 3 Berry", "ITEM DESTROY 4 Berry",
                                      "TX 1", "ASK DESTROY 1",
                                      "ITEM CREATE 5 Gold", "ASSETS 5", "ITEM DESTROY 5 Berry", "TX 2", "ASK DESTROY 2",
                                      "BID CREATE 1"}));
    OrderBook* book = get_orderbook(market(), ITEM_TYPE::BERRY);
    ASSERT_EQ(book->fillbook.size(), 2u);
    EXPECT_EQ(book->fillbook[0].price, 4);
    EXPECT_EQ(book->fillbook[0].volume, 3);
    EXPECT_EQ(book->fillbook[1].price, 5);
    EXPECT_EQ(book->fillbook[1].volume, 4);
    EXPECT_EQ(book->fillbook[1].buyer_id, A);
    EXPECT_EQ(book->fillbook[1].seller_id, C);
    BidOrder* bid = get_best_bid(book);
    ASSERT_NE(bid, nullptr);
    EXPECT_EQ(bid->order.volume, 3);
    EXPECT_EQ(bid->limitlevel->volume, 3);
    EXPECT_EQ(get_best_ask(book), nullptr);
    EXPECT_TRUE(book->ask_levels.empty());
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"53", "15 R"}));
    EXPECT_EQ(stacks_of(A, berry()), (Lines{"7"}));
    EXPECT_EQ(stacks_of(B, gold()), (Lines{"12"}));
    EXPECT_EQ(stacks_of(C, gold()), (Lines{"20"}));
    EXPECT_TRUE(get_ask_order(market(), 1)->removed);
}

// Ask 3 × 5 against a resting bid of 6 × 2: one fill of 2 at 6; the ask rests with 3, its CREATE after
// the bid's DESTROY.
TEST_F(ExchangeOrders, AskFillsARestingBidAtTheBidsPrice) {
    give(B, gold(), 12);
    give(A, berry(), 5);
    ASSERT_EQ(exchange_place_bid(market(), B, berry(), 6, 2), R::OK);
    clear_journal();
    ASSERT_EQ(exchange_place_ask(market(), A, berry(), 3, 5), R::OK);
    EXPECT_EQ(journal_lines(), (Lines{"ITEM UPDATE 3 Berry", "ASSETS 3", "ITEM CREATE 3 Gold", "ITEM CREATE 4 Berry",
                                      "ASSETS 4", "ITEM DESTROY 4 Gold", "TX 1", "BID DESTROY 1", "ASK CREATE 1"}));
    OrderBook* book = get_orderbook(market(), ITEM_TYPE::BERRY);
    EXPECT_EQ(book->fillbook.at(0).price, 6);
    AskOrder* ask = get_best_ask(book);
    ASSERT_NE(ask, nullptr);
    EXPECT_EQ(ask->order.volume, 3);
    EXPECT_EQ(ask->order.price, 3);
    EXPECT_EQ(stacks_of(A, berry()), (Lines{"3 R"}));
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"12"}));
    EXPECT_EQ(stacks_of(B, berry()), (Lines{"2"}));
    EXPECT_EQ(get_best_bid(book), nullptr);
}

// Two asks at one price: the older fills first; a partial fill leaves it at the head with an UPDATE.
TEST_F(ExchangeOrders, FirstInFirstOutWithAPartialUpdateAtTheHead) {
    give(B, berry(), 5);
    give(C, berry(), 5);
    give(A, gold(), 100);
    ASSERT_EQ(exchange_place_ask(market(), B, berry(), 4, 5), R::OK);
    ASSERT_EQ(exchange_place_ask(market(), C, berry(), 4, 5), R::OK);
    clear_journal();
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 4, 2), R::OK);
    const Lines lines = journal_lines();
    // The incoming bid is finished first (filled: DESTROY), then the resting ask (UPDATE).
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ((Lines{lines[lines.size() - 2], lines.back()}), (Lines{"BID DESTROY 1", "ASK UPDATE 1"}));
    OrderBook* book = get_orderbook(market(), ITEM_TYPE::BERRY);
    AskOrder* head = get_best_ask(book);
    ASSERT_NE(head, nullptr);
    EXPECT_EQ(head->id, 1u);
    EXPECT_EQ(head->order.volume, 3);
    EXPECT_EQ(head->next->id, 2u);
    EXPECT_EQ(head->limitlevel->volume, 8);
    EXPECT_EQ(book->fillbook.at(0).seller_id, B);
    // The bid was filled at once: DESTROY only, and its level went.
    EXPECT_EQ(std::count(lines.begin(), lines.end(), "BID CREATE 1"), 0);
    EXPECT_TRUE(book->bidbook.tree.empty());
    EXPECT_TRUE(book->bid_levels.empty());
}

TEST_F(ExchangeOrders, EqualPricesCrossOneBelowRests) {
    give(B, berry(), 2);
    give(A, gold(), 100);
    ASSERT_EQ(exchange_place_ask(market(), B, berry(), 5, 1), R::OK);
    clear_journal();
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 4, 1), R::OK);
    EXPECT_EQ(journal_lines().back(), "BID CREATE 1");
    EXPECT_TRUE(get_orderbook(market(), ITEM_TYPE::BERRY)->fillbook.empty());
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 5, 1), R::OK);
    EXPECT_EQ(get_orderbook(market(), ITEM_TYPE::BERRY)->fillbook.size(), 1u);
    EXPECT_EQ(get_best_ask(get_orderbook(market(), ITEM_TYPE::BERRY)), nullptr);
}

TEST_F(ExchangeOrders, RefusalsChangeNothing) {
    give(A, gold(), 100);
    give(A, berry(), 3);
    give(A, type_of<Axe>(), 1);
    constexpr s64 MAX = 9223372036854775807;
    struct Case {
        const char* name;
        bool bid;
        player_id player;
        const TypeInfo* kind;
        s64 price;
        s64 volume;
        R result;
    };
    for (const Case& c : {
             Case{"gold", true, A, type_of<Gold>(), 1, 1, R::INVALID_REQUEST},
             Case{"axe ask", false, A, type_of<Axe>(), 1, 1, R::INVALID_REQUEST},
             Case{"pickaxe", true, A, type_of<Pickaxe>(), 1, 1, R::INVALID_REQUEST},
             Case{"no player", true, 99, berry(), 1, 1, R::INVALID_REQUEST},
             Case{"price 0", true, A, berry(), 0, 1, R::INVALID_REQUEST},
             Case{"volume 0", false, A, berry(), 1, 0, R::INVALID_REQUEST},
             Case{"negative price", false, A, berry(), -3, 1, R::INVALID_REQUEST},
             // The product exactly the largest s64 passes the overflow test and fails for want of Gold.
             Case{"at the boundary", true, A, berry(), 7, MAX / 7, R::INSUFFICIENT_GOLD},
             Case{"past the boundary", true, A, berry(), 7, MAX / 7 + 1, R::INVALID_REQUEST},
             Case{"gold short", true, A, berry(), 101, 1, R::INSUFFICIENT_GOLD},
             Case{"items short", false, A, berry(), 1, 4, R::INSUFFICIENT_ITEMS},
         }) {
        clear_journal();
        const R result = c.bid ? exchange_place_bid(market(), c.player, c.kind, c.price, c.volume)
                               : exchange_place_ask(market(), c.player, c.kind, c.price, c.volume);
        EXPECT_EQ(result, c.result) << c.name;
        EXPECT_EQ(journal_lines(), Lines{}) << c.name;
        EXPECT_TRUE(market()->bid_orders.empty() && market()->ask_orders.empty()) << c.name;
    }
    EXPECT_EQ(exchange_place_bid(nullptr, A, berry(), 1, 1), R::INVALID_REQUEST);
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"100"}));
    EXPECT_EQ(stacks_of(A, berry()), (Lines{"3"}));
}

// A player's bid trades against the same player's ask; custody moves within that player.
TEST_F(ExchangeOrders, SelfTrade) {
    give(A, gold(), 30);
    give(A, berry(), 4);
    ASSERT_EQ(exchange_place_ask(market(), A, berry(), 3, 4), R::OK);
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 5, 4), R::OK);
    EXPECT_EQ(free_of(A, gold()), 30);
    EXPECT_EQ(reserved_of(A, gold()), 0);
    EXPECT_EQ(free_of(A, berry()), 4);
    EXPECT_EQ(reserved_of(A, berry()), 0);
    EXPECT_EQ(get_orderbook(market(), ITEM_TYPE::BERRY)->fillbook.at(0).price, 3);
}

// The buyer's new Berry stack is refused (its id is taken): custody, both orders and their level stay as
// they were, the incoming bid rests with its CREATE, and matching stopped.
TEST_F(ExchangeOrders, RefusedCreditMidSettlementChangesNoCustody) {
    give(A, gold(), 100);
    give(B, gold(), 1);  // the seller's Gold credit joins this stack
    const item_id berries = give(B, berry(), 5);
    ASSERT_EQ(exchange_place_ask(market(), B, berry(), 4, 5), R::OK);
    // The next item id is one that exists, so the placement of a new stack is refused.
    const u64 next_item = world.item_ids.peek();
    // Reserving the bid's Gold splits A's stack (a new stack), so the collision is set up after it: the
    // bid is placed by hand, reservation first.
    ASSERT_TRUE(reserve_exchange_asset(market(), A, gold(), 20));
    BidOrder* bid = add_and_insert_bid(market(), ITEM_TYPE::BERRY, A, 4, 5);
    ASSERT_NE(bid, nullptr);
    clear_journal();
    world.item_ids.set(berries);
    match_and_update(market(), bid);
    world.item_ids.set(next_item + 100);
    EXPECT_EQ(stacks_of(A, gold()), (Lines{"80", "20 R"}));
    EXPECT_EQ(stacks_of(A, berry()), Lines{});
    EXPECT_EQ(stacks_of(B, gold()), (Lines{"1"}));
    EXPECT_EQ(stacks_of(B, berry()), (Lines{"5 R"}));
    OrderBook* book = get_orderbook(market(), ITEM_TYPE::BERRY);
    EXPECT_TRUE(book->fillbook.empty());
    EXPECT_EQ(get_best_ask(book)->order.volume, 5);
    EXPECT_EQ(get_best_bid(book), bid);
    EXPECT_EQ(bid->order.volume, 5);
    EXPECT_EQ(bid->limitlevel->volume, 5);
    EXPECT_EQ(bid->limitlevel->head, bid);
    EXPECT_FALSE(bid->removed);
    const Lines lines = journal_lines();
    EXPECT_EQ(lines.back(), "BID CREATE 1");
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(), [](const std::string& l) { return l.starts_with("TX"); }), 0);
}

struct ExchangeConservation : Exchange_Conservation_Run {
    // The destroy path takes destroyed stacks out of the world once their change was consumed.
    void sweep_destroyed() {
        std::vector<item_id> gone;
        for (const ItemSlot& slot : market()->item_slots.slots) {
            const ItemStack* stack = slot_get_stack(&slot);
            if (stack && item_state_has(stack->state, ITEM_STATE::DESTROYED)) gone.push_back(stack->id);
        }
        for (item_id id : gone) ASSERT_TRUE(remove_item_from_owner(id));
    }
};

TEST_F(ExchangeConservation, LongRandomRunKeepsCustodyAndBooksSound) {
    give_starting_custody();
    for (int step = 0; step < 2500; ++step) {
        random_step(step);
        sweep_destroyed();
        clear_journal();
        // Dropping removed orders as the projection would.
        std::vector<std::pair<ORDER_TYPE, u64>> removed;
        for (const auto& [id, order] : market()->bid_orders)
            if (order->removed && pick(0, 1)) removed.emplace_back(ORDER_TYPE::BIDORDER, id);
        for (const auto& [id, order] : market()->ask_orders)
            if (order->removed && pick(0, 1)) removed.emplace_back(ORDER_TYPE::ASKORDER, id);
        for (const auto& [code, id] : removed) ASSERT_TRUE(remove_projected_exchange_order(market(), code, id));

        check_step(step);
        if (HasFatalFailure()) return;
    }
    EXPECT_GT(fills, 200);
    EXPECT_GT(refused_steps, 100);
    // Custody did not fragment: each player holds at most a free and a reserved stack of each kind.
    for (player_id p : PLAYERS)
        for (const TypeInfo* kind : {gold(), kinds[0], kinds[1]}) EXPECT_LE(stacks_of(p, kind).size(), 2u);
}

struct ExchangeCancel : Exchange_Test_World {
    void SetUp() override {
        Exchange_Test_World::SetUp();
        give(A, gold(), 1000);
        give(B, gold(), 1000);
    }
};

TEST_F(ExchangeCancel, MiddleOrderOfALevelAndALevelThatIsNotTheBest) {
    for (s64 volume : {1, 2, 3}) ASSERT_EQ(exchange_place_bid(market(), A, berry(), 5, volume), R::OK);
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 9, 1), R::OK);
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 7, 1), R::OK);
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 3, 1), R::OK);
    OrderBook* book = get_orderbook(market(), ITEM_TYPE::BERRY);
    clear_journal();
    ASSERT_EQ(exchange_cancel_order(market(), A, ORDER_TYPE::BIDORDER, 2), R::OK);
    EXPECT_EQ(journal_lines(), (Lines{"ITEM UPDATE 3 Gold", "ITEM UPDATE 3 Gold", "ASSETS 3", "BID DESTROY 2"}));
    BidLimitLevel* five = book->bid_levels.at(5);
    EXPECT_EQ(five->volume, 4);
    EXPECT_EQ(five->head->id, 1u);
    EXPECT_EQ(five->head->next->id, 3u);
    EXPECT_EQ(five->tail->previous->id, 1u);
    // The only order of the level at 7 (not the best): the level leaves, the heap keeps its order.
    ASSERT_EQ(exchange_cancel_order(market(), A, ORDER_TYPE::BIDORDER, 5), R::OK);
    EXPECT_FALSE(book->bid_levels.contains(7));
    std::vector<s64> drained;
    for (BidLimitLevel* level : book->bidbook.tree) drained.push_back(level->price);
    EXPECT_EQ(drained.size(), 3u);
    for (std::size_t i = 1; i < book->bidbook.tree.size(); ++i)
        EXPECT_GE(book->bidbook.tree[(i - 1) / 2]->price, book->bidbook.tree[i]->price);
    EXPECT_EQ(get_best_bid(book)->id, 4u);
    // Reserved Gold is what the resting bids hold: 5 × (1 + 3) + 9 + 3.
    EXPECT_EQ(reserved_of(A, gold()), 32);
}

TEST_F(ExchangeCancel, RefusalsAndThePartlyFilledRelease) {
    give(B, berry(), 6);
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 7, 10), R::OK);
    ASSERT_EQ(exchange_place_ask(market(), B, berry(), 7, 6), R::OK);  // fills 6, leaves 4
    give(B, berry(), 1);
    ASSERT_EQ(exchange_place_ask(market(), B, berry(), 50, 1), R::OK);  // ask id 2
    struct Case {
        const char* name;
        player_id player;
        ORDER_TYPE code;
        u64 id;
    };
    for (const Case& c : {Case{"another's", B, ORDER_TYPE::BIDORDER, 1}, Case{"wrong side", A, ORDER_TYPE::ASKORDER, 1},
                          Case{"no such order", A, ORDER_TYPE::BIDORDER, 9}, Case{"bad code", A, ORDER_TYPE::NONE, 1},
                          Case{"code 3", A, ORDER_TYPE(3), 1}, Case{"no player", 99, ORDER_TYPE::BIDORDER, 1},
                          Case{"another's ask", A, ORDER_TYPE::ASKORDER, 2}}) {
        clear_journal();
        EXPECT_EQ(exchange_cancel_order(market(), c.player, c.code, c.id), R::INVALID_REQUEST) << c.name;
        EXPECT_EQ(journal_lines(), Lines{}) << c.name;
    }
    EXPECT_EQ(exchange_cancel_order(nullptr, A, ORDER_TYPE::BIDORDER, 1), R::INVALID_REQUEST);
    EXPECT_EQ(reserved_of(A, gold()), 28);
    const s64 free_before = free_of(A, gold());
    ASSERT_EQ(exchange_cancel_order(market(), A, ORDER_TYPE::BIDORDER, 1), R::OK);
    EXPECT_EQ(free_of(A, gold()), free_before + 28);
    EXPECT_EQ(reserved_of(A, gold()), 0);
    // Cancelled, still found until dropped, never cancelled again.
    EXPECT_NE(get_bid_order(market(), 1), nullptr);
    EXPECT_EQ(exchange_cancel_order(market(), A, ORDER_TYPE::BIDORDER, 1), R::INVALID_REQUEST);
    EXPECT_EQ(get_bid_order(market(), 1)->order.volume, 4);
}

TEST_F(ExchangeCancel, RemovedOrderIsDroppedOnce) {
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 5, 1), R::OK);
    EXPECT_FALSE(remove_projected_exchange_order(market(), ORDER_TYPE::BIDORDER, 1));  // still resting
    EXPECT_NE(get_bid_order(market(), 1), nullptr);
    ASSERT_EQ(exchange_cancel_order(market(), A, ORDER_TYPE::BIDORDER, 1), R::OK);
    EXPECT_FALSE(remove_projected_exchange_order(market(), ORDER_TYPE::ASKORDER, 1));
    EXPECT_FALSE(remove_projected_exchange_order(market(), ORDER_TYPE::BIDORDER, 0));
    EXPECT_FALSE(remove_projected_exchange_order(nullptr, ORDER_TYPE::BIDORDER, 1));
    EXPECT_TRUE(remove_projected_exchange_order(market(), ORDER_TYPE::BIDORDER, 1));
    EXPECT_FALSE(remove_projected_exchange_order(market(), ORDER_TYPE::BIDORDER, 1));
    EXPECT_EQ(get_bid_order(market(), 1), nullptr);
}

struct ExchangeLife : Exchange_Test_World {};

TEST_F(ExchangeLife, EachContentAloneMakesTheMarketNotEmpty) {
    EXPECT_FALSE(exchange_authoritative_runtime_is_empty(nullptr));
    EXPECT_TRUE(exchange_authoritative_runtime_is_empty(market()));
    struct Case {
        const char* name;
        void (*fill)(Exchange*);
    };
    for (const Case& c : {
             Case{"removed bid",
                  [](Exchange* e) {
                      BidOrder* bid = new BidOrder{};
                      bid->id = 1;
                      bid->removed = true;
                      e->bid_orders.emplace(1, bid);
                  }},
             Case{"bid level", [](Exchange* e) { heap_insert(&e->books.flour.bidbook, new BidLimitLevel{3, 0, nullptr, nullptr}); }},
             Case{"ask level", [](Exchange* e) { heap_insert(&e->books.log.askbook, new AskLimitLevel{3, 0, nullptr, nullptr}); }},
             Case{"fill", [](Exchange* e) { e->books.bread.fillbook.push_back(Transaction{}); }},
             Case{"empty slot", [](Exchange* e) { e->item_slots.slots.push_back(ItemSlot{}); }},
         }) {
        c.fill(market());
        EXPECT_FALSE(exchange_authoritative_runtime_is_empty(market())) << c.name;
        deinit_exchange_authoritative_runtime(market());
        EXPECT_TRUE(exchange_authoritative_runtime_is_empty(market())) << c.name;
    }
}

// Orders resting and removed, levels on both sides and fills: the teardown frees each once (the address
// sanitizer sees a leak or a double free) and takes custody out of the world.
TEST_F(ExchangeLife, TeardownFreesEverything) {
    give(A, gold(), 500);
    give(B, berry(), 20);
    const item_id free_gold = give(C, gold(), 3);
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 5, 4), R::OK);
    ASSERT_EQ(exchange_place_bid(market(), A, berry(), 6, 4), R::OK);
    ASSERT_EQ(exchange_place_ask(market(), B, berry(), 6, 5), R::OK);  // fills the bid at 6, rests 1
    ASSERT_EQ(exchange_place_ask(market(), B, berry(), 9, 2), R::OK);
    ASSERT_EQ(exchange_place_ask(market(), B, berry(), 9, 2), R::OK);
    ASSERT_EQ(exchange_place_bid(market(), A, type_of<Log>(), 2, 1), R::OK);
    ASSERT_FALSE(exchange_authoritative_runtime_is_empty(market()));
    deinit_exchange_authoritative_runtime(market());
    EXPECT_TRUE(exchange_authoritative_runtime_is_empty(market()));
    EXPECT_EQ(get_item_raw(free_gold), nullptr);
    EXPECT_TRUE(market()->custody_stacks.empty());
    EXPECT_TRUE(market()->fills.empty());
    deinit_exchange_authoritative_runtime(nullptr);
}

TEST_F(ExchangeLife, SpawnAndUndo) {
    Chunk* chunk = get_chunk(chunk_key(1, 0));
    ASSERT_NE(chunk, nullptr);
    const world_tile tile{50, 10};
    const BlockSpawnResult spawned = spawn_exchange(A, tile);
    ASSERT_TRUE(spawned.ok);
    Exchange* exchange = get_kind_from_chunk<Exchange>(tile, spawned.id);
    ASSERT_NE(exchange, nullptr);
    EXPECT_EQ(exchange->block.owner_id, A);
    EXPECT_TRUE(exchange_authoritative_runtime_is_empty(exchange));
    // An id that is no exchange of the tile's chunk: nothing happens.
    EXPECT_FALSE(remove_exchange_from_world(tile, spawned.id + 1000));
    EXPECT_FALSE(remove_exchange_from_world(tile, WORKSHOP));
    EXPECT_NE(get_kind_from_chunk<Exchange>(tile, spawned.id), nullptr);
    EXPECT_TRUE(remove_exchange_from_world(tile, spawned.id));
    EXPECT_EQ(get_kind_from_chunk_raw<Exchange>(tile, spawned.id), nullptr);
}

using ExchangeLifeDeathTest = ExchangeLife;

TEST_F(ExchangeLifeDeathTest, UndoingAPopulatedExchangeStops) {
    give(A, gold(), 5);
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            install_project_logger();
            remove_exchange_from_world(EXCHANGE_TILE, EXCHANGE);
        },
        "cannot rollback populated Exchange id=101");
}

}  // namespace
