// The test client's readers of task, stockpile and contract messages, on bytes laid out by hand from the
// wire layouts: what they read, and that a message cut short, padded or of codes that disagree is refused.

#include "tests/support/world_state_messages.h"

#include <gtest/gtest.h>

#include <string>

namespace {

// Builds messages byte by byte, wraps them as received packets and gives them to the readers,
// which return an empty optional for what they refuse. No server or connection is involved and the
// tests share no state. The builder functions produce a valid message by default and take
// parameters that spoil one thing, such as a second kind code, a term count or a slot count, so a
// refusal can be traced to that change. A Wire_Writer converts to Bytes, which is why unfinished
// writers can be passed here directly.
Received_Packet packet_of(const Bytes& bytes) { return Received_Packet{bytes, 0}; }

// An UPSERT TASK of a build-site haul with two children, or of another kind code.
Wire_Writer haul_message(std::uint8_t kind = world_state_wire::BUILDSITE_HAUL_TASK, std::uint8_t record_kind = 2) {
    Wire_Writer out;
    out.u8(4).u8(1).u8(9).u8(kind);
    // The record repeats the object code 9 and the kind, then come four 8-byte ids, with the
    // task's own first and its parent third, and the state byte.
    out.u8(9).u8(record_kind).u64(31).u64(5).u64(30).u64(0).u8(1);
    out.s64(2).u64(40).u64(41);
    out.s64(-3).s64(7);
    // The haul's own members, 18 bytes, ending with the block id 77. Cutting the last byte of the
    // message therefore damages that id.
    out.u8(0).u8(0).u64(0).u64(77);
    return out;
}

// Writes the claimed term count as given but always lays out 16 term slots, so a count of 17 makes
// a block that contradicts itself. Each slot is four 8-byte numbers and 256 bytes of text padded
// with zeros.
Wire_Writer contract_block(std::uint64_t id, std::int64_t terms) {
    Wire_Writer out;
    out.u64(id).u64(5).u64(6).u64(6).s64(2).u64(0).s64(terms);
    for (int i = 0; i < 16; ++i) {
        const std::string text = i < terms ? "term" + std::to_string(i) : "";
        // For i = 1 of 2 terms this writes 1, 1, -1 and the length 5 of "term1". Slots past the
        // count have length 0 but still hold i and -i, which a reader must not take for terms.
        out.s64(i < terms ? 1 : 0).s64(i).s64(-i).s64(static_cast<std::int64_t>(text.size()));
        Bytes padded(256, 0);
        std::copy(text.begin(), text.end(), padded.begin());
        out.raw(padded);
    }
    return out;
}

TEST(World_State_Messages, ATaskIsReadWholeAndRefusedWhenMalformed) {
    std::optional<Wire_Task> task = read_task_message(packet_of(haul_message()));
    ASSERT_TRUE(task);
    EXPECT_EQ(31u, task->id);
    EXPECT_EQ(30u, task->parent);
    EXPECT_EQ(1, task->state);
    EXPECT_EQ((std::vector<std::uint64_t>{40, 41}), task->children);
    EXPECT_EQ(-3, task->x);
    EXPECT_EQ(77u, task->block);

    Bytes short_one = haul_message().bytes();
    short_one.pop_back();
    Bytes long_one = haul_message().bytes();
    long_one.push_back(0);
    // The third message has the right length, but its head says kind 2 and its record says kind 1.
    for (const Bytes& bad : {short_one, long_one, haul_message(2, 1).bytes()}) {
        EXPECT_FALSE(read_task_message(packet_of(bad)));
    }
}

// Every kind's own members after the common part, laid out from the wire table, with the id the reader
// names as the kind's target and the worker an eat or sleep task is for.
TEST(World_State_Messages, EveryTaskKindIsReadAsAnUpsertOrAnUpdateAndDestroysApart) {
    using namespace world_state_wire;
    struct Case {
        std::uint8_t kind;
        // Writes the members that follow the common part. The lambdas capture nothing, which lets
        // them convert to plain function pointers.
        void (*own)(Wire_Writer&);
        std::uint64_t target;
        std::uint64_t target_fobble;
        // The common part is 59 bytes, so a walk task is 59 and a build task with one 8-byte id is
        // 67. The deposit's + 3 is the text "Log", whose length is sent before it.
        std::size_t record_bytes;  // with no children
    } cases[] = {
        {BUILD_TASK, [](Wire_Writer& o) { o.u64(70); }, 70, 0, 67},
        {BUILDSITE_HAUL_TASK, [](Wire_Writer& o) { o.u8(1).u8(1).u64(9).u64(71); }, 71, 0, 77},
        {CRAFT_HAUL_TASK, [](Wire_Writer& o) { o.u8(0).u64(72).u8(5).s32(3).u8(0).u64(0); }, 72, 0, 82},
        {CRAFT_TASK, [](Wire_Writer& o) { o.u64(73).u64(4).u8(10); }, 73, 0, 76},
        {EXCHANGE_DEPOSIT_TASK, [](Wire_Writer& o) { o.u8(0).u64(8).u64(74).s64(3).raw(Bytes{'L', 'o', 'g'}).s64(6); }, 74, 0, 92 + 3},
        {EXCHANGE_WITHDRAW_TASK, [](Wire_Writer& o) { o.u64(75).s64(0).s64(6); }, 75, 0, 83},
        {GATHER_TASK, [](Wire_Writer& o) { o.u64(76); }, 76, 0, 67},
        {HUNT_TASK, [](Wire_Writer& o) { o.u64(77); }, 77, 0, 67},
        {REAP_TASK, [](Wire_Writer& o) { o.u64(78); }, 78, 0, 67},
        {SOW_TASK, [](Wire_Writer& o) { o.u64(79); }, 79, 0, 67},
        {STOCKPILE_HAUL_TASK, [](Wire_Writer& o) { o.u8(2).u64(5).u64(80); }, 80, 0, 76},
        {WALK_TASK, [](Wire_Writer&) {}, 0, 0, 59},
        {WOODCUT_TASK, [](Wire_Writer& o) { o.u64(81); }, 81, 0, 67},
        {MINE_ORE_TASK, [](Wire_Writer& o) { o.u64(82); }, 82, 0, 67},
        {EAT_TASK, [](Wire_Writer& o) { o.u64(83).u64(90); }, 83, 90, 75},
        {SLEEP_TASK, [](Wire_Writer& o) { o.u64(84).u64(91); }, 84, 91, 75},
    };
    for (const Case& c : cases) {
        for (std::uint8_t replication : {UPSERT, UPDATE}) {
            // The casts make the codes print as numbers; a uint8_t would be streamed as a
            // character.
            SCOPED_TRACE(testing::Message() << "kind " << int(c.kind) << " replication " << int(replication));
            Wire_Writer out;
            out.u8(4).u8(replication).u8(9).u8(c.kind);
            out.u8(9).u8(c.kind).u64(12).u64(5).u64(0).u64(33).u8(2).s64(0).s64(-1).s64(-2);
            c.own(out);
            const Bytes bytes = out.bytes();
            // Checks the hand-made layout against the table first, so a slip in a row shows here
            // and not as a puzzling refusal by the reader.
            EXPECT_EQ(bytes.size(), 4 + c.record_bytes);
            std::optional<Wire_Task> task = read_task_message(packet_of(bytes));
            ASSERT_TRUE(task);
            EXPECT_EQ(task->replication, replication);
            EXPECT_EQ(task->kind, c.kind);
            EXPECT_EQ(task->id, 12u);
            EXPECT_EQ(task->assigned_fobble, 33u);
            EXPECT_EQ(task->x, -1);
            EXPECT_EQ(task->y, -2);
            EXPECT_EQ(task->target, c.target);
            EXPECT_EQ(task->target_fobble, c.target_fobble);
            Bytes cut = bytes;
            cut.pop_back();
            EXPECT_FALSE(read_task_message(packet_of(cut)));
            Bytes over = bytes;
            over.push_back(0);
            EXPECT_FALSE(read_task_message(packet_of(over)));
            // Upserts and updates share one reader and destroys have another; each must turn down
            // the other's messages.
            EXPECT_FALSE(read_task_destroy_message(packet_of(bytes)));
        }
    }
    Wire_Writer unknown;
    // Both kind codes agree and the 63 bytes are exactly a walk task's length, so the unknown kind
    // 17 is what gets this refused.
    unknown.u8(4).u8(1).u8(9).u8(17).u8(9).u8(17).u64(1).u64(1).u64(0).u64(0).u8(1).s64(0).s64(0).s64(0);
    EXPECT_FALSE(read_task_message(packet_of(unknown)));

    Wire_Writer destroy;
    // A worker id of 0 is valid in a destroy and is read back as 0.
    destroy.u8(4).u8(3).u8(9).u8(WOODCUT_TASK).u64(0).u64(44);
    std::optional<Wire_Task_Destroy> destroyed = read_task_destroy_message(packet_of(destroy));
    ASSERT_TRUE(destroyed);
    EXPECT_EQ(destroyed->kind, WOODCUT_TASK);
    EXPECT_EQ(destroyed->assigned_fobble, 0u);
    EXPECT_EQ(destroyed->id, 44u);
    EXPECT_FALSE(read_task_message(packet_of(destroy)));
    Bytes cut = destroy.bytes();
    cut.pop_back();
    EXPECT_FALSE(read_task_destroy_message(packet_of(cut)));
}

TEST(World_State_Messages, AStockpileAndContractsAreRead) {
    Wire_Writer pile;
    // After the 3-byte head come eight 8-byte fields: id 3, owner 5, corners (0, 1) and (3, 3),
    // current 2 and capacity 6.
    pile.u8(4).u8(1).u8(8).u64(3).u64(5).s64(0).s64(1).s64(3).s64(3).s64(2).s64(6);
    std::optional<Wire_Stockpile> read = read_stockpile_message(packet_of(pile));
    ASSERT_TRUE(read);
    EXPECT_EQ(3u, read->id);
    EXPECT_EQ(3, read->end_x);
    EXPECT_EQ(2, read->current);
    EXPECT_EQ(6, read->capacity);
    Bytes cut = pile.bytes();
    cut.pop_back();
    EXPECT_FALSE(read_stockpile_message(packet_of(cut)));

    Wire_Writer snapshot;
    // Event 8 carries a count and then that many blocks. The second contract has no terms yet
    // still takes up all 16 slots, so the reader has to step over them to end at the right place.
    snapshot.u8(10).u16(8).s64(2).raw(contract_block(4, 2).bytes()).raw(contract_block(9, 0).bytes());
    std::optional<std::vector<Wire_Contract>> contracts = read_contract_event(packet_of(snapshot));
    ASSERT_TRUE(contracts);
    ASSERT_EQ(2u, contracts->size());
    EXPECT_EQ(4u, (*contracts)[0].id);
    ASSERT_EQ(2u, (*contracts)[0].terms.size());
    EXPECT_EQ("term1", (*contracts)[0].terms[1].text);
    EXPECT_TRUE((*contracts)[1].terms.empty());

    Wire_Writer upsert;
    // Event 9 has no count, just one block. The 17 terms it claims exceed the 16 slots a block
    // holds.
    upsert.u8(10).u16(9).raw(contract_block(4, 17).bytes());
    EXPECT_FALSE(read_contract_event(packet_of(upsert)));
    Wire_Writer too_few;
    // Announces three contracts and supplies one.
    too_few.u8(10).u16(8).s64(3).raw(contract_block(4, 1).bytes());
    EXPECT_FALSE(read_contract_event(packet_of(too_few)));
}

}  // namespace

