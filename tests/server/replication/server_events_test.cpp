// The fifteen server events: the bytes each packer builds, spelled here with the test client's own
// writer, and over real ENet loopback the audience each of the three sender forms reaches.

#include "definitions/context.h"
#include "game/object/kinds.h"
#include "targets/server/adapters/replication/chunk_subscriptions.h"
#include "targets/server/adapters/replication/server_events.h"
#include "tests/support/log_capture.h"
#include "tests/support/loopback_server.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

namespace {

using testing::ElementsAreArray;
using testing::IsEmpty;

// Takes count bytes from the packet's data, so comparisons cover what was written and not the rest
// of the buffer.
Bytes bytes_of(const Packet& packet) { return Bytes(packet.data, packet.data + packet.count); }

std::vector<Bytes> bytes_of(const std::vector<Received_Packet>& packets) {
    std::vector<Bytes> all;
    for (const Received_Packet& packet : packets) all.push_back(packet.bytes);
    return all;
}

// What the events carry in the tables below.
const world_tile EXCHANGE_TILE(-3, 9);
// Each of the eight bytes is different, so a swapped byte order or a shortened id shows up in the
// comparison.
constexpr block_id EXCHANGE_ID = 0x0102030405060708;

// The sample values reappear as plain numbers in expected_bytes; a change here needs the same
// change in the matching case there. The negative second half of the time checks that the sign
// survives.
AskOrder sample_ask() {
    AskOrder ask;
    ask.order.owner_id = 42;
    ask.order.item_type = type_of<Bread>();
    ask.order.price = 7;
    ask.order.volume = 3;
    ask.order.time = {5, -1};
    ask.id = 11;
    ask.removed = true;  // never sent
    return ask;
}
// The samples live at namespace scope because the lambdas in the event table capture nothing and
// so cannot reach local objects.
const AskOrder ASKS[] = {sample_ask()};

// The time is left at its default, which case 2 of expected_bytes spells as two zeros.
BidOrder sample_bid() {
    BidOrder bid;
    bid.order.owner_id = 43;
    bid.order.item_type = type_of<Log>();
    bid.order.price = 2;
    bid.order.volume = 9;
    bid.id = 12;
    return bid;
}
const BidOrder BIDS[] = {sample_bid()};

ItemStack sample_stack() {
    ItemStack stack;
    stack.id = 21;
    stack.owner_id = 42;
    stack.item_type = type_of<Log>();
    stack.count = 4;
    stack.state = ITEM_STATE::RESERVED;
    stack.revision = 99;  // never sent
    return stack;
}
const ItemStack STACKS[] = {sample_stack()};

// The slot names the stack with id 21 from sample_stack. Neither pool_id nor pool_index appears in
// the expected bytes.
ItemSlot sample_slot() {
    ItemSlot slot;
    slot.owner = {OWNER_KIND::EXCHANGE, EXCHANGE_ID};
    slot.pos = EXCHANGE_TILE;
    slot.index = 0;
    slot.stack_id = 21;
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    slot.pool_id = 3;  // never sent
    slot.pool_index = 8;
    return slot;
}
const ItemSlot SLOTS[] = {sample_slot()};

// Two of the sixteen term rows are filled. The first carries five characters of text without a
// terminator, so its length has to travel in text_length; the second has a negative value_b to
// check the sign.
PlayerContract sample_contract() {
    PlayerContract contract;
    contract.id = 31;
    contract.liege_id = 42;
    contract.vassal_id = 43;
    contract.proposed_by = 43;
    contract.status = CONTRACT_STATUS::PENDING;
    contract.supersedes_contract_id = 30;
    contract.term_count = 2;
    contract.terms[0].kind = CONTRACT_TERM_KIND::TRIBUTE;
    contract.terms[0].value_a = 10;
    contract.terms[0].text_length = 5;
    std::memcpy(contract.terms[0].text, "grain", 5);
    contract.terms[1].kind = CONTRACT_TERM_KIND::DURATION;
    contract.terms[1].value_a = 7;
    contract.terms[1].value_b = -1;
    return contract;
}
const PlayerContract CONTRACTS[] = {sample_contract()};

Transaction sample_trade() {
    Transaction trade;
    trade.id = 51;
    trade.buyer_id = 42;
    trade.seller_id = 43;
    trade.item_type = type_of<Flour>();
    trade.price = 6;
    trade.volume = 2;
    trade.time = {7, 0};
    trade.game_created = 99.5;
    return trade;
}
const Transaction TRADES[] = {sample_trade()};

// Everything but the day keeps its default, so the expected body is 8 bytes of day followed by 167
// zeros, 175 in all.
EconomySnapshot sample_economy() {
    EconomySnapshot snapshot;
    snapshot.game_day = 6;
    return snapshot;
}

PlayerTimetableSnapshot sample_timetable() {
    PlayerTimetableSnapshot snapshot;
    snapshot.timetable.schema_version = 1;
    // All slots get the same activity before hour 3 is changed, so a table that is shifted or cut
    // short puts the odd byte in the wrong place.
    for (FOBBLE_TIMETABLE_ACTIVITY& slot : snapshot.timetable.slots) slot = FOBBLE_TIMETABLE_ACTIVITY::WORK;
    snapshot.timetable.slots[3] = FOBBLE_TIMETABLE_ACTIVITY::SLEEP;
    snapshot.game_day = 2;
    snapshot.hour = 13;
    snapshot.current_activity = FOBBLE_TIMETABLE_ACTIVITY::WORK;
    snapshot.revision = 8;
    return snapshot;
}

// The expected bytes, as a client reads them.
Wire_Writer head(std::uint16_t id) {
    Wire_Writer writer;
    // One byte of packet kind and two of event id: these three bytes are the head counted in the
    // sizes below.
    writer.u8(10).u16(id);
    return writer;
}

// Adds 24 bytes, the tile's two coordinates and the id, and returns the same writer for chaining.
// Head, exchange and one 8-byte count give the 35 used for several sizes in the event table.
Wire_Writer& exchange(Wire_Writer& writer) { return writer.s64(-3).s64(9).u64(EXCHANGE_ID); }

// Writes seven 8-byte fields, then sixteen rows of four 8-byte fields and 256 bytes of text: 56 +
// 16 * 288 = 4664 bytes. The text is padded with zeros, and rows past the second are zero because
// the sample leaves them at their defaults.
Wire_Writer& contract_block(Wire_Writer& writer) {
    writer.u64(31).u64(42).u64(43).u64(43).s64(1).u64(30).s64(2);
    for (int row = 0; row < 16; ++row) {
        std::string text(256, '\0');
        if (row == 0) {
            writer.s64(1).s64(10).s64(0).s64(5);
            text.replace(0, 5, "grain");
        } else if (row == 1) {
            writer.s64(2).s64(7).s64(-1).s64(0);
        } else {
            writer.s64(0).s64(0).s64(0).s64(0);
        }
        writer.raw(text);
    }
    return writer;
}

// Spells each event's bytes with literal numbers instead of reading the samples, so a mistake in a
// packer cannot slip into the expectation as well. An id without a case would yield just the head.
Bytes expected_bytes(std::uint16_t id) {
    Wire_Writer w = head(id);
    switch (id) {
        case 1:
            exchange(w).s64(1);
            w.u8(6).u8(1).u64(42).u8(10).s64(7).s64(3).u64(5).s64(-1).u64(11);
            break;
        case 2:
            exchange(w).s64(1);
            w.u8(6).u8(2).u64(43).u8(5).s64(2).s64(9).u64(0).s64(0).u64(12);
            break;
        case 3: w.f32(1.5f).f32(-2.0f); break;
        case 4: w.s64(-1).s64(4).u64(3).u64(42); break;
        case 5:
            w.s64(6);
            w.raw(Bytes(167, 0));
            break;
        case 6: exchange(w).u8(3); break;
        case 7:
            // Two arrays follow each other, each behind its own count: one stack of 27 bytes, then
            // one slot of 42.
            exchange(w).s64(1);
            w.u8(5).u64(21).u64(42).u8(5).s64(4).u8(2);
            w.s64(1);
            w.u8(5).u64(EXCHANGE_ID).s64(-3).s64(9).s64(0).u64(21).u8(4);
            break;
        // The snapshot puts a count before the contract, while the upsert in the next case sends
        // the same block bare; that explains the 8 bytes between 4675 and 4667.
        case 8: contract_block(w.s64(1)); break;
        case 9: contract_block(w); break;
        case 10: w.u64(42); break;
        case 11: w.u64(43); break;
        case 12:
            // The schema version, then hours 0 to 2 at work, hour 3 asleep, and the loop fills
            // hours 4 to 23, which makes 24 slots.
            w.u8(1).u8(4).u8(4).u8(4).u8(1);
            for (int hour = 4; hour < 24; ++hour) w.u8(4);
            w.s64(2).s32(13).u8(4).u64(8);
            break;
        case 13: w.u8(1).u64(8); break;
        case 14:
            exchange(w).s64(1);
            w.u8(10).u64(51).u64(42).u64(43).u8(11).s64(6).s64(2).u64(7).s64(0).f64(99.5);
            break;
        case 15: w.f64(3600.25).f64(1.0); break;
    }
    return w.bytes();
}

// One row per event: its packer and its three senders, each called with the samples above.
struct Event_Row {
    const char* name;
    std::uint16_t id;
    // The whole packet, with the three bytes of the head included.
    std::size_t size;
    Packet (*pack)();
    void (*send)(ENetPeer* peer);
    void (*broadcast)();
    void (*send_to_chunk)(chunk_key key);
};

// The arguments are variadic because their number differs by event, and they are pasted into four
// lambdas, so they are evaluated afresh on each call. Without captures the lambdas convert to the
// plain function pointers of Event_Row.
#define ROW(Event, id, size, ...)                                         \
    Event_Row {                                                           \
        #Event, id, size, [] { return Event::pack(__VA_ARGS__); },        \
            [](ENetPeer* peer) { Event::send(peer, __VA_ARGS__); },       \
            [] { Event::broadcast(__VA_ARGS__); },                        \
            [](chunk_key key) { Event::send_to_chunk(key, __VA_ARGS__); } \
    }

// Sizes are written as a fixed part plus the elements: exchange items take 43 (head 3, exchange
// 24, two counts of 8) plus one stack of 27 and one slot of 42.
const Event_Row EVENTS[] = {
    ROW(Ask_Orders_Snapshot_Event, 1, 35 + 51, EXCHANGE_TILE, EXCHANGE_ID, ASKS),
    ROW(Bid_Orders_Snapshot_Event, 2, 35 + 51, EXCHANGE_TILE, EXCHANGE_ID, BIDS),
    ROW(Camera_Position_Snapshot_Event, 3, 11, make_vec2(1.5f, -2.0f)),
    ROW(Chunk_Ready_Event, 4, 35, chunk_key(-1, 4), 3, 42),
    ROW(Economy_Snapshot_Event, 5, 3 + 175, sample_economy()),
    ROW(Exchange_Action_Result_Event, 6, 28, EXCHANGE_TILE, EXCHANGE_ID, EXCHANGE_ACTION_RESULT::INSUFFICIENT_GOLD),
    ROW(Exchange_Items_Snapshot_Event, 7, 43 + 27 + 42, EXCHANGE_TILE, EXCHANGE_ID, STACKS, SLOTS),
    ROW(Player_Contract_Snapshot_Event, 8, 11 + 4664, CONTRACTS),
    ROW(Player_Contract_Upsert_Event, 9, 4667, sample_contract()),
    ROW(Player_Login_Event, 10, 11, 42),
    ROW(Player_Logout_Event, 11, 11, 43),
    ROW(Player_Timetable_Snapshot_Event, 12, 49, sample_timetable()),
    ROW(Player_Timetable_Update_Result_Event, 13, 12, PLAYER_TIMETABLE_UPDATE_RESULT::OK, 8),
    ROW(Transactions_Snapshot_Event, 14, 35 + 66, EXCHANGE_TILE, EXCHANGE_ID, TRADES),
    ROW(World_Clock_Snapshot_Event, 15, 19, 3600.25, 1.0),
};
#undef ROW

class ServerEvents : public testing::Test {
protected:
    void TearDown() override { context().temporary_storage.reset(); }
};

TEST_F(ServerEvents, EveryPackerWritesTheHeadThenItsArgumentsInTableOrder) {
    ASSERT_EQ(std::size(EVENTS), 15u);
    for (const Event_Row& row : EVENTS) {
        SCOPED_TRACE(row.name);
        Bytes bytes = bytes_of(row.pack());
        EXPECT_EQ(bytes.size(), row.size);
        EXPECT_EQ(bytes, expected_bytes(row.id));
        // Wraps the packed bytes as if they had arrived, so the client's own reader checks the
        // head without a network.
        Received_Packet received{bytes, 0};
        std::optional<Rpc_Event> event = read_rpc_event(received);
        ASSERT_TRUE(event.has_value());
        EXPECT_EQ(event->id, row.id);
    }
    // The id goes little-endian.
    Bytes clock = bytes_of(World_Clock_Snapshot_Event::pack(0.0, 0.0));
    EXPECT_THAT(Bytes(clock.begin(), clock.begin() + 3), ElementsAreArray({10, 15, 0}));
}

TEST_F(ServerEvents, EmptyArraysLeaveOnlyTheirZeroCounts) {
    struct Case {
        const char* what;
        Bytes bytes;
        std::size_t size;
    };
    const Case cases[] = {
        {"ask orders", bytes_of(Ask_Orders_Snapshot_Event::pack(EXCHANGE_TILE, EXCHANGE_ID, {})), 35},
        {"bid orders", bytes_of(Bid_Orders_Snapshot_Event::pack(EXCHANGE_TILE, EXCHANGE_ID, {})), 35},
        {"transactions",
         bytes_of(Transactions_Snapshot_Event::pack(EXCHANGE_TILE, EXCHANGE_ID, std::vector<Transaction>{})), 35},
        {"exchange items", bytes_of(Exchange_Items_Snapshot_Event::pack(EXCHANGE_TILE, EXCHANGE_ID, {}, {})), 43},
        {"contracts", bytes_of(Player_Contract_Snapshot_Event::pack({})), 11},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_EQ(c.bytes.size(), c.size);
        // Every count is zero: the bytes behind the head and the exchange's tile and id are all zero.
        std::size_t counts_from = c.size == 11 ? 3 : 27;
        // For the contracts 11 - 3 leaves one count of 8 bytes; for the exchange events 35 - 27
        // leaves one and 43 - 27 leaves two. The size assertion above keeps these iterators within
        // the bytes.
        EXPECT_EQ(Bytes(c.bytes.begin() + counts_from, c.bytes.end()), Bytes(c.size - counts_from, 0));
    }
}

TEST_F(ServerEvents, AContractAlwaysCarriesAllSixteenTermRows) {
    PlayerContract contract = sample_contract();
    Bytes bytes = bytes_of(Player_Contract_Upsert_Event::pack(contract));
    ASSERT_EQ(bytes.size(), 4667u);
    // The term count is the seventh 8-byte field, so it starts 48 bytes after the head. The rows
    // start at 56, and row 15 at 3 + 56 + 288 * 15 = 4379.
    Wire_Reader reader(bytes, 3 + 48);
    EXPECT_EQ(reader.s64(), 2) << "term count";
    for (int row = 0; row < 16; ++row) {
        Wire_Reader term(bytes, 3 + 56 + 288 * static_cast<std::size_t>(row));
        EXPECT_EQ(term.s64(), row == 0 ? 1 : row == 1 ? 2 : 0) << "kind of row " << row;
    }
    // The rows past the count go as they stand in the record, not as zeros.
    contract.terms[15].kind = CONTRACT_TERM_KIND::NOTE;
    Bytes stale = bytes_of(Player_Contract_Upsert_Event::pack(contract));
    EXPECT_EQ(Wire_Reader(stale, 3 + 56 + 288 * 15).s64(), 6);
}

// A loopback server and four clients: `near` is logged in and subscribed to the chunk, `far` is logged
// in and subscribed elsewhere, `away` is subscribed to the chunk but logged out, `stranger` never logged in
// (a send to one peer asks nothing about its login).
class ServerEventAudiences : public ServerEvents {
protected:
    // The clients go while the server still exists, and both are gone before the base class resets
    // the temporary storage.
    void TearDown() override {
        clients_.clear();
        server_.reset();
        ServerEvents::TearDown();
    }

