// The exchange and economy queries from logged-in clients over real ENet loopback, through the dispatcher:
// what each answers, that an exchange that does not resolve gets nothing, the cut of a reply past what a
// client reads, and one reply for the same query asked again in one command stage. A (the caller) and B
// are logged in; C owns stacks but is not.

#include "game/economy/economy_config.h"
#include "game/economy/economy_ledger.h"
#include "targets/server/adapters/network/packet_queue.h"
#include "targets/server/adapters/network/query_replies.h"
#include "targets/server/adapters/network/rpc_market_handlers.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/runtime_state.h"
#include "tests/game/exchange_test_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"
#include "tests/support/world_state_messages.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using testing::IsEmpty;

constexpr std::uint16_t GET_ASK_ORDERS = 13;
constexpr std::uint16_t GET_BID_ORDERS = 14;
constexpr std::uint16_t GET_ECONOMY_SNAPSHOT = 15;
constexpr std::uint16_t GET_EXCHANGE_ITEMS = 16;
constexpr std::uint16_t GET_TRANSACTIONS = 18;
constexpr std::uint8_t BERRY = 1;
constexpr std::uint8_t GOLD = 2;
constexpr std::uint8_t LOG = 5;

// All four exchange queries take the same 24 bytes of arguments, the tile and then the exchange
// id, so one builder serves them and only the request id differs.
Bytes exchange_query(std::uint16_t id, world_tile tile, std::uint64_t exchange) {
    return client_packet::rpc(id, Wire_Writer().s64(tile.x).s64(tile.y).u64(exchange));
}

// Adds a server with two connected clients to the exchange world. The tests change the market
// directly and then send queries as A, so what they check is the reply, not how the market came to
// its state.
class ExchangeQueries : public Exchange_Test_World {
protected:
    void SetUp() override {
        Exchange_Test_World::SetUp();
        economy_reset_runtime(false);
        reset_server_exchange_adapter_state();
        // The tuples hold addresses, and the bindings copy only those, so writing through them
        // fills the members of the fixture.
        for (auto [client, peer, player] : {std::tuple{&a_, &a_peer_, A}, std::tuple{&b_, &b_peer_, B}}) {
            *client = std::make_unique<Test_Client>();
            *peer = server_.connect(**client);
            ASSERT_NE(nullptr, *peer);
            server_.log_in(player, *peer);
        }
    }
    void TearDown() override {
        // Replies are kept so that a repeated query can be answered from them. They must not
        // survive into the next test, which builds its own world.
        forget_query_replies();
        a_.reset();
        b_.reset();
        reset_server_exchange_adapter_state();
        economy_reset_runtime(false);
        Exchange_Test_World::TearDown();
    }

    // What A got for the requests, handled in one command stage.
    std::vector<Received_Packet> answers(const std::vector<Bytes>& requests) {
        // All requests are delivered before the command stage runs, so they share that one stage.
        // Requests sent in separate calls get separate stages, and the tests on repeated queries
        // depend on this difference.
        EXPECT_TRUE(server_.deliver(*a_, requests));
        std::vector<Received_Packet> got;
        // The loop keeps the returned list alive until it ends, so the bytes can be moved out of
        // it instead of copied.
        for (Bytes& bytes : server_.command_stage_answers(*a_, a_peer_)) got.push_back(Received_Packet{std::move(bytes)});
        return got;
    }
    std::vector<Received_Packet> answer(const Bytes& request) { return answers({request}); }

    // Writes trades straight into the book's fill list without matching orders. Id, price, volume
    // and time all grow with the index, so a single trade shows its position: index 4 of a series
    // from 100 has id 104, price 14, volume 5 and time 104.0.
    static void add_fills(ITEM_TYPE code, int count, transaction_id first_id) {
        OrderBook* book = get_orderbook(market(), code);
        for (int i = 0; i < count; ++i) {
            Transaction fill{};
            fill.id = first_id + static_cast<transaction_id>(i);
            fill.buyer_id = A;
            fill.seller_id = B;
            fill.item_type = book->item_type;
            fill.price = 10 + i;
            fill.volume = 1 + i;
            fill.game_created = 100.0 + i;
            book->fillbook.push_back(fill);
        }
    }

