// The stockpile, craft-order, exchange-order, transaction and task messages as logged-in clients receive
// them over ENet loopback, read with the test client's own readers.

#include "targets/server/adapters/replication/stockpile_order_replication.h"
#include "targets/server/adapters/replication/trade_replication.h"
#include "targets/server/adapters/replication/task_replication.h"

#include "game/object/records/item.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"
#include "game/task/task_removal.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "tests/support/replication_clients.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>

namespace {

using testing::ElementsAre;
using testing::IsEmpty;

// Calls the replication senders on small sample records and checks what goes onto the wire and who
// receives it. The first two tests run tables of cases over stockpiles, craft orders, exchange
// orders and transactions: one compares lengths, head bytes and leading fields, the other which
// clients got a packet. The fixture tests store tasks in player 1's task manager first, because a
// tree is sent by looking up its child ids there. Client index i stands for player id i + 1, and
// each case relies on the packets of the case before having been collected already.
Stockpile sample_stockpile() {
    Stockpile stockpile;
    stockpile.id = 0x1122;
    stockpile.owner_id = 2;
    // The negative x shows that tile coordinates travel signed; read as unsigned it would come out
    // as a huge number.
    stockpile.start = world_tile(-3, 4);
    stockpile.end = world_tile(5, 6);
    stockpile.current = 7;
    stockpile.capacity = 16;
    stockpile.revision = 99;  // never sent
    return stockpile;
}

CraftOrder sample_craft_order() {
    CraftOrder order;
    order.id = 31;
    order.state = CRAFT_ORDER_STATE::INPROGRESS;
    order.type = CRAFT_ORDER_TYPE::MANY;
    order.item_type = type_of<Bread>();
    order.amount = 5;
    return order;
}

// Works for both AskOrder and BidOrder because each keeps its id outside and the shared fields in
// a nested order member. On the wire the id comes after those fields, at the very end of the
// record.
template <class Kind>
Kind sample_order(u64 id) {
    Kind order;
    order.id = id;
    order.order.owner_id = 3;
    order.order.item_type = type_of<Log>();
    order.order.price = 12;
    order.order.volume = 40;
    return order;
}

Transaction sample_transaction() {
    Transaction transaction;
    transaction.id = 501;
    transaction.buyer_id = 1;
    transaction.seller_id = 2;
    transaction.item_type = type_of<Berry>();
    transaction.price = 3;
    transaction.volume = 9;
    // 1.5 has an exact binary form, so the test can compare the double it reads back with plain
    // equality.
    transaction.game_created = 1.5;
    return transaction;
}

// One sender call and what its message must look like: its length, head, and the leading body fields
// that place it (read with the test client's reader).
struct Message_Case {
    std::string name;
    std::function<void()> send;
    // Whole packet, head included: a stockpile is 3 head bytes plus eight 8-byte fields, 3 + 64 =
    // 67.
    std::size_t bytes;
    // The second head byte: 1 for an upsert, 2 for an update, 3 for a destroy.
    std::uint8_t replication_type;
    std::uint8_t object_type;
    // Gets a reader placed just after the head. It may stop early: the update cases read one field
    // and leave the rest to the length check.
    std::function<void(Wire_Reader&)> check_body;
};

TEST(StockpileOrderTaskMessages, EachMessageHasItsLengthHeadAndFieldOrder) {
    Replication_Clients net(1);
    // The craft order messages go to subscribers of the chunk that holds the shop tile (3, 4), so
    // without this subscription those cases would receive nothing.
    add_chunk_subscription(1, chunk_key(0, 0));
    ASSERT_NE(nullptr, init_chunk(chunk_key(0, 0)));
    Stockpile stockpile = sample_stockpile();
    CraftOrder craft = sample_craft_order();
    AskOrder ask = sample_order<AskOrder>(71);
    BidOrder bid = sample_order<BidOrder>(72);
    Transaction transaction = sample_transaction();
    const world_tile shop(3, 4);

    // The lambdas capture the sample records by reference, so the records must outlive this table
    // and a change to one of them would show in later cases.
    std::vector<Message_Case> cases = {
        {"stockpile upsert", [&] { send_replication_init_stockpile(stockpile); }, 67, 1, 8,
         [](Wire_Reader& body) {
             // Id, owner, start, end, current and capacity fill the 64 body bytes, which leaves no
             // room for the revision.
             EXPECT_EQ(0x1122u, body.u64());
             EXPECT_EQ(2u, body.u64());
             EXPECT_EQ(-3, body.s64());
             EXPECT_EQ(4, body.s64());
             EXPECT_EQ(5, body.s64());
             EXPECT_EQ(6, body.s64());
             EXPECT_EQ(7, body.s64());
             EXPECT_EQ(16, body.s64());
         }},
        {"stockpile update", [&] { send_replication_update_stockpile(&stockpile); }, 67, 2, 8,
         [](Wire_Reader& body) { EXPECT_EQ(0x1122u, body.u64()); }},
        {"craft order upsert", [&] { send_replication_init_craftorder(9, shop, craft); }, 43, 1, 2,
         [](Wire_Reader& body) {
             // The workshop id and its tile come before the record itself: 3 + 8 + 16 bytes of
             // address, then 16 bytes of order, make 43.
             EXPECT_EQ(9u, body.u64());
             EXPECT_EQ(3, body.s64());
             EXPECT_EQ(4, body.s64());
             EXPECT_EQ(2, body.u8());  // the record's object code
             EXPECT_EQ(31u, body.u64());
             EXPECT_EQ(1, body.u8());
             EXPECT_EQ(1, body.u8());
             EXPECT_EQ(10, body.u8());  // Bread
             EXPECT_EQ(5, body.s32());
         }},
        {"craft order update", [&] { send_replication_update_craftorder(9, shop, craft); }, 43, 2, 2,
         [](Wire_Reader& body) { EXPECT_EQ(9u, body.u64()); }},
        {"craft order destroy", [&] { send_replication_destroy_craftorder(9, shop, 31); }, 35, 3, 2,
         [](Wire_Reader& body) {
             // A destroy keeps the same address but carries just the order's id instead of the
             // record: 3 + 8 + 16 + 8 = 35.
             EXPECT_EQ(9u, body.u64());
             EXPECT_EQ(3, body.s64());
             EXPECT_EQ(4, body.s64());
             EXPECT_EQ(31u, body.u64());
         }},
        {"ask order upsert", [&] { send_replication_init_ask_order(shop, 44, ask, 1); }, 79, 1, 6,
         [](Wire_Reader& body) {
             // Asks and bids share object type 6, so this byte tells them apart: 1 for an ask, 2
             // for a bid. It is repeated inside the record after the object code.
             EXPECT_EQ(1, body.u8());
             EXPECT_EQ(3, body.s64());  // the tile before the block id
             EXPECT_EQ(4, body.s64());
             EXPECT_EQ(44u, body.u64());
             EXPECT_EQ(6, body.u8());  // the record's object code
             EXPECT_EQ(1, body.u8());
             EXPECT_EQ(3u, body.u64());
             EXPECT_EQ(5, body.u8());  // Log
             EXPECT_EQ(12, body.s64());
             EXPECT_EQ(40, body.s64());
             // These 16 bytes are stepped over without a check, but they must be consumed for the
             // next read to land on the order's id, the last 8 of the 79 bytes.
             body.take(16);
             EXPECT_EQ(71u, body.u64());
         }},
        {"bid order upsert", [&] { send_replication_init_bid_order(shop, 44, bid, 1); }, 79, 1, 6,
         [](Wire_Reader& body) { EXPECT_EQ(2, body.u8()); }},
        {"bid order update", [&] { send_replication_update_order(bid, shop, 44, 1); }, 79, 2, 6,
         [](Wire_Reader& body) { EXPECT_EQ(2, body.u8()); }},
        {"ask order destroy", [&] { send_replication_destroy_order(ask, shop, 44); }, 36, 3, 6,
         [](Wire_Reader& body) {
             // The side byte is needed here too, since no record follows to tell an ask from a
             // bid: 3 + 1 + 16 + 8 + 8 = 36.
             EXPECT_EQ(1, body.u8());
             EXPECT_EQ(3, body.s64());
             EXPECT_EQ(4, body.s64());
             EXPECT_EQ(44u, body.u64());
             EXPECT_EQ(71u, body.u64());
         }},
        {"transaction upsert", [&] { send_replication_init_transaction(shop, 44, transaction, 1); }, 93, 1, 10,
         [](Wire_Reader& body) {
             // Orders put these two the other way round, so a reader written for one message
             // cannot be reused for the other.
             EXPECT_EQ(44u, body.u64());  // the block id before the tile
             EXPECT_EQ(3, body.s64());
             EXPECT_EQ(4, body.s64());
             EXPECT_EQ(10, body.u8());
             EXPECT_EQ(501u, body.u64());
             EXPECT_EQ(1u, body.u64());
             EXPECT_EQ(2u, body.u64());
             EXPECT_EQ(1, body.u8());  // Berry
             EXPECT_EQ(3, body.s64());
             EXPECT_EQ(9, body.s64());
             body.take(16);
             EXPECT_EQ(1.5, body.f64());
         }},
    };
    for (const Message_Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        // Exactly one packet per case holds only if this call hands over what arrived since the
        // previous one; a sender that sent twice would fail here.
        std::vector<Received_Packet> got = net.received(0);
        ASSERT_EQ(1u, got.size());
        EXPECT_EQ(c.bytes, got[0].bytes.size());
        std::optional<Replication_Message> message = read_replication(got[0]);
        ASSERT_TRUE(message);
        EXPECT_EQ(c.replication_type, message->replication_type);
        EXPECT_EQ(c.object_type, message->object_type);
        Wire_Reader body(message->body);
        c.check_body(body);
        // Asked after the field checks, so that a body too short for the reads fails the case as
        // well.
        EXPECT_FALSE(body.failed());
    }
}

// Three delivery rules are covered: stockpiles and order destroys go to the logged-in clients,
// craft orders to subscribers of the chunk, and order upserts, order updates and transactions to
// the one player named in the call.
TEST(StockpileOrderTaskMessages, EachMessageReachesItsAudienceOnly) {
    // Player 1 subscribes to the workshop's chunk; player 3 is connected but logged out.
    Replication_Clients net(3);
    add_chunk_subscription(1, chunk_key(0, 0));
    add_chunk_subscription(3, chunk_key(0, 0));
    // Set after subscribing, so player 3 meets every other condition and its silence comes from
    // the login flag alone. Its index, 2, is in no receiver list.
    get_player(3)->logged_in = false;
    Stockpile stockpile = sample_stockpile();
    AskOrder ask = sample_order<AskOrder>(71);
    Transaction transaction = sample_transaction();
    const world_tile shop(3, 4);

    struct Audience_Case {
        std::string name;
        std::function<void()> send;
        std::vector<std::size_t> receivers;  // client indexes
    };
    // An empty list means that nobody may get a packet: for a null stockpile, for tile (40, 4)
    // outside the subscribed chunk, and for player 9, who has no client here.
    std::vector<Audience_Case> cases = {
        {"stockpile upsert at login", [&] { send_replication_init_stockpile(stockpile, net.peers[1]); }, {1}},
        {"stockpile upsert in play", [&] { send_replication_init_stockpile(stockpile); }, {0, 1}},
        {"stockpile update", [&] { send_replication_update_stockpile(stockpile); }, {0, 1}},
        {"null stockpile update", [&] { send_replication_update_stockpile(nullptr); }, {}},
        {"craft order", [&] { send_replication_destroy_craftorder(9, shop, 31); }, {0}},
        {"craft order elsewhere", [&] { send_replication_destroy_craftorder(9, world_tile(40, 4), 31); }, {}},
        {"order upsert", [&] { send_replication_init_ask_order(shop, 44, ask, 2); }, {1}},
        {"order update", [&] { send_replication_update_order(ask, shop, 44, 1); }, {0}},
        {"order upsert to a player without a peer", [&] { send_replication_init_ask_order(shop, 44, ask, 9); }, {}},
        {"order destroy", [&] { send_replication_destroy_order(ask, shop, 44); }, {0, 1}},
        {"transaction", [&] { send_replication_init_transaction(shop, 44, transaction, 2); }, {1}},
    };
    for (const Audience_Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.send();
        // All three clients are polled in every case, including those expected to get nothing, so
        // a stray packet is caught in the case that caused it.
        for (std::size_t i = 0; i < 3; ++i) {
            bool expected = std::find(c.receivers.begin(), c.receivers.end(), i) != c.receivers.end();
            EXPECT_EQ(expected ? 1u : 0u, net.received(i).size()) << "client " << i;
        }
    }
}

// Tasks of player 1, stored in its task manager the way the task code keeps them.
class TaskMessages : public testing::Test {
protected:
    // The clients in net_ are constructed before this runs, which is why player 1 can be looked up
    // here. The manager has to be initialised before add can put tasks into its storage.
    void SetUp() override {
        owner_ = get_player(1);
        ASSERT_NE(nullptr, owner_);
        owner_->task_manager = new TaskManager;
        init_task_manager(owner_->task_manager);
    }