    // Uses EXPECT and not ASSERT because a fatal assertion cannot return from a function with a
    // result; the caller may therefore receive a null peer.
    std::pair<Test_Client*, ENetPeer*> connect() {
        clients_.push_back(std::make_unique<Test_Client>());
        Test_Client& client = *clients_.back();
        ENetPeer* peer = server_->connect(client);
        EXPECT_NE(nullptr, peer);
        return {&client, peer};
    }

    std::unique_ptr<Loopback_Server> server_ = std::make_unique<Loopback_Server>();
    // Held by pointer so that the Test_Client addresses handed out by connect stay valid when the
    // vector grows.
    std::vector<std::unique_ptr<Test_Client>> clients_;
};

TEST_F(ServerEventAudiences, EachSenderFormReachesExactlyItsAudience) {
    auto [near, near_peer] = connect();
    auto [far, far_peer] = connect();
    auto [away, away_peer] = connect();
    auto [stranger, stranger_peer] = connect();
    const chunk_key chunk(2, -3);
    server_->log_in(1, near_peer);
    server_->log_in(2, far_peer);
    server_->log_in(3, away_peer)->logged_in = false;
    server_->add_player(4, true);  // logged in without a peer
    // Of these four subscribers only player 1 can be reached: 3 is logged out, 4 has no peer, and
    // 5 was not added as a player.
    for (player_id id : {3, 1, 4, 5}) add_chunk_subscription(id, chunk);
    // Differs from the tested chunk only in the sign of one coordinate, so a key that loses the
    // sign would deliver to far as well.
    add_chunk_subscription(2, chunk_key(2, 3));

    std::vector<Bytes> near_expected;
    std::vector<Bytes> far_expected;
    std::vector<Bytes> stranger_expected;
    for (const Event_Row& row : EVENTS) {
        row.send(near_peer);
        row.send(stranger_peer);
        row.send(nullptr);
        row.broadcast();
        row.send_to_chunk(chunk);
        row.send_to_chunk(chunk_key(9, 9));  // nobody subscribed
        Bytes bytes = expected_bytes(row.id);
        // Near gets three copies per event: the direct send, the broadcast and the chunk send. Far
        // gets one from the broadcast and stranger one from the direct send, so the 15 rows give
        // 45, 15 and 15 packets.
        near_expected.insert(near_expected.end(), {bytes, bytes, bytes});
        far_expected.push_back(bytes);
        stranger_expected.push_back(bytes);
    }
    // The markers go out after all the events, so waiting for them turns a missing packet into a
    // real result instead of one that has not arrived yet. This matters most for away, which must
    // receive nothing else.
    for (ENetPeer* peer : {near_peer, far_peer, away_peer, stranger_peer}) server_->send_marker(peer);
    for (Test_Client* client : {near, far, away, stranger}) ASSERT_TRUE(server_->wait_for_marker(*client));

    EXPECT_EQ(bytes_of(Loopback_Server::before_marker(*near)), near_expected);
    EXPECT_EQ(bytes_of(Loopback_Server::before_marker(*far)), far_expected);
    EXPECT_EQ(bytes_of(Loopback_Server::before_marker(*stranger)), stranger_expected);
    EXPECT_THAT(Loopback_Server::before_marker(*away), IsEmpty());
}

TEST_F(ServerEventAudiences, WithNobodyToReachEverySenderReturnsQuietly) {
    auto [client, peer] = connect();
    add_chunk_subscription(7, chunk_key(0, 0));  // a player that does not exist
    // Starts after the connection and the subscription are set up, so only what the senders log is
    // captured.
    Log_Capture capture;
    for (const Event_Row& row : EVENTS) {
        row.send(nullptr);
        row.broadcast();
        row.send_to_chunk(chunk_key(0, 0));
    }
    EXPECT_EQ("", capture.text()) << "a sender neither reports nor logs who it could not reach";
    // The client is connected but not logged in, so a broadcast must pass it by; the marker shows
    // that its connection still delivers.
    server_->send_marker(peer);
    ASSERT_TRUE(server_->wait_for_marker(*client));
    EXPECT_THAT(Loopback_Server::before_marker(*client), IsEmpty());
}

}  // namespace