    Loopback_Server server_;
    std::unique_ptr<Test_Client> a_;
    std::unique_ptr<Test_Client> b_;
    ENetPeer* a_peer_ = nullptr;
    ENetPeer* b_peer_ = nullptr;
};

TEST_F(ExchangeQueries, TransactionsAreTheLatestSixteenOfEachKindOldestFirstKindsInTradeableOrder) {
    // Log's fills are older than the Berry ones; the reply still groups Berry first.
    add_fills(ITEM_TYPE::LOG, 3, 1);
    add_fills(ITEM_TYPE::BERRY, 20, 100);
    const std::vector<Received_Packet> got = answer(exchange_query(GET_TRANSACTIONS, EXCHANGE_TILE, EXCHANGE));
    ASSERT_EQ(1u, got.size());
    std::optional<Wire_Transactions_Snapshot> snapshot = read_transactions_snapshot(got[0]);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(EXCHANGE_TILE.x, snapshot->exchange_x);
    EXPECT_EQ(EXCHANGE_TILE.y, snapshot->exchange_y);
    EXPECT_EQ(EXCHANGE, snapshot->exchange);
    std::vector<std::uint64_t> ids;
    for (const Wire_Transaction& fill : snapshot->fills) ids.push_back(fill.id);
    std::vector<std::uint64_t> expected;
    // The 20 Berry trades have the ids 100 to 119. The latest sixteen are 104 to 119, so the four
    // oldest are cut, and the cut must be made at the old end.
    for (std::uint64_t id = 104; id < 120; ++id) expected.push_back(id);
    // Log has only three trades, below the limit, so all of them are listed. The limit counts for
    // each kind: one limit over both would leave 16 entries instead of 19.
    for (std::uint64_t id = 1; id <= 3; ++id) expected.push_back(id);
    EXPECT_EQ(expected, ids);
    // Fatal, because front and back below need a list that is not empty.
    ASSERT_EQ(19u, snapshot->fills.size());
    // Each trade whole: the 5th of 20 Berry fills, and Log's last.
    const Wire_Transaction& first = snapshot->fills.front();
    EXPECT_EQ(BERRY, first.item);
    EXPECT_EQ(A, first.buyer);
    EXPECT_EQ(B, first.seller);
    EXPECT_EQ(14, first.price);
    EXPECT_EQ(5, first.volume);
    EXPECT_EQ(104.0, first.game_created);
    EXPECT_EQ(LOG, snapshot->fills.back().item);
    EXPECT_EQ(3, snapshot->fills.back().volume);

    // A market without trades answers an empty list, not nothing.
    for (OrderBook* book : {get_orderbook(market(), ITEM_TYPE::BERRY), get_orderbook(market(), ITEM_TYPE::LOG)}) book->fillbook.clear();
    const std::vector<Received_Packet> none = answer(exchange_query(GET_TRANSACTIONS, EXCHANGE_TILE, EXCHANGE));
    // The empty answer is still one packet that can be read, which sets it apart from an exchange
    // that does not resolve, where no packet comes at all.
    ASSERT_EQ(1u, none.size());
    ASSERT_TRUE(read_transactions_snapshot(none[0]));
    EXPECT_THAT(read_transactions_snapshot(none[0])->fills, IsEmpty());
}