    // Fills a local task, adds it to storage and returns the stored record found by id, not the
    // local one. Child ids are plain numbers and need not name a stored task.
    template <class Kind>
    Kind* add(task_id id, std::vector<task_id> children = {}) {
        Kind task;
        task.task.id = id;
        task.task.owner_id = 1;
        task.task.children = std::move(children);
        task.task.location = world_tile(2, 3);
        task_storage_add(owner_->task_manager->tasks, task);
        return task_as<Kind>(get_task(id));
    }

    // The task ids of UPSERT TASK messages, in arrival order.
    std::vector<u64> upserted_ids(const std::vector<Received_Packet>& packets) {
        std::vector<u64> ids;
        for (const Received_Packet& packet : packets) {
            // Skips the 4 head bytes and the record's own two code bytes; the id starts at offset
            // 6.
            Wire_Reader reader(packet.bytes, 6);
            ids.push_back(reader.u64());
        }
        return ids;
    }

    Replication_Clients net_{1};
    Player* owner_ = nullptr;
};

// The kind code stands in the head, at byte 3, and again in the record, at byte 5, and the two
// must agree.
TEST_F(TaskMessages, MessageLengthsAndTheKindCodeTwice) {
    WalkTask* walk = add<WalkTask>(5);
    BuildTask* build = add<BuildTask>(6, {7, 8});
    ExchangeWithdrawTask* withdraw = add<ExchangeWithdrawTask>(9);
    ASSERT_TRUE(walk && build && withdraw);
    build->blockid = 0xAB;

    send_replication_update_task(*walk);
    send_replication_update_task(*build);  // children are not visited by an update
    // This task has no children, so the call sends a single upsert and the total stays at three
    // packets.
    send_replication_init_task_with_children(*withdraw);
    std::vector<Received_Packet> got = net_.received(0);
    ASSERT_EQ(3u, got.size());
    EXPECT_EQ(63u, got[0].bytes.size());
    // 67 is the 59-byte common part plus the 8-byte block id, and 16 is the two child ids. The
    // walk task above has no members of its own: 4 + 59 = 63.
    EXPECT_EQ(4u + 67 + 16, got[1].bytes.size());
    EXPECT_EQ(4u + 83, got[2].bytes.size());  // an empty item name is a count of 0
    const std::uint8_t kinds[] = {12, 1, 6};
    const std::uint8_t heads[] = {2, 2, 1};
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        const Bytes& bytes = got[i].bytes;
        EXPECT_EQ(4, bytes[0]);
        EXPECT_EQ(heads[i], bytes[1]);
        EXPECT_EQ(9, bytes[2]);
        EXPECT_EQ(kinds[i], bytes[3]);
        EXPECT_EQ(9, bytes[4]);
        EXPECT_EQ(bytes[3], bytes[5]);
    }
    // Starts at offset 39, past the head, the two codes, four 8-byte ids and the state byte, where
    // the child count stands. The list pushes the location and the block id back by 8 bytes per
    // child.
    Wire_Reader children(got[1].bytes, 4 + 1 + 1 + 8 * 4 + 1);
    EXPECT_EQ(2, children.s64());
    EXPECT_EQ(7u, children.u64());
    EXPECT_EQ(8u, children.u64());
    EXPECT_EQ(2, children.s64());  // location
    EXPECT_EQ(3, children.s64());
    EXPECT_EQ(0xABu, children.u64());
}

