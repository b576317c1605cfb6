// The publish of creatures, item stacks and exchange orders, and the pending destroys of creatures and
// stacks, driven through the host's commit in the small item world with the real client host and the test
// client. No database: every destroy finishes with its message and its removal.

#include "targets/server/adapters/world/world_change_consumers.h"

#include "game/economy/economy_ledger.h"
#include "game/entity/entity_lookups.h"
#include "game/chunk/block_lookups.h"
#include "game/player/authoritative_players.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/world/pending_destroys.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"
#include "tests/game/item_test_world.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <array>
#include <memory>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;
using enum CommittedWorldObjectKind;
// A commit list reads {kind, operation, object id, a number that rises with each change to that
// object, exchange id}. The last field is 0 for anything but an order.
constexpr CommittedWorldOperation CREATE = CommittedWorldOperation::CREATE;
constexpr CommittedWorldOperation UPDATE = CommittedWorldOperation::UPDATE;
constexpr CommittedWorldOperation MOVE = CommittedWorldOperation::MOVE;
constexpr CommittedWorldOperation DESTROY = CommittedWorldOperation::DESTROY;

// A message as a client tells it apart: replication type and object type, or the packet type for others.
struct Head {
    // Stays 0 for a packet that is not a replication message; object_type then holds the packet
    // type.
    std::uint8_t replication_type;
    std::uint8_t object_type;
    // The length of the whole packet, so a change in a message's wire layout fails these tests
    // too.
    std::size_t bytes;
    // ElementsAre and the vector comparisons need this; it compares all three fields.
    bool operator==(const Head&) const = default;
};
// GoogleTest finds this by argument-dependent lookup, so it has to stay in Head's namespace. The
// casts to int matter because a std::uint8_t would be streamed as a character.
void PrintTo(const Head& head, std::ostream* out) {
    *out << "{" << int(head.replication_type) << "," << int(head.object_type) << "," << head.bytes << "}";
}

// The trailing underscore keeps these wire values apart from the operations above and from the
// enumerators that using enum brings in.
constexpr std::uint8_t UPSERT_ = 1, UPDATE_ = 2, DESTROY_ = 3;
constexpr std::uint8_t BLOCK_ = 1, ENTITY_ = 3, ITEM_ = 4, ORDER_ = 6, STOCKPILE_ = 8;

// Players 1 and 3 (the carrier's owner) watch chunk (0, 0); player 2 watches nothing. All three are
// logged in.
class World_Publish : public Item_Test_World {
protected:
    // Index i belongs to player i + 1 throughout: got[0] is player 1, got[1] player 2 and got[2]
    // player 3, the OWNER.
    static constexpr std::size_t CLIENTS = 3;

    void SetUp() override {
        Item_Test_World::SetUp();
        install_server_world_change_consumers();
        for (std::size_t i = 0; i < CLIENTS; ++i) {
            clients_[i] = std::make_unique<Test_Client>();
            ASSERT_TRUE(clients_[i]->connect(server_.port, server_.receive()));
            // The assignment inside the condition is intended: it keeps the peer and ends the wait
            // once the server knows the client. log_in below needs that peer.
            ASSERT_TRUE(clients_[i]->wait_until([&] { return (peers_[i] = server_.peer_of(*clients_[i])) != nullptr; }, server_.receive()));
            server_.log_in(i + 1, peers_[i]);
        }
        add_chunk_subscription(1, chunk_key(0, 0));
        add_chunk_subscription(OWNER, chunk_key(0, 0));
    }
    void TearDown() override {
        // The clients go first, while the server member still exists. The resets after them clear
        // process-wide state that the next test would otherwise inherit.
        for (auto& client : clients_) client.reset();
        reset_server_world_change_consumers();
        reset_server_persistence_state();
        economy_reset_runtime(false);
        committed_world_change_consumer = nullptr;
        Item_Test_World::TearDown();
    }

    void commit(std::initializer_list<CommittedWorldChange> changes) {
        // Everything in one list is recorded before the single commit, so the changes share a
        // batch. Two calls make two commits, which may still be merged before the publish.
        for (const CommittedWorldChange& change : changes) record_committed_world_change(host(), change);
        commit_authoritative_world_changes();
    }

    // What each client got since the last call, in arrival order.
    std::array<std::vector<Head>, CLIENTS> received() {
        std::array<std::vector<Head>, CLIENTS> out;
        // An empty list has to mean that nothing was sent, not that it is still on its way. The
        // marker is sent last, so once it arrives, whatever precedes it is the full answer.
        for (std::size_t i = 0; i < CLIENTS; ++i) server_.send_marker(peers_[i]);
        for (std::size_t i = 0; i < CLIENTS; ++i) {
            EXPECT_TRUE(server_.wait_for_marker(*clients_[i]));
            for (const Received_Packet& packet : Loopback_Server::before_marker(*clients_[i])) {
                std::optional<Replication_Message> message = read_replication(packet);
                out[i].push_back(message ? Head{message->replication_type, message->object_type, packet.bytes.size()}
                                         : Head{0, packet.type(), packet.bytes.size()});
            }
            // Drops the marker and what came before it, so the next call reports only newer
            // packets.
            clients_[i]->clear_packets();
        }
        return out;
    }