TEST_F(ExchangeQueries, OrderListsHoldEveryRestingOrderOfTheSideAndNoRemovedOne) {
    add_and_insert_ask(market(), ITEM_TYPE::BERRY, B, 9, 4);
    add_and_insert_ask(market(), ITEM_TYPE::LOG, C, 7, 2);
    AskOrder* gone = add_and_insert_ask(market(), ITEM_TYPE::LOG, A, 8, 1);
    // The order stays in the book and only carries the mark, so the reply has to filter it out
    // itself. If it did not, a third ask, by A at price 8, would be listed.
    gone->removed = true;
    // The only bid. It must be missing from the asks and be alone among the bids, which shows that
    // the two requests read different sides.
    add_and_insert_bid(market(), ITEM_TYPE::BERRY, A, 5, 10);
    struct Case {
        std::uint16_t request;
        std::uint8_t side;
        std::vector<std::string> orders;  // "owner item price volume", sorted
    } cases[] = {
        {GET_ASK_ORDERS, world_state_wire::ASK_ORDER, {"4 1 9 4", "5 5 7 2"}},
        {GET_BID_ORDERS, world_state_wire::BID_ORDER, {"3 1 5 10"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        const std::vector<Received_Packet> got = answer(exchange_query(c.request, EXCHANGE_TILE, EXCHANGE));
        ASSERT_EQ(1u, got.size());
        std::optional<Wire_Orders_Snapshot> snapshot = read_orders_snapshot(got[0]);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(c.side, snapshot->side);
        EXPECT_EQ(EXCHANGE, snapshot->exchange);
        std::vector<std::string> orders;
        for (const Wire_Order& order : snapshot->orders) orders.push_back(sprint("% % % %", order.owner, order.item, order.price, order.volume));
        // The order within the list is not part of this test, so both sides are compared sorted.
        // The text \"4 1 9 4\" is player B with Berry at price 9, volume 4.
        std::sort(orders.begin(), orders.end());
        EXPECT_EQ(c.orders, orders);
    }
}

TEST_F(ExchangeQueries, CustodyIsTheCallersOwnAndEmptyListsForACallerWithoutStacks) {
    // Other owners' stacks lie in the same exchange, so the empty list for A proves a filter by
    // owner and not merely an empty store.
    give(B, type_of<Gold>(), 7);
    give(C, type_of<Log>(), 5);
    std::vector<Received_Packet> got = answer(exchange_query(GET_EXCHANGE_ITEMS, EXCHANGE_TILE, EXCHANGE));
    ASSERT_EQ(1u, got.size());
    std::optional<Wire_Custody> custody = read_exchange_items_snapshot(got[0]);
    ASSERT_TRUE(custody);
    EXPECT_EQ(EXCHANGE, custody->exchange);
    EXPECT_THAT(custody->stacks, IsEmpty());

    // Now the reply must hold this one stack and still neither of the other two, which remain in
    // place.
    const item_id gold = give(A, type_of<Gold>(), 3);
    got = answer(exchange_query(GET_EXCHANGE_ITEMS, EXCHANGE_TILE, EXCHANGE));
    ASSERT_EQ(1u, got.size());
    custody = read_exchange_items_snapshot(got[0]);
    ASSERT_TRUE(custody);
    ASSERT_EQ(1u, custody->stacks.size());
    EXPECT_EQ(gold, custody->stacks[0].id);
    EXPECT_EQ(A, custody->stacks[0].owner);
    EXPECT_EQ(GOLD, custody->stacks[0].item);
    EXPECT_EQ(3, custody->stacks[0].count);
}

TEST_F(ExchangeQueries, AnExchangeThatDoesNotResolveGetsNothing) {
    // An ask, a trade and a stack of A's are put in place first, so silence below cannot come from
    // an exchange with nothing to show.
    add_and_insert_ask(market(), ITEM_TYPE::BERRY, B, 9, 4);
    add_fills(ITEM_TYPE::BERRY, 1, 1);
    give(A, type_of<Gold>(), 3);
    // Tile and id have to agree: the cases break one or the other, name a block that is not an
    // exchange, or leave both right and destroy the block.
    struct Case {
        const char* name;
        world_tile tile;
        std::uint64_t exchange;
        bool destroyed = false;
    } cases[] = {
        {"a chunk that is not loaded", {5000, 5000}, EXCHANGE},
        {"a wrong id", EXCHANGE_TILE, EXCHANGE + 1},
        {"the workshop's id", WORKSHOP_TILE, WORKSHOP},
        {"the exchange's id in another loaded chunk", WORKSHOP_TILE, EXCHANGE},
        {"a destroyed exchange", EXCHANGE_TILE, EXCHANGE, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The state is put back after each case. Left destroyed, the exchange would also fail to
        // answer the closing request, which shows that the valid address works.
        const BLOCK_STATE before = market()->block.state;
        if (c.destroyed) market()->block.state = BLOCK_STATE::DESTROYED;
        for (std::uint16_t request : {GET_ASK_ORDERS, GET_BID_ORDERS, GET_EXCHANGE_ITEMS, GET_TRANSACTIONS}) {
            EXPECT_THAT(answer(exchange_query(request, c.tile, c.exchange)), IsEmpty()) << request;
        }
        market()->block.state = before;
    }
    // The same requests at the exchange itself are answered: the cases above were refused for their address.
    EXPECT_EQ(1u, answer(exchange_query(GET_ASK_ORDERS, EXCHANGE_TILE, EXCHANGE)).size());
}

// A client reads at most 4096 elements into one list.
TEST_F(ExchangeQueries, ABookOfMoreOrdersThanAClientReadsIsCutWithOneWarningPerFrame) {
    // One order more than fits in a reply. Prices repeat from 10 to 16, so many orders share a
    // price and the cut falls among equal ones.
    for (int i = 0; i < 4097; ++i) add_and_insert_ask(market(), ITEM_TYPE::BERRY, B, 10 + i % 7, 1);
    Log_Capture capture;
    // Two stages of one frame: the second builds its reply again but writes no second warning.
    for (int stage = 0; stage < 2; ++stage) {
        const std::vector<Received_Packet> got = answer(exchange_query(GET_ASK_ORDERS, EXCHANGE_TILE, EXCHANGE));
        ASSERT_EQ(1u, got.size());
        std::optional<Wire_Orders_Snapshot> snapshot = read_orders_snapshot(got[0]);
        ASSERT_TRUE(snapshot);
        // The reply is cut and still sent, and its announced count has to match what is really in
        // it, or the reader would fail.
        EXPECT_EQ(4096u, snapshot->orders.size());
    }
    const std::string warning = sprint("[Warning] [Network] ASK_ORDERS_SNAPSHOT for exchange % cut to 4096 of 4097 elements.\n", EXCHANGE);
    // The frame counter has not moved between the two stages, so the second cut stays silent
    // although it happened again.
    EXPECT_EQ(std::vector<std::string>{warning}, capture.matching("cut to"));

    // The next frame warns again; the other side of the same exchange has a warning of its own.
    server_runtime_state.frame_counter += 1;
    // A different total, 4100, makes the two warnings differ in their count as well as in their
    // name.
    for (int i = 0; i < 4100; ++i) add_and_insert_bid(market(), ITEM_TYPE::LOG, A, 1 + i % 5, 1);
    capture.clear();
    answers({exchange_query(GET_ASK_ORDERS, EXCHANGE_TILE, EXCHANGE), exchange_query(GET_BID_ORDERS, EXCHANGE_TILE, EXCHANGE)});
    EXPECT_EQ((std::vector<std::string>{warning, sprint("[Warning] [Network] BID_ORDERS_SNAPSHOT for exchange % cut to 4096 of 4100 elements.\n",
                                                      EXCHANGE)}),
              capture.matching("cut to"));
}

TEST_F(ExchangeQueries, TheSameQueryAgainInAStageGetsTheSameReplyAndTheNextStageSeesChanges) {
    add_and_insert_ask(market(), ITEM_TYPE::BERRY, B, 9, 4);
    const Bytes asks = exchange_query(GET_ASK_ORDERS, EXCHANGE_TILE, EXCHANGE);
    const Bytes economy = client_packet::rpc(GET_ECONOMY_SNAPSHOT);
    // The two queries alternate, so a repeat is recognised even with another query in between, and
    // not only when it follows directly.
    std::vector<Received_Packet> got = answers({asks, economy, asks, economy, asks});
    // Sharing a reply does not merge the requests: five questions still get five packets, in the
    // order they were asked.
    ASSERT_EQ(5u, got.size());
    EXPECT_EQ(got[0].bytes, got[2].bytes);
    EXPECT_EQ(got[0].bytes, got[4].bytes);
    EXPECT_EQ(got[1].bytes, got[3].bytes);
    ASSERT_TRUE(read_orders_snapshot(got[0]));
    EXPECT_EQ(1u, read_orders_snapshot(got[0])->orders.size());
    ASSERT_TRUE(read_economy_snapshot(got[1]));

    // A query of another player is its own, even in the same stage: B's answer names B's wealth.
    ASSERT_TRUE(server_.deliver(*b_, {economy}));
    ASSERT_TRUE(a_->send(economy));
    // Waits until the server has received A's packet without running the command stage, so that it
    // joins B's in the queue.
    ASSERT_TRUE(a_->wait_for_sends_acknowledged(server_.receive()));
    // Both queries must be waiting before the stage runs. Handled in two stages, they could not
    // show that a reply kept for one player is withheld from the other.
    ASSERT_EQ(2u, server_runtime_state.incoming_packets.size());
    process_server_commands();
    for (auto [client, peer, player] : {std::tuple{b_.get(), b_peer_, B}, std::tuple{a_.get(), a_peer_, A}}) {
        // One stage has answered two clients here, so each gets its own marker and is read
        // separately instead of through the helper, which covers only A.
        server_.send_marker(peer);
        ASSERT_TRUE(server_.wait_for_marker(*client));
        const std::vector<Received_Packet> own = Loopback_Server::before_marker(*client);
        // A's client is used again below, and its next answer must not include this one.
        client->clear_packets();
        ASSERT_EQ(1u, own.size());
        std::optional<Wire_Economy_Snapshot> snapshot = read_economy_snapshot(own[0]);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(player, snapshot->wealth_owner);
    }

    // After the stage the book changed: the same query now sees it.
    add_and_insert_ask(market(), ITEM_TYPE::LOG, C, 3, 1);
    got = answer(asks);
    ASSERT_EQ(1u, got.size());
    ASSERT_TRUE(read_orders_snapshot(got[0]));
    // The first ask and the new one. A reply kept from the earlier stage would still list a single
    // order.
    EXPECT_EQ(2u, read_orders_snapshot(got[0])->orders.size());

    // A clock set between two economy queries of one stage is seen by the second: the view is of its time.
    const WorldClock saved_clock = server_runtime_state.clock;
    const bool saved_switch = server_runtime_state.debug_requests;
    // The request in the middle, id 8, sets the world clock and is a debug request, so it would be
    // dropped with the switch off and the two economy replies would then have no reason to differ.
    server_runtime_state.debug_requests = true;
    server_runtime_state.clock.elapsed_game_seconds = 100.0;
    got = answers({economy, client_packet::rpc(8, Wire_Writer().f64(3600.0).f64(1.0)), economy});
    // Restored before the assertions, because a fatal one leaves the test at once and the changed
    // clock would stay behind for the tests that follow.
    server_runtime_state.clock = saved_clock;
    server_runtime_state.debug_requests = saved_switch;
    ASSERT_EQ(3u, got.size());
    ASSERT_TRUE(read_economy_snapshot(got[0]));
    ASSERT_TRUE(read_economy_snapshot(got[2]));
    // The clock went from 100 to 3600 between the two queries, so the second must be built anew
    // and not taken from the reply kept for the first.
    EXPECT_NE(got[0].bytes, got[2].bytes);
}

TEST_F(ExchangeQueries, TheEconomySnapshotIsTheCallersViewOfTheDayAtTheWorldClock) {
    init_economy_config();
    economy_reset_runtime(true);
    const f64 saved = server_runtime_state.clock.elapsed_game_seconds;
    // Ten seconds into the third day: 172810 / 86400 rounds down to 2, and days are counted from
    // 1, so the snapshot must say day 3.
    server_runtime_state.clock.elapsed_game_seconds = 2 * 86400.0 + 10.0;
    const std::vector<Received_Packet> got = answer(client_packet::rpc(GET_ECONOMY_SNAPSHOT));
    // The clock is global and has to be put back before the first assertion that can end the test.
    server_runtime_state.clock.elapsed_game_seconds = saved;
    ASSERT_EQ(1u, got.size());
    std::optional<Wire_Economy_Snapshot> snapshot = read_economy_snapshot(got[0]);
    ASSERT_TRUE(snapshot);
    EXPECT_EQ(3, snapshot->game_day);
    EXPECT_EQ(A, snapshot->wealth_owner);
    EXPECT_EQ(11u, snapshot->price_items.size());
}

}  // namespace
