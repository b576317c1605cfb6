// The market's committed changes as the server follows them: the economy's mirror (quotes, trades,
// holdings), the persistence states the flush works from, and what each client receives over ENet loopback,
// checked after every change. Players A and B are logged in, A subscribes to the exchange, C is not logged in.

#include "targets/server/adapters/projections/exchange_projection.h"

#include "game/economy/economy_ledger.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"
#include "targets/server/runtime_state.h"
#include "tests/game/exchange_test_world.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using Lines = std::vector<std::string>;
using R = EXCHANGE_ACTION_RESULT;

constexpr std::uint8_t OBJECT_ORDER = 6;
constexpr std::uint8_t OBJECT_TRANSACTION = 10;
constexpr std::uint16_t EXCHANGE_ITEMS_SNAPSHOT_EVENT = 7;

// An EXCHANGE_ITEMS_SNAPSHOT as a client reads it: the exchange, then the stacks (object code, id, owner,
// kind, count, state) and their slots (holder kind and key, tile, index, stack id, state).
struct Items_View {
    std::int64_t x = 0, y = 0;
    std::uint64_t exchange = 0;
    std::vector<std::uint64_t> stack_ids;
    std::vector<std::int64_t> counts;
    std::vector<std::uint64_t> slot_stack_ids;
};

std::optional<Items_View> read_items_snapshot(const Received_Packet& packet) {
    std::optional<Rpc_Event> event = read_rpc_event(packet);
    if (!event || event->id != EXCHANGE_ITEMS_SNAPSHOT_EVENT) return std::nullopt;
    Wire_Reader r(event->arguments);
    Items_View view;
    view.x = r.s64();
    view.y = r.s64();
    view.exchange = r.u64();
    const std::int64_t stacks = r.s64();
    for (std::int64_t i = 0; i < stacks && !r.failed(); ++i) {
        r.u8();
        view.stack_ids.push_back(r.u64());
        r.u64();
        r.u8();
        view.counts.push_back(r.s64());
        r.u8();
    }
    const std::int64_t slots = r.s64();
    for (std::int64_t i = 0; i < slots && !r.failed(); ++i) {
        r.u8();
        r.u64();
        r.s64();
        r.s64();
        r.s64();
        view.slot_stack_ids.push_back(r.u64());
        r.u8();
    }
    if (r.failed() || !r.at_end()) return std::nullopt;
    return view;
}

// A received packet as a short line: "UPSERT ORDER", "UPDATE ORDER", "DESTROY ORDER", "UPSERT TRANSACTION",
// "ITEMS <stack count>", or "other".
std::string describe(const Received_Packet& packet) {
    if (std::optional<Items_View> items = read_items_snapshot(packet)) return sprint("ITEMS %", items->stack_ids.size());
    std::optional<Replication_Message> message = read_replication(packet);
    if (!message) return "other";
    const char* op = message->replication_type == replication_wire::UPSERT   ? "UPSERT"
                     : message->replication_type == replication_wire::UPDATE ? "UPDATE"
                     : message->replication_type == replication_wire::DESTROY ? "DESTROY"
                                                                              : "?";
    const char* object = message->object_type == OBJECT_ORDER         ? "ORDER"
                         : message->object_type == OBJECT_TRANSACTION ? "TRANSACTION"
                                                                      : "?";
    return sprint("% %", op, object);
}

class Exchange_Projection : public Exchange_Test_World {
protected:
    static constexpr std::size_t CLIENTS = 2;  // A and B

    void SetUp() override {
        Exchange_Test_World::SetUp();
        economy_reset_runtime(false);
        reset_server_exchange_adapter_state();
        reset_server_persistence_state();
        const player_id players[CLIENTS] = {A, B};
        for (std::size_t i = 0; i < CLIENTS; ++i) {
            clients_[i] = std::make_unique<Test_Client>();
            peers_[i] = server_.connect(*clients_[i]);
            ASSERT_NE(nullptr, peers_[i]);
            server_.log_in(players[i], peers_[i]);
        }
        server_.add_player(C, false);
        ASSERT_TRUE(server_subscribe_to_exchange(EXCHANGE, A));
    }
    void TearDown() override {
        for (auto& client : clients_) client.reset();
        reset_server_exchange_adapter_state();
        reset_server_persistence_state();
        economy_reset_runtime(false);
        Exchange_Test_World::TearDown();
    }