    Loopback_Server server_;
    std::array<std::unique_ptr<Test_Client>, CLIENTS> clients_;
    // Borrowed pointers: ENet peers belong to their host, here the one inside server_.
    std::array<ENetPeer*, CLIENTS> peers_{};
};

TEST_F(World_Publish, ANewCreatureReachesItsSubscribedOwnerTwice) {
    commit({{ENTITY, CREATE, CARRIER, 1, 0}});
    // The result counts published changes, not messages: this one change leaves as three packets.
    EXPECT_EQ(1, flush_server_committed_replication_changes());
    auto got = received();
    const std::size_t fobble = 3 + 127;  // the head, then the entry of a Fobble without a name
    EXPECT_THAT(got[0], ElementsAre(Head{UPSERT_, ENTITY_, fobble}));
    EXPECT_THAT(got[1], IsEmpty());
    // Player 3 is served once as a watcher of the chunk and once as the owner, and the two sends
    // are not merged.
    EXPECT_THAT(got[2], ElementsAre(Head{UPSERT_, ENTITY_, fobble}, Head{UPSERT_, ENTITY_, fobble}));

    // An owner watching elsewhere still hears of its creature, once.
    remove_chunk_subscription(OWNER, chunk_key(0, 0));
    commit({{ENTITY, CREATE, CARRIER, 2, 0}});
    EXPECT_EQ(1, flush_server_committed_replication_changes());
    got = received();
    EXPECT_EQ(1u, got[0].size());
    EXPECT_EQ(1u, got[2].size());
}

TEST_F(World_Publish, AMovedStackIsDestroyedForEverybodyThenUpsertedUnlessItIsNew) {
    const item_id stack = put(ground_a(), GROUND_A, 5);
    // Created and moved before the publish: the move merged into the create.
    commit({{ITEM, CREATE, stack, 1, 0}});
    // The create has not been published yet, so both commits collapse into one change. Clients
    // have no old copy to drop and get a plain UPSERT.
    commit({{ITEM, MOVE, stack, 2, 0}});
    EXPECT_EQ(1, flush_server_committed_replication_changes());
    auto got = received();
    EXPECT_THAT(got[0], ElementsAre(Head{UPSERT_, ITEM_, 72}));
    EXPECT_THAT(got[1], IsEmpty());

    // The create is already out, so this move stands alone and clients must drop the stack from
    // its old place first.
    commit({{ITEM, MOVE, stack, 3, 0}});
    EXPECT_EQ(1, flush_server_committed_replication_changes());
    got = received();
    EXPECT_THAT(got[0], ElementsAre(Head{DESTROY_, ITEM_, 11}, Head{UPSERT_, ITEM_, 72}));
    // Player 2 watches no chunk, so it hears of the removal but not of the new place.
    EXPECT_THAT(got[1], ElementsAre(Head{DESTROY_, ITEM_, 11}));
    // The DESTROY is only a message to clients; the stack itself lives on in the economy.
    EXPECT_TRUE(economy_runtime.holdings.contains(stack));
}

TEST_F(World_Publish, CreatureUpdatesLeaveLastInTheirBatches) {
    // The creature's update is listed first on purpose: the block must still arrive before it.
    commit({{ENTITY, UPDATE, CARRIER, 1, 0}, {BLOCK, CREATE, WORKSHOP, 1, 0}});
    EXPECT_EQ(2, flush_server_committed_replication_changes());
    auto got = received();
    ASSERT_EQ(2u, got[0].size());
    // The expected size is copied from the message itself, so only its types are checked here.
    EXPECT_EQ((Head{UPSERT_, BLOCK_, got[0][0].bytes}), got[0][0]);
    EXPECT_EQ((Head{UPDATE_, ENTITY_, 3 + 127}), got[0][1]);
    EXPECT_THAT(got[1], IsEmpty());
}

