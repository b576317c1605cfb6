// The exchange subscriptions, the order and transaction states by id, and the players waiting for chunks.

#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"

#include "game/chunk/chunk.h"
#include "game/economy/exchange_market.h"
#include "game/object/records/exchange.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>

namespace {

using testing::ElementsAre;
using testing::UnorderedElementsAre;

// The subscriptions, states, marks and waiters live in globals that outlast a test, so each test
// starts and ends with both resets. One reset would not do, because the persistence reset leaves
// the chunk waiters in place.
class ExchangeAdapterState : public testing::Test {
protected:
    void SetUp() override {
        reset_server_persistence_state();
        reset_server_chunk_waiters();
    }
    void TearDown() override {
        reset_server_persistence_state();
        reset_server_chunk_waiters();
    }

    // Copies the list so that it can be compared by value. An exchange without an entry gives an
    // empty vector too, so a test that must tell a missing entry from an empty one has to check
    // the pointer itself.
    static std::vector<player_id> subscribers(block_id exchange) {
        const std::vector<player_id>* players = server_exchange_subscribers(exchange);
        return players ? *players : std::vector<player_id>{};
    }
};

TEST_F(ExchangeAdapterState, SubscribingAndUnsubscribingAnswerWhetherTheListChanged) {
    struct Step {
        const char* what;
        bool subscribe;
        block_id exchange;
        player_id player;
        bool answer;
        std::vector<player_id> listed_after;  // the players of exchange 5 afterwards
    };
    // The steps run on one shared state, so their order matters: each row starts from the list the
    // row before it left. Leaving moves the last player into the gap, so removing 1 from {1, 2, 3}
    // gives {3, 2} and the order of subscription is not kept. The rows for exchanges 0 and 6 still
    // compare the list of exchange 5, which a refused call must not touch.
    const Step steps[] = {
        {"first subscription", true, 5, 1, true, {1}},
        {"the same player again", true, 5, 1, false, {1}},
        {"exchange id 0", true, 0, 1, false, {1}},
        {"player id 0", true, 5, 0, false, {1}},
        {"a second player", true, 5, 2, true, {1, 2}},
        {"a third player", true, 5, 3, true, {1, 2, 3}},
        {"the first leaves, the last takes its place", false, 5, 1, true, {3, 2}},
        {"a player not listed", false, 5, 9, false, {3, 2}},
        {"player id 0 leaving", false, 5, 0, false, {3, 2}},
        {"an exchange without entry", false, 6, 3, false, {3, 2}},
        {"the next leaves", false, 5, 3, true, {2}},
        {"the last leaves", false, 5, 2, true, {}},
    };
    for (const Step& step : steps) {
        bool answer = step.subscribe ? server_subscribe_to_exchange(step.exchange, step.player)
                                     : server_unsubscribe_from_exchange(step.exchange, step.player);
        EXPECT_EQ(step.answer, answer) << step.what;
        EXPECT_EQ(step.listed_after, subscribers(5)) << step.what;
    }
    // The emptied entry is gone, not left behind empty; nothing was made for the refused ids.
    EXPECT_EQ(nullptr, server_exchange_subscribers(5));
    EXPECT_TRUE(exchange_subscriptions.empty());
}

TEST_F(ExchangeAdapterState, SubscriptionEntriesAreMadeOnlyWhenAskedForAndNeverForIdZero) {
    EXPECT_EQ(nullptr, server_exchange_subscription_state(4, false));
    EXPECT_EQ(nullptr, server_exchange_subscription_state(0, true));
    ExchangeSubscriptionState* made = server_exchange_subscription_state(4, true);
    ASSERT_NE(nullptr, made);
    EXPECT_EQ(4u, made->exchange_id);
    EXPECT_TRUE(made->players.empty());
    // Asking again with create hands back the entry already there. The size of 1 below also shows
    // that neither the plain lookup nor the request for id 0 added one.
    EXPECT_EQ(made, server_exchange_subscription_state(4, true));
    EXPECT_EQ(1u, exchange_subscriptions.size());
}

TEST_F(ExchangeAdapterState, LogoutLeavesEveryExchangeAndDropsTheEntriesItEmptied) {
    server_subscribe_to_exchange(10, 1);
    server_subscribe_to_exchange(20, 2);
    server_subscribe_to_exchange(20, 1);
    server_subscribe_to_exchange(30, 2);

    // Player 0 is in no list, so exchanges 10, 20 and 30 all keep their entries.
    server_remove_exchange_subscriptions_for_player(0);
    EXPECT_EQ(3u, exchange_subscriptions.size());

    // Player 1 was alone on exchange 10, so that entry goes; exchange 20 keeps player 2, and
    // exchange 30 never listed player 1. Three entries become two.
    server_remove_exchange_subscriptions_for_player(1);
    EXPECT_EQ(nullptr, server_exchange_subscribers(10));
    EXPECT_EQ(std::vector<player_id>{2}, subscribers(20));
    EXPECT_EQ(std::vector<player_id>{2}, subscribers(30));
    EXPECT_EQ(2u, exchange_subscriptions.size());
}

TEST_F(ExchangeAdapterState, AStateAdoptsTheFirstNonZeroExchangeAndKeepsIt) {
    struct Kind {
        const char* name;
        // The three tables hold different state types. Reducing each to a pointer to its
        // exchange_id lets one loop hold them all to the same rules.
        std::function<u64*(u64 id, block_id exchange, bool create)> exchange_of;  // null when no state
    };
    const Kind kinds[] = {
        {"bid order", [](u64 id, block_id exchange, bool create) {
             BidOrderPersistenceState* state = bid_order_persistence_state(id, exchange, create);
             return state ? &state->exchange_id : nullptr;
         }},
        {"ask order", [](u64 id, block_id exchange, bool create) {
             AskOrderPersistenceState* state = ask_order_persistence_state(id, exchange, create);
             return state ? &state->exchange_id : nullptr;
         }},
        {"transaction", [](u64 id, block_id exchange, bool create) {
             TransactionPersistenceState* state = transaction_persistence_state(id, exchange, create);
             return state ? &state->exchange_id : nullptr;
         }},
    };
    for (const Kind& kind : kinds) {
        EXPECT_EQ(nullptr, kind.exchange_of(3, 7, false)) << kind.name << ": a lookup without create makes nothing";
        EXPECT_EQ(nullptr, kind.exchange_of(0, 7, true)) << kind.name << ": id 0 never has a state";
        // Only the id has to be non-zero to create a state. With exchange 0 the state is made all
        // the same, its exchange still unknown until a later call names one.
        ASSERT_NE(nullptr, kind.exchange_of(3, 0, true)) << kind.name;
        EXPECT_EQ(0u, *kind.exchange_of(3, 0, false)) << kind.name;
        // The exchange is adopted even though create is false, so looking up an existing state can
        // write to it. After that neither 9 nor 0 replaces the 7, whatever create says.
        EXPECT_EQ(7u, *kind.exchange_of(3, 7, false)) << kind.name << ": 0 takes the first exchange offered";
        EXPECT_EQ(7u, *kind.exchange_of(3, 9, true)) << kind.name << ": a known exchange stays";
        EXPECT_EQ(7u, *kind.exchange_of(3, 0, false)) << kind.name;
    }
    const BidOrderPersistenceState& bid = bid_order_persistence_states.at(3);
    // Creation fills in the id but sets no flag: having a state does not by itself mean that a row
    // waits to be written.
    EXPECT_EQ(3u, bid.id);
    EXPECT_FALSE(bid.dirty || bid.saved || bid.delete_requested);
    EXPECT_FALSE(transaction_persistence_states.at(3).dirty || transaction_persistence_states.at(3).saved);

    remove_bid_order_persistence_state(3);
    remove_ask_order_persistence_state(3);
    remove_transaction_persistence_state(3);
    // Id 44 never had a state; removing it has no effect.
    remove_transaction_persistence_state(44);
    EXPECT_TRUE(bid_order_persistence_states.empty() && ask_order_persistence_states.empty() && transaction_persistence_states.empty());
}

TEST_F(ExchangeAdapterState, ReleasingAnExchangeRemovesOnlyItsOwnStatesAndSubscribers) {
    // Odd ids belong to exchange 7 and even ids to exchange 8, three of each per table. The
    // offsets 100 and 200 keep the id ranges of the tables apart, so that a mix-up between tables
    // would show in the lists below.
    for (u64 id = 1; id <= 6; ++id) {
        block_id exchange = id % 2 ? 7 : 8;
        bid_order_persistence_state(id, exchange, true);
        ask_order_persistence_state(id + 100, exchange, true);
        transaction_persistence_state(id + 200, exchange, true);
    }
    bid_order_persistence_state(50, 0, true);  // exchange not yet known
    server_subscribe_to_exchange(7, 1);
    server_subscribe_to_exchange(8, 1);

    // An unknown exchange is stored as 0, so releasing 0 must not count as a match for bid order
    // 50. All seven bid states stay: the six from the loop and number 50.
    release_server_exchange_adapter_state(0);
    EXPECT_EQ(7u, bid_order_persistence_states.size());
    release_server_exchange_adapter_state(7);

    // Reads only the keys, so it serves all three tables. The matchers below ignore order, since
    // the test does not rely on how a table is iterated.
    auto ids = [](const auto& table) {
        std::vector<u64> out;
        for (const auto& [id, state] : table) out.push_back(id);
        return out;
    };
    // Order 50 also outlives the release of exchange 7, because its own exchange is still 0.
    EXPECT_THAT(ids(bid_order_persistence_states), UnorderedElementsAre(2, 4, 6, 50));
    EXPECT_THAT(ids(ask_order_persistence_states), UnorderedElementsAre(102, 104, 106));
    EXPECT_THAT(ids(transaction_persistence_states), UnorderedElementsAre(202, 204, 206));
    EXPECT_EQ(nullptr, server_exchange_subscribers(7));
    EXPECT_EQ(std::vector<player_id>{1}, subscribers(8));
}

TEST_F(ExchangeAdapterState, ChunkWaitersAreListedOnceInOrderPerKey) {
    const chunk_key origin(0, 0);
    const chunk_key other(-3, 2);
    EXPECT_EQ(0, server_chunk_waiter_count(origin));
    EXPECT_EQ(nullptr, server_chunk_waiter_list(origin, false));
    EXPECT_TRUE(server_chunk_waiters.empty()) << "counting and looking up make no list";

    server_add_chunk_waiter(origin, 0);
    EXPECT_TRUE(server_chunk_waiters.empty()) << "player 0 is nobody";
    // The second add of player 4 is dropped and does not move the player, which leaves {4, 2}. The
    // same player may wait for another chunk at the same time, as each key has its own list.
    server_add_chunk_waiter(origin, 4);
    server_add_chunk_waiter(origin, 2);
    server_add_chunk_waiter(origin, 4);
    server_add_chunk_waiter(other, 4);
    EXPECT_EQ(2, server_chunk_waiter_count(origin));
    EXPECT_THAT(*server_chunk_waiter_list(origin, false), ElementsAre(4, 2));
    EXPECT_EQ(1, server_chunk_waiter_count(other));

    // Clearing a key that has no list does nothing, and clearing origin leaves the waiter of the
    // other key.
    server_clear_chunk_waiters(chunk_key(9, 9));
    server_clear_chunk_waiters(origin);
    EXPECT_EQ(0, server_chunk_waiter_count(origin));
    EXPECT_EQ(1, server_chunk_waiter_count(other));
    // With create a list is made even though nobody waits, so a non-null list does not mean that
    // it holds a player; the count does.
    ASSERT_NE(nullptr, server_chunk_waiter_list(origin, true));
    EXPECT_EQ(0, server_chunk_waiter_count(origin));
}

TEST_F(ExchangeAdapterState, TheResetsEmptyEverything) {
    server_subscribe_to_exchange(7, 1);
    bid_order_persistence_state(1, 7, true);
    ask_order_persistence_state(2, 7, true);
    // The mark also puts transaction 3 into exchange_row_marks. The reset has to empty that list
    // along with the tables, or it would go on naming a row whose state is gone.
    exchange_row_mark_dirty(*transaction_persistence_state(3, 7, true));
    server_add_chunk_waiter(chunk_key(1, 1), 1);

    reset_server_persistence_state();
    EXPECT_TRUE(exchange_row_marks.empty());
    EXPECT_TRUE(exchange_subscriptions.empty());
    EXPECT_TRUE(bid_order_persistence_states.empty());
    EXPECT_TRUE(ask_order_persistence_states.empty());
    EXPECT_TRUE(transaction_persistence_states.empty());
    EXPECT_EQ(1, server_chunk_waiter_count(chunk_key(1, 1))) << "the waiters have a reset of their own";
    reset_server_chunk_waiters();
    EXPECT_TRUE(server_chunk_waiters.empty());
}

// The flush visits the rows marked since it last took the list: each once, in the order of its first mark,
// whichever flag the marks set.
TEST_F(ExchangeAdapterState, MarksListEachRowOnceInTheOrderOfItsFirstMark) {
    using Mark = ExchangeRowMark;
    // The bid and the ask share id 5 on purpose: a mark is told apart by kind and id together, so
    // these must be listed as two rows.
    BidOrderPersistenceState& bid = *bid_order_persistence_state(5, 7, true);
    AskOrderPersistenceState& ask = *ask_order_persistence_state(5, 7, true);
    TransactionPersistenceState& fill = *transaction_persistence_state(6, 7, true);
    // The first marks come in the order ask, fill, bid. The three marks after them find `queued`
    // already set, so they change flags at most and add no entry.
    exchange_row_mark_dirty(ask);
    exchange_row_mark_dirty(fill);
    exchange_row_mark_dirty(bid);
    exchange_row_mark_dirty(ask);
    exchange_row_mark_delete(ask);
    exchange_row_mark_delete(bid);
    // A delete request does not clear dirty, so a row can carry both flags when the flush reaches
    // it.
    EXPECT_TRUE(ask.dirty && ask.delete_requested && ask.queued);
    EXPECT_TRUE(bid.dirty && bid.delete_requested && bid.queued);
    EXPECT_TRUE(fill.dirty && fill.queued);
    EXPECT_THAT(take_exchange_row_marks(), ElementsAre(Mark{EXCHANGE_ROW::ASK_ORDER, 5}, Mark{EXCHANGE_ROW::TRANSACTION, 6},
                                                       Mark{EXCHANGE_ROW::BID_ORDER, 5}));
    EXPECT_TRUE(exchange_row_marks.empty());
    // The taker clears `queued` as it handles each row; until then a new mark adds nothing.
    exchange_row_mark_dirty(ask);
    EXPECT_TRUE(exchange_row_marks.empty());
    // The row is still dirty here, yet the next mark lists it again: `queued`, not dirty, decides
    // whether a mark adds an entry.
    ask.queued = false;
    exchange_row_mark_dirty(ask);
    EXPECT_THAT(exchange_row_marks, ElementsAre(Mark{EXCHANGE_ROW::ASK_ORDER, 5}));
}

// The server's part of a chunk's teardown releases what the server keeps of its exchanges and the players
// waiting for it, and leaves each market to the game's own teardown, which frees it once.
TEST_F(ExchangeAdapterState, AChunkTeardownReleasesItsExchangesAndItsWaitersAndLeavesTheMarkets) {
    auto chunk = std::make_unique<Chunk>();
    chunk->key = chunk_key(2, 3);
    // Each exchange gets one order allocated on the heap, with ids 400 and 410, and a persistence
    // state under the same id. The market holds the order by raw pointer until
    // deinit_exchange_market is called below.
    for (block_id id : {40, 41}) {
        Exchange exchange{};
        exchange.block.id = id;
        BidOrder* bid = new BidOrder{};
        bid->id = id * 10;
        exchange.bid_orders.emplace(bid->id, bid);
        block_storage_add(&chunk->blocks, exchange);
        server_subscribe_to_exchange(id, 1);
        bid_order_persistence_state(id * 10, id, true);
    }
    // Exchange 99 with its order 990 is not in the chunk, and chunk (0, 0) is a different key.
    // Both must come through the teardown unchanged.
    server_subscribe_to_exchange(99, 1);
    bid_order_persistence_state(990, 99, true);
    server_add_chunk_waiter(chunk->key, 1);
    server_add_chunk_waiter(chunk_key(0, 0), 1);

    // The call is given only the chunk, so it has to find exchanges 40 and 41 through the chunk's
    // blocks. It must therefore run while they are still in the storage.
    deinit_chunk_contents_for_target(chunk.get());
    EXPECT_EQ(nullptr, server_exchange_subscribers(40));
    EXPECT_EQ(nullptr, server_exchange_subscribers(41));
    EXPECT_EQ(std::vector<player_id>{1}, subscribers(99));
    EXPECT_EQ(1u, bid_order_persistence_states.size());
    EXPECT_EQ(0, server_chunk_waiter_count(chunk->key));
    EXPECT_EQ(1, server_chunk_waiter_count(chunk_key(0, 0)));
    // The orders are still there after the server's part, so the test frees them itself. This has
    // to come before the storage is reset, while the exchanges can still be reached.
    bucket_array_for_each(&kind_array<Exchange>(&chunk->blocks), [](Exchange& exchange) {
        EXPECT_EQ(1u, exchange.bid_orders.size()) << "the market of " << exchange.block.id << " is the game's to free";
        deinit_exchange_market(&exchange);
    });
    reset_block_storage(&chunk->blocks);
}

}  // namespace