// A parent is sent after its whole subtree, so a client already holds the children when the parent
// arrives: 11 before 10, then 20, then 1. The missing 99 yields no packet and does not stop the
// walk.
TEST_F(TaskMessages, ATreeGoesOutChildrenFirstAndSkipsMissingChildren) {
    // R has children A, B and a missing 99; A has A1 of another kind.
    add<GatherTask>(1, {10, 20, 99});
    add<WoodCutTask>(10, {11});
    add<SleepTask>(11);
    add<HuntTask>(20);
    send_replication_init_task_with_children(*task_as<GatherTask>(get_task(1)));
    std::vector<Received_Packet> got = net_.received(0);
    EXPECT_THAT(upserted_ids(got), ElementsAre(11u, 10u, 20u, 1u));
    ASSERT_EQ(4u, got.size());
    // The kind codes follow the same order, sleep, wood cutting, hunt, gather, so each message is
    // encoded by its own task's kind and not by the root's.
    EXPECT_EQ(16, got[0].bytes[3]);
    EXPECT_EQ(13, got[1].bytes[3]);
    EXPECT_EQ(8, got[2].bytes[3]);
    EXPECT_EQ(7, got[3].bytes[3]);
    for (const Received_Packet& packet : got) EXPECT_EQ(1, packet.bytes[1]);
}