    // What A and B received since the last call, as short lines.
    std::array<Lines, CLIENTS> received() {
        std::array<Lines, CLIENTS> out;
        for (std::size_t i = 0; i < CLIENTS; ++i) server_.send_marker(peers_[i]);
        for (std::size_t i = 0; i < CLIENTS; ++i) {
            EXPECT_TRUE(server_.wait_for_marker(*clients_[i]));
            for (const Received_Packet& packet : Loopback_Server::before_marker(*clients_[i])) out[i].push_back(describe(packet));
            clients_[i]->clear_packets();
        }
        return out;
    }
    // The ITEMS snapshots A (0) or B (1) received since the last call.
    std::vector<Items_View> snapshots(std::size_t client) {
        server_.send_marker(peers_[client]);
        EXPECT_TRUE(server_.wait_for_marker(*clients_[client]));
        std::vector<Items_View> views;
        for (const Received_Packet& packet : Loopback_Server::before_marker(*clients_[client])) {
            if (std::optional<Items_View> view = read_items_snapshot(packet)) views.push_back(*view);
        }
        clients_[client]->clear_packets();
        return views;
    }

    static CommittedWorldChange change(CommittedWorldObjectKind kind, CommittedWorldOperation op, u64 id,
                                       u64 scope = EXCHANGE) {
        return {kind, op, id, 1, scope};
    }
    // Every change of the exchange's settled journal goes through the projection, as the consumer does.
    static void project_journal() {
        settle_committed_change_journal(journal());
        const std::vector<CommittedWorldChange> changes = journal()->changes;
        clear_journal();
        for (const CommittedWorldChange& c : changes) {
            switch (c.kind) {
                case CommittedWorldObjectKind::EXCHANGE_ASSETS:
                case CommittedWorldObjectKind::EXCHANGE_BID_ORDER:
                case CommittedWorldObjectKind::EXCHANGE_ASK_ORDER:
                case CommittedWorldObjectKind::EXCHANGE_TRANSACTION: project_server_exchange_change(c); break;
                default: break;
            }
        }
    }

    // The quote mirror in list order as "B|A id owner price×volume".
    static Lines quotes() {
        Lines lines;
        for (const EconomyQuote& q : economy_runtime.quotes.in_order()) {
            lines.push_back(sprint("% % % %x%", q.is_bid ? "B" : "A", q.order_id, q.owner_id, q.price, q.volume));
        }
        return lines;
    }
    // A bid order's state as "dirty saved delete" flags, or "none".
    static std::string bid_state(u64 id) {
        const BidOrderPersistenceState* s = bid_order_persistence_state(id, 0, false);
        return s ? sprint("%%%", int(s->dirty), int(s->saved), int(s->delete_requested)) : "none";
    }

    Loopback_Server server_;
    std::array<std::unique_ptr<Test_Client>, CLIENTS> clients_;
    std::array<ENetPeer*, CLIENTS> peers_{};
};

using enum CommittedWorldObjectKind;
constexpr CommittedWorldOperation CREATE = CommittedWorldOperation::CREATE;
constexpr CommittedWorldOperation UPDATE = CommittedWorldOperation::UPDATE;
constexpr CommittedWorldOperation MOVE = CommittedWorldOperation::MOVE;
constexpr CommittedWorldOperation DESTROY = CommittedWorldOperation::DESTROY;

TEST_F(Exchange_Projection, OrderChangesReachTheMirrorTheStatesAndTheClients) {
    BidOrder* bid = add_and_insert_bid(market(), ITEM_TYPE::BERRY, B, 5, 10);
    AskOrder* ask = add_and_insert_ask(market(), ITEM_TYPE::BERRY, C, 9, 4);
    ASSERT_TRUE(bid && ask);
    const u64 bid_id = bid->id;
    const u64 ask_id = ask->id;
    ASSERT_EQ(bid_id, ask_id);  // a bid and an ask share a number, and are still two quotes

    struct Step {
        const char* what;
        std::function<void()> before;
        CommittedWorldChange change;
        Lines quotes;
        std::string bid_state;
        Lines to_a, to_b;
    };
    const Step steps[] = {
        {"bid CREATE", [] {}, change(EXCHANGE_BID_ORDER, CREATE, bid_id), {"B 1 4 5x10"}, "100", {"UPSERT ORDER"}, {}},
        {"ask CREATE", [] {}, change(EXCHANGE_ASK_ORDER, CREATE, ask_id), {"B 1 4 5x10", "A 1 5 9x4"}, "100",
         {"UPSERT ORDER"}, {}},
        {"bid partly filled: UPDATE keeps its place", [&] { bid->order.volume = 6; },
         change(EXCHANGE_BID_ORDER, UPDATE, bid_id), {"B 1 4 5x6", "A 1 5 9x4"}, "100", {"UPDATE ORDER"}, {}},
        {"bid MOVE is mirrored, not sent", [&] { bid->order.volume = 5; }, change(EXCHANGE_BID_ORDER, MOVE, bid_id),
         {"B 1 4 5x5", "A 1 5 9x4"}, "100", {}, {}},
        {"bid cancelled: DESTROY to everyone, dropped at once", [&] { cancel_bid_order(market(), bid); },
         change(EXCHANGE_BID_ORDER, DESTROY, bid_id), {"A 1 5 9x4"}, "none", {"DESTROY ORDER"}, {"DESTROY ORDER"}},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.before();
        EXPECT_TRUE(project_server_exchange_change(step.change));
        EXPECT_EQ(step.quotes, quotes());
        EXPECT_EQ(step.bid_state, bid_state(bid_id));
        const auto got = received();
        EXPECT_EQ(step.to_a, got[0]);
        EXPECT_EQ(step.to_b, got[1]);
    }
    // Without a database connection no row can be waiting for its delete: the order is gone from its table.
    EXPECT_EQ(nullptr, get_bid_order(market(), bid_id));
    EXPECT_NE(nullptr, get_ask_order(market(), ask_id));
}