TEST_F(World_Publish, EveryExchangeSubscriberGetsTheOrderAndEverybodyItsRemoval) {
    Exchange* market = get_kind_globally_raw<Exchange>(EXCHANGE);
    ASSERT_NE(nullptr, market);
    AskOrder* order = new AskOrder;
    order->id = 71;
    order->order.owner_id = 1;
    order->order.item_type = type_of<Log>();
    market->ask_orders[71] = order;
    // Player 2 is included although it watches no chunk: orders follow the exchange subscription.
    for (player_id player : {1, 2, 3}) server_subscribe_to_exchange(EXCHANGE, player);

    commit({{EXCHANGE_ASK_ORDER, CREATE, 71, 1, EXCHANGE}});
    // No flush comes before this: order messages leave during the commit, and the journal checked
    // below stays empty.
    auto got = received();
    for (std::size_t i = 0; i < CLIENTS; ++i) EXPECT_THAT(got[i], ElementsAre(Head{UPSERT_, ORDER_, 79})) << i;
    const AskOrderPersistenceState* state = ask_order_persistence_state(71, 0, false);
    ASSERT_NE(nullptr, state);
    EXPECT_TRUE(state->dirty);
    EXPECT_TRUE(server_replication_journal.changes.empty());

    // Without a stored row the removal needs no delete: the state and the order go at once.
    server_unsubscribe_from_exchange(EXCHANGE, 2);
    order->removed = true;
    commit({{EXCHANGE_ASK_ORDER, DESTROY, 71, 2, EXCHANGE}});
    got = received();
    for (std::size_t i = 0; i < CLIENTS; ++i) EXPECT_THAT(got[i], ElementsAre(Head{DESTROY_, ORDER_, 36})) << i;
    EXPECT_EQ(nullptr, ask_order_persistence_state(71, 0, false));
    EXPECT_FALSE(market->ask_orders.contains(71));

    Log_Capture capture;
    // No exchange 999 exists, so the change is skipped with a warning that names both ids.
    commit({{EXCHANGE_BID_ORDER, CREATE, 72, 1, 999}});
    EXPECT_TRUE(capture.contains("[Warning] [Database] exchange change projection skipped missing exchange=999 kind=EXCHANGE_BID_ORDER id=72\n"));
}

TEST_F(World_Publish, ADestroyedStackInAStockpileSendsTheStockpilesUpdate) {
    struct Case {
        const char* where;
        ItemOwner holder;
        world_tile tile;
        bool stockpile_update;
    };
    const Case cases[] = {{"stockpile", stockpile(), STOCKPILE_IN_A, true},
                          {"workshop", workshop(), WORKSHOP_TILE, false},
                          {"creature", carrier(), CARRIER_TILE, false},
                          {"ground", ground_a(), GROUND_A, false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.where);
        const item_id stack = put(c.holder, c.tile, 2);
        // Read after put, so that only the destroy can account for a difference.
        const u64 revision = pile()->revision;
        // This update is left unpublished. The destroy must supersede it, since no UPDATE for the
        // stack is expected below.
        commit({{ITEM, UPDATE, stack, 1, 0}});
        // Game code flags the stack, then records its destroy.
        item_state_set(&get_item_raw(stack)->state, ITEM_STATE::DESTROYED);
        commit({{ITEM, DESTROY, stack, 2, 0}});
        EXPECT_EQ(1, retry_pending_server_destroys());
        EXPECT_EQ(nullptr, get_item_raw(stack));
        EXPECT_FALSE(economy_runtime.holdings.contains(stack));
        // Only the stockpile case moves the revision, by exactly one; a stack held elsewhere
        // leaves it as it was.
        EXPECT_EQ(revision + (c.stockpile_update ? 1 : 0), pile()->revision);
        EXPECT_EQ(c.stockpile_update, stockpile_persistence_is_dirty(pile()));
        // The count is not checked, as it depends on whether the stockpile changed.
        flush_server_committed_replication_changes();
        auto got = received();
        // The DESTROY left in the frame, to the chunk's subscribers (to everybody for a carried stack); the
        // publish sends only the stockpile's UPDATE, to everybody.
        const bool carried = c.holder.kind == OWNER_KIND::ENTITY;
        std::vector<Head> watcher = {Head{DESTROY_, ITEM_, 11}};
        std::vector<Head> elsewhere;
        if (carried) elsewhere.push_back(Head{DESTROY_, ITEM_, 11});
        if (c.stockpile_update) {
            watcher.push_back(Head{UPDATE_, STOCKPILE_, 67});
            elsewhere.push_back(Head{UPDATE_, STOCKPILE_, 67});
        }
        EXPECT_EQ(watcher, got[0]);
        EXPECT_EQ(elsewhere, got[1]);
        // The first case leaves the stockpile dirty, while the other three expect it not to be, so
        // each starts from reset state.
        reset_server_persistence_state();
    }
}

TEST_F(World_Publish, ADestroyedCreatureIsToldToItsChunkAndLeavesItsGroup) {
    Log_Capture capture;
    commit({{ENTITY, UPDATE, CARRIER, 1, 0}});
    commit({{ENTITY, DESTROY, CARRIER, 2, 0}});
    EXPECT_EQ(1, retry_pending_server_destroys());
    EXPECT_EQ(nullptr, get_entity_raw(CARRIER));
    EXPECT_FALSE(world_tilemap.entity_group_index.contains(CARRIER));
    EXPECT_TRUE(capture.contains("[Info] [Database] entity.destroy id=7 owner=3 group=1\n"));
    // The earlier UPDATE was still waiting, yet nothing is left to publish: the destroy took it
    // along and sent its own message.
    EXPECT_EQ(0, flush_server_committed_replication_changes());
    auto got = received();
    EXPECT_THAT(got[0], ElementsAre(Head{DESTROY_, ENTITY_, 12}));
    EXPECT_THAT(got[1], IsEmpty());
}

}  // namespace