namespace {

// An ORDER message: UPSERT or UPDATE carry the whole ask or bid, DESTROY only its id.
Wire_Writer order_message(std::uint8_t replication, std::uint8_t side, std::uint8_t record_side) {
    Wire_Writer out;
    out.u8(4).u8(replication).u8(6).u8(side).s64(40).s64(-5).u64(101);
    // The record is left out of a destroy, so record_side has no effect there and callers can pass
    // 0.
    if (replication == 3) return out.u64(12);
    // The order's id comes last, after owner 7, item code 1, price 5, volume 10 and 16 zero bytes.
    out.u8(6).u8(record_side).u64(7).u8(1).s64(5).s64(10).u64(0).u64(0).u64(12);
    return out;
}

// An EXCHANGE_ITEMS_SNAPSHOT: a free and a reserved stack of Gold with their slots.
Wire_Writer custody_event(std::int64_t slots) {
    Wire_Writer out;
    out.u8(10).u16(7).s64(40).s64(-5).u64(101);
    out.s64(2);
    // Item code 2 with amount 920; the closing byte 0 marks the stack free, and the 2 on the next
    // line marks it reserved.
    out.u8(5).u64(21).u64(7).u8(2).s64(920).u8(0);
    out.u8(5).u64(22).u64(7).u8(2).s64(30).u8(2);
    out.s64(slots);
    for (std::uint64_t stack : {21, 22}) {
        // The count was written above, before this lowers it. With slots = 1, stack 21 gets its
        // slot and the loop stops at 22, so the event is well formed in length but leaves stack 22
        // without a slot.
        if (slots-- <= 0) break;
        out.u8(5).u64(101).s64(40).s64(-5).s64(0).u64(stack).u8(1);
    }
    return out;
}

TEST(World_State_Messages, MarketMessagesAreReadAndRefusedWhenMalformed) {
    std::optional<Wire_Order> upsert = read_order_message(packet_of(order_message(1, 1, 1)));
    ASSERT_TRUE(upsert);
    EXPECT_EQ(101u, upsert->exchange);
    EXPECT_EQ(12u, upsert->id);
    EXPECT_EQ(7u, upsert->owner);
    EXPECT_EQ(5, upsert->price);
    EXPECT_EQ(10, upsert->volume);
    std::optional<Wire_Order> destroy = read_order_message(packet_of(order_message(3, 2, 0)));
    ASSERT_TRUE(destroy);
    EXPECT_EQ(world_state_wire::BID_ORDER, destroy->side);
    EXPECT_EQ(12u, destroy->id);
    Bytes padded = order_message(1, 1, 1).bytes();
    padded.push_back(0);
    // The first message names an ask in its head and a bid in its record; the second is valid but
    // for one extra byte.
    for (const Bytes& bad : {order_message(1, 1, 2).bytes(), padded}) EXPECT_FALSE(read_order_message(packet_of(bad)));

    Wire_Writer fill;
    // Here the exchange id 101 precedes the tile, unlike in an order message, and the game time is
    // the last 8 bytes, so the cut below falls into it.
    fill.u8(4).u8(1).u8(10).u64(101).s64(40).s64(-5).u8(10).u64(3).u64(7).u64(8).u8(1).s64(5).s64(10).u64(0).u64(0).f64(21600.5);
    std::optional<Wire_Transaction> trade = read_transaction_message(packet_of(fill));
    ASSERT_TRUE(trade);
    EXPECT_EQ(3u, trade->id);
    EXPECT_EQ(7u, trade->buyer);
    EXPECT_EQ(8u, trade->seller);
    EXPECT_EQ(21600.5, trade->game_created);
    Bytes cut = fill.bytes();
    cut.pop_back();
    EXPECT_FALSE(read_transaction_message(packet_of(cut)));

    std::optional<Wire_Exchange_Result> result =
        read_exchange_action_result(packet_of(Wire_Writer().u8(10).u16(6).s64(40).s64(-5).u64(101).u8(3)));
    ASSERT_TRUE(result);
    EXPECT_EQ(world_state_wire::EXCHANGE_INSUFFICIENT_GOLD, result->result);

    std::optional<Wire_Custody> custody = read_exchange_items_snapshot(packet_of(custody_event(2)));
    ASSERT_TRUE(custody);
    // Amounts are looked up by item code and by whether the stack is reserved, so the two stacks
    // of item 2 must stay apart and not add up to 950.
    EXPECT_EQ(920, custody->amount(2, false));
    EXPECT_EQ(30, custody->amount(2, true));
    EXPECT_EQ(5, custody->stacks[1].holder_kind);
    EXPECT_FALSE(read_exchange_items_snapshot(packet_of(custody_event(1)))) << "a stack without its slot";
}

TEST(World_State_Messages, TheWorldClockIsReadAndRefusedWhenMalformed) {
    std::optional<Wire_World_Clock> clock =
        read_world_clock_snapshot(packet_of(Wire_Writer().u8(10).u16(15).f64(86399.5).f64(1.0)));
    ASSERT_TRUE(clock);
    EXPECT_EQ(86399.5, clock->elapsed_game_seconds);
    EXPECT_EQ(1.0, clock->rate);
    // The last entry has the right length and values, so the event id alone must be enough to
    // refuse it.
    const Bytes refused[] = {
        Wire_Writer().u8(10).u16(15).f64(86399.5),                // cut short
        Wire_Writer().u8(10).u16(15).f64(86399.5).f64(1.0).u8(0),  // a byte over
        Wire_Writer().u8(10).u16(6).f64(86399.5).f64(1.0),        // another event
    };
    for (const Bytes& bad : refused) EXPECT_FALSE(read_world_clock_snapshot(packet_of(bad)));
}

}  // namespace