TEST_F(Exchange_Projection, WithoutSubscribersOnlyTheMirrorAndTheStatesFollow) {
    ASSERT_TRUE(server_unsubscribe_from_exchange(EXCHANGE, A));
    BidOrder* bid = add_and_insert_bid(market(), ITEM_TYPE::LOG, B, 3, 2);
    ASSERT_NE(nullptr, bid);
    for (CommittedWorldOperation op : {CREATE, UPDATE}) {
        EXPECT_TRUE(project_server_exchange_change(change(EXCHANGE_BID_ORDER, op, bid->id)));
    }
    EXPECT_EQ((Lines{"B 1 4 3x2"}), quotes());
    EXPECT_EQ("100", bid_state(bid->id));
    EXPECT_EQ((std::array<Lines, CLIENTS>{}), received());
}

// An order placed and filled in one frame reaches the projection as its DESTROY alone: no quote stays, the
// clients hear of an order they never saw, nothing is left to write, and the order is dropped at once. The
// trade is mirrored and written, and both players get their custody again.
TEST_F(Exchange_Projection, AnOrderPlacedAndFilledInOneFrameLeavesOnlyItsTrade) {
    give(A, type_of<Gold>(), 20);
    give(B, type_of<Berry>(), 3);
    ASSERT_EQ(R::OK, exchange_place_ask(market(), B, type_of<Berry>(), 4, 3));
    project_journal();
    ASSERT_EQ((Lines{"A 1 4 4x3"}), quotes());
    received();

    ASSERT_EQ(R::OK, exchange_place_bid(market(), A, type_of<Berry>(), 4, 3));
    project_journal();
    EXPECT_EQ(Lines{}, quotes());
    EXPECT_EQ(nullptr, get_bid_order(market(), 1));
    EXPECT_EQ(nullptr, get_ask_order(market(), 1));
    EXPECT_EQ("none", bid_state(1));
    EXPECT_EQ(nullptr, ask_order_persistence_state(1, 0, false));

    ASSERT_EQ(1u, economy_runtime.trades.size());
    const EconomyTradeRecord& trade = economy_runtime.trades.begin()->second;
    EXPECT_EQ(EXCHANGE, trade.exchange_id);
    EXPECT_EQ(A, trade.transaction.buyer_id);
    EXPECT_EQ(B, trade.transaction.seller_id);
    EXPECT_EQ(3, trade.transaction.volume);
    const TransactionPersistenceState* written = transaction_persistence_state(trade.transaction.id, 0, false);
    ASSERT_NE(nullptr, written);
    EXPECT_TRUE(written->dirty);

    const auto got = received();
    auto count = [](const Lines& lines, const std::string& line) { return std::count(lines.begin(), lines.end(), line); };
    EXPECT_EQ(2, count(got[0], "DESTROY ORDER"));  // the bid, never seen, and the filled ask
    EXPECT_EQ(2, count(got[1], "DESTROY ORDER"));
    EXPECT_EQ(1, count(got[0], "UPSERT TRANSACTION"));
    EXPECT_EQ(0, count(got[1], "UPSERT TRANSACTION"));
    EXPECT_EQ(0, count(got[0], "UPSERT ORDER"));
    // Each player's custody changed: each gets its view again, and only its own.
    auto views = [](const Lines& lines) {
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.starts_with("ITEMS "); });
    };
    EXPECT_GE(views(got[0]), 1) << testing::PrintToString(got[0]);
    EXPECT_GE(views(got[1]), 1) << testing::PrintToString(got[1]);
}