// The message is the 4-byte head, the worker id and the task id: 4 + 8 + 8 = 20. It takes plain
// values, so the task need not be stored.
TEST_F(TaskMessages, ADestroyIsTwentyBytesWhateverTheKind) {
    struct Case {
        entity_id worker;
        const TypeInfo* kind;
        std::uint8_t code;
    };
    // The second worker id needs more than 32 bits and would be changed by a narrower field. Log
    // is no task kind, and its message still goes out with code 0.
    const Case cases[] = {{0, type_of<WalkTask>(), 12}, {0x4000000000000001ull, type_of<SleepTask>(), 16}, {3, type_of<Log>(), 0}};
    for (const Case& c : cases) send_replication_destroy_task(c.worker, c.kind, 77);
    std::vector<Received_Packet> got = net_.received(0);
    ASSERT_EQ(3u, got.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_EQ(20u, got[i].bytes.size());
        Wire_Reader reader(got[i].bytes);
        EXPECT_EQ(4, reader.u8());
        EXPECT_EQ(3, reader.u8());
        EXPECT_EQ(9, reader.u8());
        EXPECT_EQ(cases[i].code, reader.u8());
        EXPECT_EQ(cases[i].worker, reader.u64());
        EXPECT_EQ(77u, reader.u64());
    }
}

TEST_F(TaskMessages, RemovingATaskTakesItOutOfItsOwnersQueueAndStorage) {
    add<WalkTask>(4);
    add<WalkTask>(5);
    // Filled by hand, because add puts tasks into storage and does not queue them.
    owner_->task_manager->taskqueue = {4, 5};
    EXPECT_FALSE(task_remove_from_storage(nullptr));
    EXPECT_TRUE(task_remove_from_storage(get_task(4)));
    EXPECT_EQ(nullptr, get_task(4));
    EXPECT_NE(nullptr, get_task(5));
    EXPECT_THAT(owner_->task_manager->taskqueue, ElementsAre(5u));
    // Has the id and owner of the stored task 5 but is a separate object, so a matching id is not
    // enough for a removal.
    WalkTask stray;
    stray.task.id = 5;
    stray.task.owner_id = 1;
    EXPECT_FALSE(task_remove_from_storage(&stray.task));  // not the stored record
    stray.task.owner_id = 42;
    EXPECT_FALSE(task_remove_from_storage(&stray.task));  // no such owner
    // The refused calls left task 5 in place: two tasks were added and one was removed.
    EXPECT_EQ(1, owner_->task_manager->tasks->count);
}

}  // namespace