// A change that names nothing the projection can find answers false and leaves no trace: no persistence
// state, no quote, no trade, no message.
TEST_F(Exchange_Projection, ChangesThatFindNothingLeaveNoState) {
    BidOrder* bid = add_and_insert_bid(market(), ITEM_TYPE::BERRY, B, 5, 1);
    ASSERT_NE(nullptr, bid);
    struct Case {
        const char* what;
        CommittedWorldChange change;
    };
    const Case cases[] = {
        {"unknown bid CREATE", change(EXCHANGE_BID_ORDER, CREATE, 77)},
        {"unknown bid UPDATE", change(EXCHANGE_BID_ORDER, UPDATE, 77)},
        {"unknown bid DESTROY", change(EXCHANGE_BID_ORDER, DESTROY, 77)},
        {"unknown ask DESTROY", change(EXCHANGE_ASK_ORDER, DESTROY, bid->id)},
        {"unknown transaction", change(EXCHANGE_TRANSACTION, CREATE, 5)},
        {"another kind", change(ITEM, CREATE, bid->id)},
        {"unknown exchange", change(EXCHANGE_BID_ORDER, CREATE, bid->id, 999)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Log_Capture log;
        EXPECT_FALSE(project_server_exchange_change(c.change));
        EXPECT_TRUE(bid_order_persistence_states.empty());
        EXPECT_TRUE(ask_order_persistence_states.empty());
        EXPECT_TRUE(transaction_persistence_states.empty());
        EXPECT_TRUE(economy_runtime.quotes.empty());
        EXPECT_TRUE(economy_runtime.trades.empty());
        EXPECT_EQ((std::array<Lines, CLIENTS>{}), received());
        const bool missing_exchange = c.change.scope_id == 999;
        EXPECT_EQ(missing_exchange ? 1u : 0u,
                  log.matching("[Warning] [Database] exchange change projection skipped missing exchange=999 kind=").size());
    }
    EXPECT_NE(nullptr, get_bid_order(market(), bid->id));
}

TEST_F(Exchange_Projection, AssetsMirrorThePlayersStacksAndSendOnlyItsView) {
    const item_id a_gold = give(A, type_of<Gold>(), 7);
    const item_id a_logs = give(A, type_of<Log>(), 2, true);
    const item_id a_gone = give(A, type_of<Berry>(), 4);
    const item_id b_gold = give(B, type_of<Gold>(), 1);
    const item_id c_logs = give(C, type_of<Log>(), 5);
    economy_project_holding(get_item(a_gone));
    item_state_set(&get_item_raw(a_gone)->state, ITEM_STATE::DESTROYED);
    received();

    EXPECT_TRUE(project_server_exchange_change(change(EXCHANGE_ASSETS, UPDATE, A)));
    for (item_id id : {a_gold, a_logs}) {
        ASSERT_TRUE(economy_runtime.holdings.contains(id)) << id;
        EXPECT_EQ(A, economy_runtime.holdings.at(id).owner_id);
        const ItemPersistenceState* state = item_persistence_state(id, false);
        ASSERT_NE(nullptr, state) << id;
        EXPECT_TRUE(state->dirty);
    }
    EXPECT_EQ(2, economy_runtime.holdings.at(a_logs).count);
    EXPECT_EQ(ITEM_STATE::RESERVED, economy_runtime.holdings.at(a_logs).state);
    EXPECT_FALSE(economy_runtime.holdings.contains(a_gone));  // the destroyed stack leaves the mirror
    EXPECT_EQ(nullptr, item_persistence_state(a_gone, false));
    EXPECT_FALSE(economy_runtime.holdings.contains(b_gold));  // another player's stack is not looked at

    std::vector<Items_View> views = snapshots(0);
    ASSERT_EQ(1u, views.size());
    EXPECT_EQ(EXCHANGE_TILE.x, views[0].x);
    EXPECT_EQ(EXCHANGE_TILE.y, views[0].y);
    EXPECT_EQ(EXCHANGE, views[0].exchange);
    EXPECT_EQ((std::vector<std::uint64_t>{a_gold, a_logs}), views[0].stack_ids);
    EXPECT_EQ((std::vector<std::int64_t>{7, 2}), views[0].counts);
    EXPECT_EQ(views[0].stack_ids, views[0].slot_stack_ids);
    EXPECT_TRUE(snapshots(1).empty());

    // C is not logged in: its holdings follow, but nobody is sent anything.
    EXPECT_TRUE(project_server_exchange_change(change(EXCHANGE_ASSETS, UPDATE, C)));
    EXPECT_TRUE(economy_runtime.holdings.contains(c_logs));
    EXPECT_EQ((std::array<Lines, CLIENTS>{}), received());
}

// The view lists the player's stacks in custody slot order whatever their kinds, among other players'
// stacks; a stack that leaves its slot leaves the view, and the last slot, moved into the gap, is listed
// at its new place.
TEST_F(Exchange_Projection, TheViewFollowsSlotOrderAcrossKindsAndPlayers) {
    const item_id first = give(A, type_of<Gold>(), 1);
    give(B, type_of<Log>(), 1);
    const item_id second = give(A, type_of<Log>(), 2);
    const item_id third = give(A, type_of<Gold>(), 3, true);
    give(C, type_of<Gold>(), 4);
    const item_id fourth = give(A, type_of<Berry>(), 5);
    received();

    EXPECT_TRUE(project_server_exchange_change(change(EXCHANGE_ASSETS, UPDATE, A)));
    std::vector<Items_View> views = snapshots(0);
    ASSERT_EQ(1u, views.size());
    EXPECT_EQ((std::vector<std::uint64_t>{first, second, third, fourth}), views[0].stack_ids);
    EXPECT_EQ((std::vector<std::int64_t>{1, 2, 3, 5}), views[0].counts);
    EXPECT_EQ(views[0].stack_ids, views[0].slot_stack_ids);
    for (item_id id : {first, second, third, fourth}) EXPECT_TRUE(economy_runtime.holdings.contains(id)) << id;

    ASSERT_TRUE(remove_item_from_owner(second));
    EXPECT_TRUE(project_server_exchange_change(change(EXCHANGE_ASSETS, UPDATE, A)));
    views = snapshots(0);
    ASSERT_EQ(1u, views.size());
    EXPECT_EQ((std::vector<std::uint64_t>{first, fourth, third}), views[0].stack_ids);
    EXPECT_EQ(views[0].stack_ids, views[0].slot_stack_ids);
}

TEST_F(Exchange_Projection, APlayerWithNothingLeftGetsTwoEmptyLists) {
    const item_id gold = give(B, type_of<Gold>(), 3);
    item_state_set(&get_item_raw(gold)->state, ITEM_STATE::DESTROYED);
    EXPECT_TRUE(project_server_exchange_change(change(EXCHANGE_ASSETS, UPDATE, B)));
    std::vector<Items_View> views = snapshots(1);
    ASSERT_EQ(1u, views.size());
    EXPECT_TRUE(views[0].stack_ids.empty());
    EXPECT_TRUE(views[0].slot_stack_ids.empty());

    // Nothing at all for a null exchange or a player that does not exist.
    send_exchange_items_snapshot(nullptr, B);
    send_exchange_items_snapshot(market(), 99);
    EXPECT_TRUE(snapshots(1).empty());
}

// A client reads at most 4096 elements into a list: a bigger custody keeps its first stacks with their
// slots, and the cut is reported once per exchange and frame, however often the view is sent.
TEST_F(Exchange_Projection, ACustodyOfTooManyStacksIsCutWithOneWarningPerFrame) {
    std::vector<item_id> ids;
    for (int i = 0; i < 4097; ++i) ids.push_back(give(A, type_of<Gold>(), 1));
    Log_Capture log;
    const std::string warning = "[Warning] [Network] EXCHANGE_ITEMS_SNAPSHOT for exchange 101 cut to 4096 of 4097 elements.";
    send_exchange_items_snapshot(market(), A);
    send_exchange_items_snapshot(market(), A);
    EXPECT_EQ(1u, log.matching(warning).size()) << log.text();
    server_runtime_state.frame_counter += 1;
    send_exchange_items_snapshot(market(), A);
    EXPECT_EQ(2u, log.matching(warning).size());
    EXPECT_EQ(2u, log.matching("cut to").size());

    std::vector<Items_View> views = snapshots(0);
    ASSERT_EQ(3u, views.size());
    for (const Items_View& view : views) {
        ASSERT_EQ(4096u, view.stack_ids.size());
        EXPECT_EQ(std::vector<std::uint64_t>(ids.begin(), ids.begin() + 4096), view.stack_ids);
        EXPECT_EQ(view.stack_ids, view.slot_stack_ids);
    }
}

}  // namespace
