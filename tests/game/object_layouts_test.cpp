// The wire layouts of the object records, pinned byte by byte from the layout tables.

#include "game/object/records.h"

#include "definitions/context.h"
#include "engine/wire/wire_rule.h"
#include "tests/support/wire_test.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

namespace {

// Expected bytes, spelled field by field in wire order.
struct Golden {
    // Holds the bytes appended so far. The put, code and text calls return the same object, so one
    // chain reads in wire order.
    std::vector<u8> bytes;

    // Appends the value's bytes exactly as they lie in memory, so the argument's type sets the
    // width: put(s64(2)) adds eight bytes and put(2) would add four. That is why the callers cast
    // their literals. T must be trivially copyable and free of padding.
    template <class T>
    Golden& put(T value) {
        u8 raw[sizeof(T)];
        std::memcpy(raw, &value, sizeof(T));
        bytes.insert(bytes.end(), raw, raw + sizeof(T));
        return *this;
    }
    // Takes a one-byte type code. The parameter narrows an int literal to u8, so code(5) adds one
    // byte where put(5) would add four.
    Golden& code(u8 value) { return put(value); }
    // A string is an eight-byte count followed by its characters with no terminator, so "ann"
    // takes 8 + 3 = 11 bytes.
    Golden& text(const std::string& value) {
        put(s64(value.size()));
        bytes.insert(bytes.end(), value.begin(), value.end());
        return *this;
    }
};

class Object_Layouts : public Wire_Test {
protected:
    // Reads from the first length bytes, so passing less than bytes.size() plays a packet that
    // ends early. The destination is not reset first: a test sets members beforehand and then sees
    // which ones a failed or partial read left alone. With out given, the reader is copied there
    // after the read, which lets the test look at its failed flag.
    template <class T>
    static bool decode(const std::vector<u8>& bytes, std::size_t length, T& destination, Packet* out = nullptr) {
        Packet reader;
        packet_reader_init(reader, bytes.data(), static_cast<s64>(length));
        bool ok = packet_read(reader, destination);
        if (out) *out = reader;
        return ok;
    }
};

// Pairs with expect_block_base, which spells out the same values by hand; change one and the other
// must follow. The values differ from member to member, so two swapped fields would show up in the
// comparison.
Block sample_block_base(const TypeInfo* kind) {
    Block block{.block_type = kind};
    block.id = 0x0102030405060708;
    block.owner_id = 42;
    block.pos = world_tile(-3, 9);
    block.health = 77;
    block.state = BLOCK_STATE::BUILDING;
    block.needed_materials[0] = {type_of<Log>(), 16};
    // A row without a material still sends its count: the null type becomes code 0 and -5 goes out
    // as it is, sign included.
    block.needed_materials[7] = {nullptr, -5};
    block.build_progress = 0.25f;
    // Has no counterpart in expect_block_base. If the revision were sent, the comparison would
    // fail in length.
    block.revision = 1234;
    return block;
}

// The base that the block kinds share takes 2 codes + 8 id + 8 owner + 16 position + 4 health + 1
// state + 8 rows of 5 + 4 progress = 83 bytes. A kind's own members start at offset 83.
void expect_block_base(Golden& golden, u8 kind_code) {
    golden.code(1).code(kind_code).put(u64(0x0102030405060708)).put(u64(42)).put(s64(-3)).put(s64(9)).put(s32(77));
    golden.put(u8(4));
    // A material row is one type code and a four-byte count, here Log's code 5 and 16. All eight
    // rows are sent, used or not, which keeps the base at a fixed size.
    golden.code(5).put(s32(16));
    for (int row = 1; row < 7; ++row) golden.code(0).put(s32(0));
    golden.code(0).put(s32(-5));
    golden.put(0.25f);
}

// Wall, Bush, Tree and Wheat are compared byte for byte. The table in between pins the length and
// the two leading codes of all nine kinds, using default records.
TEST_F(Object_Layouts, BlockKinds) {
    Wall wall;
    wall.block = sample_block_base(type_of<Wall>());
    Golden wall_golden;
    expect_block_base(wall_golden, 6);
    // Checks the expectation itself before it is used, so a slip in the golden bytes is reported
    // as such and not as a wrong encoding.
    ASSERT_EQ(wall_golden.bytes.size(), 83u);
    EXPECT_EQ(encode(wall), wall_golden.bytes);

    struct Size_Case {
        std::vector<u8> bytes;
        std::size_t size;
        u8 kind_code;
    };
    // What exceeds 83 is the kind's own part. Bush adds state 1 + progress 4 + material 8 = 13,
    // giving 96; Wheat adds 1 + 4, giving 88; Tree adds its 8-byte material, giving 91.
    const Size_Case sizes[] = {
        {encode(Bed{}), 83, 1},  {encode(Bush{}), 96, 2},   {encode(Door{}), 83, 3},
        {encode(Exchange{}), 83, 4}, {encode(Tree{}), 91, 5}, {encode(Wall{}), 83, 6},
        {encode(Wheat{}), 88, 7}, {encode(Workshop{}), 98, 8}, {encode(IronOre{}), 91, 9},
    };
    for (const Size_Case& c : sizes) {
        // Must be an ASSERT, because the next lines index into the bytes.
        ASSERT_EQ(c.bytes.size(), c.size) << int(c.kind_code);
        // The first byte names the record family, 1 for blocks, and the second the kind within it.
        EXPECT_EQ(c.bytes[0], 1);
        EXPECT_EQ(c.bytes[1], c.kind_code);
    }

    Bush bush;
    bush.block = sample_block_base(type_of<Bush>());
    bush.bushstate = BUSH_STATE::GROWN;
    bush.growthprogress = 1.0f;
    bush.material = 70;
    Golden bush_golden;
    expect_block_base(bush_golden, 2);
    bush_golden.put(u8(3)).put(1.0f).put(s64(70));
    EXPECT_EQ(encode(bush), bush_golden.bytes);

    Tree tree;
    tree.block = sample_block_base(type_of<Tree>());
    tree.material = 12;
    tree.economic_producer_id = 99;  // kept off the wire
    Golden tree_golden;
    expect_block_base(tree_golden, 5);
    tree_golden.put(s64(12));
    EXPECT_EQ(encode(tree), tree_golden.bytes);

    Wheat wheat;
    wheat.block = sample_block_base(type_of<Wheat>());
    wheat.wheatstate = WHEAT_STATE::GROWING;
    wheat.growthprogress = 0.5f;
    Golden wheat_golden;
    expect_block_base(wheat_golden, 7);
    wheat_golden.put(u8(2)).put(0.5f);
    EXPECT_EQ(encode(wheat), wheat_golden.bytes);
}

// Encodes a default record beside one whose members were changed and expects equal bytes. The
// method works only while the assigned values differ from the defaults; a value equal to the
// default would let the test pass without proving anything.
TEST_F(Object_Layouts, MembersOffTheWireChangeNoByte) {
    Bed free_bed, claimed_bed;
    claimed_bed.sleeping_fobble_id = 8;
    EXPECT_EQ(encode(free_bed), encode(claimed_bed));

    Exchange empty, busy;
    BidOrder bid;
    // The order book holds a pointer, so bid has to outlive the encode call below.
    busy.bid_orders[1] = &bid;
    busy.item_slots.slots.resize(3);
    busy.books.log.fillbook.resize(2);
    EXPECT_EQ(encode(empty), encode(busy));

    // The members set here belong to the task base, so one kind is enough to show that the base
    // leaves them out.
    BuildTask plain, busy_task;
    busy_task.task.revision = 9;
    busy_task.task.tool = {TOOL_ACTION::MINING, TASK_TOOL_REQUIREMENT::REQUIRED, 3};
    busy_task.task.claimed_tool_id = 5;
    busy_task.task.walk_failed = true;
    busy_task.task.next_assignment_attempt_time = 2.5;
    busy_task.task.assignment_retries[3] = {7, 1.0};
    EXPECT_EQ(encode(plain), encode(busy_task));
}

// The orders sit in the middle of the record, so the members behind them move as the array grows.
// The test pins their offsets with no orders and with three, then reads the record back.
TEST_F(Object_Layouts, WorkshopCarriesItsCraftOrders) {
    Workshop workshop;
    workshop.type = WORKSHOP_TYPE::MILL;
    workshop.workshopstate = WORKSHOP_STATE::CRAFTING;
    workshop.has_active_recipe = true;
    workshop.active_recipe.input_count = 3;  // never sent
    workshop.craft_progress = 0.5f;
    std::vector<u8> empty = encode(workshop);
    ASSERT_EQ(empty.size(), 98u);
    // Behind the base come type at 83, state at 84, the eight-byte order count at 85 to 92,
    // has_active_recipe at 93 and craft_progress at 94 to 97, which makes 98 bytes.
    EXPECT_EQ(empty[83], 2);
    EXPECT_EQ(empty[84], 2);
    EXPECT_EQ(empty[93], 1) << "has_active_recipe after a zero count";

    for (u64 i = 1; i <= 3; ++i) {
        CraftOrder order;
        order.id = i;
        order.state = CRAFT_ORDER_STATE::INPROGRESS;
        order.type = CRAFT_ORDER_TYPE::MANY;
        order.item_type = type_of<Bread>();
        order.amount = 4;
        order.revision = 77;
        workshop.orders.push_back(order);
    }
    std::vector<u8> with_orders = encode(workshop);
    // Three orders of 16 bytes add 48: 98 + 48 = 146, and has_active_recipe moves from 93 to 93 +
    // 48 = 141.
    ASSERT_EQ(with_orders.size(), 146u);
    EXPECT_EQ(with_orders[141], 1);

    // An order is its record code 2, id 8, state 1, type 1, Bread's code 10 in one byte and amount
    // 4, so 16 bytes. The first one starts at 93, directly behind the count.
    Golden order;
    order.code(2).put(u64(1)).put(u8(1)).put(u8(1)).code(10).put(s32(4));
    ASSERT_EQ(order.bytes.size(), 16u);
    EXPECT_EQ(std::vector<u8>(with_orders.begin() + 93, with_orders.begin() + 109), order.bytes);

    Workshop read;
    ASSERT_TRUE(decode(with_orders, with_orders.size(), read));
    ASSERT_EQ(read.orders.size(), 3u);
    EXPECT_EQ(read.orders[2].id, 3u);
    EXPECT_EQ(read.orders[2].item_type, type_of<Bread>());
    EXPECT_EQ(read.orders[2].revision, 1u) << "the revision never travels";
    // This member lies behind the array, so a correct value shows that the reader consumed exactly
    // three orders.
    EXPECT_EQ(read.craft_progress, 0.5f);
}

// A failed read is not rolled back. What arrived whole stays in the destination, so a record from
// a failed read may be a mix of new and old values.
TEST_F(Object_Layouts, ShortBlockReadKeepsTheBaseAndTheOldMaterial) {
    Tree tree;
    tree.block = sample_block_base(type_of<Tree>());
    tree.material = 12;
    std::vector<u8> bytes = encode(tree);
    Tree read;
    read.material = 5;
    Packet reader;
    // The record has 91 bytes. With 90, the 83 bytes of the base are complete but the material has
    // seven of its eight, so it keeps the 5 set above.
    EXPECT_FALSE(decode(bytes, 90, read, &reader));
    EXPECT_TRUE(reader.failed);
    EXPECT_EQ(read.block.id, tree.block.id);
    EXPECT_EQ(read.block.build_progress, 0.25f);
    EXPECT_EQ(read.material, 5);

    std::vector<u8> odd = bytes;
    // Byte 1 is the kind code, and 200 belongs to no kind. The read still succeeds, so its result
    // alone does not show that the kind was known. The bytes of a Tree fit an IronOre because both
    // records are 91 bytes long.
    odd[1] = 200;
    IronOre ore;
    ASSERT_TRUE(decode(odd, odd.size(), ore));
    EXPECT_EQ(ore.block.block_type, type_of<Empty>()) << "a code of no kind reads as Empty";
}

// The creature base is 2 codes + two ids of 8 + six floats + health 4 + lifecycle 1 = 47 bytes.
// Cow and Pig add 17 for 64; Fobble adds its own longer part.
TEST_F(Object_Layouts, Creatures) {
    Cow cow;
    cow.entity.id = 11;
    cow.entity.owner_id = 0;
    cow.entity.p = world_pos(1.5f, -2);
    cow.entity.v = make_vec2(3, 4);
    cow.entity.a = make_vec2(-1, 0);
    cow.entity.health = 100;
    // NONE is not the zero value: it is expected as 1 below, while the untouched Fobble further
    // down sends 0 for the same member.
    cow.entity.lifecycle_state = ENTITY_STATE::NONE;
    cow.entity.item_slots.slots.resize(1);
    cow.target_p = world_pos(8, 9);
    cow.state = COW_STATE::EATING;
    cow.path.resize(4);
    cow.wander_think_timer = 3;
    Golden golden;
    golden.code(3).code(1).put(u64(11)).put(u64(0)).put(1.5f).put(-2.0f).put(3.0f).put(4.0f).put(-1.0f).put(0.0f);
    golden.put(s32(100)).put(u8(1));
    ASSERT_EQ(golden.bytes.size(), 47u);
    // The last two floats are defaults the test never sets. Neither is the 3 given to
    // wander_think_timer, and the four path entries add no bytes, so both stay off the wire.
    golden.put(8.0f).put(9.0f).put(u8(3)).put(1.0f).put(5.0f);
    EXPECT_EQ(encode(cow), golden.bytes);
    ASSERT_EQ(golden.bytes.size(), 64u);

    std::vector<u8> pig = encode(Pig{});
    ASSERT_EQ(pig.size(), 64u);
    EXPECT_EQ(pig[1], 3);

    Fobble fobble;
    fobble.name = "Tilly";
    fobble.speed = 30;
    fobble.abilities.agility = 9;
    fobble.equipped_tool_id = 77;
    fobble.selected = true;
    fobble.target_item_for_building = 5;
    fobble.state = FOBBLE_STATE::HAULING;
    fobble.taskid = 123;
    fobble.assigned = true;
    // Neither this activity nor starvation_accum appears in the expected bytes.
    fobble.active_timetable_activity = FOBBLE_TIMETABLE_ACTIVITY::WORK;
    fobble.starvation_accum = 0.5f;
    Golden fobble_golden;
    fobble_golden.code(3).code(2).put(u64(0)).put(u64(0));
    for (int i = 0; i < 6; ++i) fobble_golden.put(0.0f);
    fobble_golden.put(s32(0)).put(u8(0));
    fobble_golden.put(0.0f).put(0.0f).text("Tilly").put(30.0f);
    // Seven abilities of four bytes each, with agility last; the other six keep their default of
    // 1.
    for (s32 ability : {1, 1, 1, 1, 1, 1, 9}) fobble_golden.put(ability);
    fobble_golden.put(100.0f).put(u64(77)).put(u8(1)).put(u64(5)).put(u8(10)).put(u64(123)).put(u8(1));
    std::vector<u8> bytes = encode(fobble);
    EXPECT_EQ(bytes, fobble_golden.bytes);
    // The fixed part is 126 bytes, including the eight-byte count of the name; "Tilly" adds five.
    EXPECT_EQ(bytes.size(), 126u + 5);

    Fobble read;
    read.speed = 1;
    Packet reader;
    // Base and target fill 55 bytes, so a cut at 60 leaves five of the eight bytes of the name's
    // count. The name stays empty, and speed behind it keeps the 1 set beforehand.
    EXPECT_FALSE(decode(bytes, 60, read, &reader)) << "the packet ends inside the name";
    EXPECT_EQ(read.entity.entity_type, type_of<Fobble>());
    EXPECT_TRUE(read.name.empty());
    EXPECT_EQ(read.speed, 1.0f);
}

// An order's base is 2 codes + owner 8 + item code 1 + price 8 + volume 8 + time 16 = 43 bytes,
// and the id behind it makes 51. The removed flag is not sent.
TEST_F(Object_Layouts, OrdersAndTransactions) {
    AskOrder ask;
    ask.order.owner_id = 6;
    ask.order.item_type = type_of<Log>();
    ask.order.price = 15;
    ask.order.volume = 3;
    ask.order.time = {0x1111, -2};
    ask.id = 900;
    ask.removed = true;
    Golden golden;
    golden.code(6).code(1).put(u64(6)).code(5).put(s64(15)).put(s64(3)).put(u64(0x1111)).put(s64(-2));
    ASSERT_EQ(golden.bytes.size(), 43u);
    golden.put(u64(900));
    EXPECT_EQ(encode(ask), golden.bytes);

    BidOrder bid;
    bid.order = ask.order;
    // The copied base still says AskOrder, so the type has to be set again. After that, byte 1 is
    // the one difference between the two encodings, and patching it turns the ask's golden bytes
    // into the bid's.
    bid.order.order_type = type_of<BidOrder>();
    bid.id = 900;
    std::vector<u8> bid_bytes = encode(bid);
    ASSERT_EQ(bid_bytes.size(), 51u);
    golden.bytes[1] = 2;
    EXPECT_EQ(bid_bytes, golden.bytes);

    Transaction trade;
    trade.id = 1;
    trade.buyer_id = 2;
    trade.seller_id = 3;
    trade.item_type = type_of<Bread>();
    trade.price = 4;
    trade.volume = 5;
    trade.time = {6, 7};
    trade.game_created = 8.5;
    Golden trade_golden;
    // The two codes of 10 come from different tables: the first marks a Transaction record, the
    // second the item type Bread.
    trade_golden.code(10).put(u64(1)).put(u64(2)).put(u64(3)).code(10).put(s64(4)).put(s64(5)).put(u64(6)).put(s64(7));
    trade_golden.put(8.5);
    std::vector<u8> trade_bytes = encode(trade);
    EXPECT_EQ(trade_bytes, trade_golden.bytes);
    ASSERT_EQ(trade_bytes.size(), 66u);

    Transaction partial;
    partial.price = -1;
    // The code, three ids and item code take 1 + 24 + 1 = 26 bytes. The closing run needs 40 more
    // and finds four, so price keeps -1.
    EXPECT_FALSE(decode(trade_bytes, 30, partial));
    EXPECT_EQ(partial.seller_id, 3u);
    EXPECT_EQ(partial.item_type, type_of<Bread>());
    EXPECT_EQ(partial.price, -1) << "price, volume, time and game_created arrive as one run";
}

TEST_F(Object_Layouts, ItemKindsAndStacks) {
    struct Case {
        std::vector<u8> bytes;
        u8 code;
    };
    const Case kinds[] = {
        {encode(Berry{}), 1}, {encode(Gold{}), 2}, {encode(ItemBed{}), 3}, {encode(ItemWheat{}), 4},
        {encode(Log{}), 5}, {encode(Axe{}), 6}, {encode(IronOreItem{}), 7}, {encode(Pickaxe{}), 8},
        {encode(RawMeat{}), 9}, {encode(Bread{}), 10}, {encode(Flour{}), 11},
    };
    for (const Case& c : kinds) {
        // All item kinds share one shape: two codes, one further byte and four capability rows of
        // 9 bytes, so 3 + 36 = 39.
        ASSERT_EQ(c.bytes.size(), 39u);
        EXPECT_EQ(c.bytes[0], 4);
        EXPECT_EQ(c.bytes[1], c.code);
    }
    Golden axe;
    axe.code(4).code(6).put(u8(1)).put(u8(1)).put(2.0f).put(s32(1));
    // Unused rows are sent too, and their default rate is 1.0, not zero.
    for (int row = 1; row < 4; ++row) axe.put(u8(0)).put(1.0f).put(s32(0));
    EXPECT_EQ(encode(Axe{}), axe.bytes);

    // A short read fails for a whole run: row i's rate and power travel with row i + 1's action.
    Gold written;
    for (u8 row = 0; row < 4; ++row) written.item.tool.capabilities[row] = {TOOL_ACTION::MINING, 3.0f, 7};
    std::vector<u8> tool_bytes = encode(written);
    struct Partial {
        std::size_t available;
        int rows_with_power;
        int rows_with_action;
    };
    // The runs cover bytes 4 to 12, 13 to 21, 22 to 30 and 31 to 38. With 35 bytes the third run
    // is whole: it brings row 2's power and row 3's action, hence 3 and 4. With 30 it lacks its
    // last byte, so row 2's power is not stored although its own bytes, 26 to 29, are there.
    for (Partial p : {Partial{35, 3, 4}, Partial{30, 2, 3}}) {
        Gold read;
        EXPECT_FALSE(decode(tool_bytes, p.available, read));
        EXPECT_EQ(read.item.object.object_type, type_of<Item>());
        for (int row = 0; row < 4; ++row) {
            const ToolCapability& capability = read.item.tool.capabilities[row];
            EXPECT_EQ(capability.action, row < p.rows_with_action ? TOOL_ACTION::MINING : TOOL_ACTION::NONE) << p.available;
            EXPECT_EQ(capability.power, row < p.rows_with_power ? 7 : 0) << p.available << " row " << row;
        }
    }

    ItemStack stack;
    stack.id = 5;
    stack.owner_id = 6;
    stack.item_type = type_of<Gold>();
    stack.count = 1000;
    stack.state = ITEM_STATE::RESERVED;
    stack.revision = 3;
    Golden stack_golden;
    stack_golden.code(5).put(u64(5)).put(u64(6)).code(2).put(s64(1000)).put(u8(2));
    std::vector<u8> stack_bytes = encode(stack);
    EXPECT_EQ(stack_bytes, stack_golden.bytes);
    ASSERT_EQ(stack_bytes.size(), 27u);

    ItemStack read;
    read.revision = 44;
    std::vector<u8> odd = stack_bytes;
    // Offset 17 is the item type: 1 record code + two ids of 8. An unknown code there reads as
    // Empty without failing the read.
    odd[17] = 200;
    ASSERT_TRUE(decode(odd, odd.size(), read));
    EXPECT_EQ(read.item_type, type_of<Empty>());
    EXPECT_EQ(read.revision, 44u) << "a member left out keeps its value";

    ItemSlot slot;
    slot.owner = {OWNER_KIND::WORKSHOP, 77};
    slot.pos = world_tile(1, 2);
    slot.index = 3;
    slot.stack_id = 4;
    slot.state = ITEM_SLOT_STATE::OCCUPIED;
    slot.pool_id = 5;
    slot.pool_index = 6;
    Golden slot_golden;
    // A slot carries no record code and starts straight with its owner's kind. The pool members
    // are left out, giving 1 + 8 + 16 + 8 + 8 + 1 = 42 bytes.
    slot_golden.put(u8(2)).put(u64(77)).put(s64(1)).put(s64(2)).put(s64(3)).put(u64(4)).put(u8(4));
    EXPECT_EQ(encode(slot), slot_golden.bytes);
    EXPECT_EQ(slot_golden.bytes.size(), 42u);
}

TEST_F(Object_Layouts, TaskKinds) {
    struct Case {
        std::vector<u8> bytes;
        std::size_t size;
        u8 code;
    };
    // The task base is 2 codes + four ids of 8 + state 1 + child count 8 + location 16 = 59 bytes.
    // WalkTask adds nothing; a 67-byte kind adds eight bytes, and CraftHaulTask adds 1 + 8 + 1 + 4
    // + 1 + 8 = 23.
    const Case kinds[] = {
        {encode(BuildTask{}), 67, 1},         {encode(BuildsiteHaulTask{}), 77, 2},
        {encode(CraftHaulTask{}), 82, 3},     {encode(CraftTask{}), 76, 4},
        {encode(ExchangeDepositTask{}), 92, 5}, {encode(ExchangeWithdrawTask{}), 83, 6},
        {encode(GatherTask{}), 67, 7},        {encode(HuntTask{}), 67, 8},
        {encode(ReapTask{}), 67, 9},          {encode(SowTask{}), 67, 10},
        {encode(StockpileHaulTask{}), 76, 11}, {encode(WalkTask{}), 59, 12},
        {encode(WoodCutTask{}), 67, 13},      {encode(MineOreTask{}), 67, 14},
        {encode(EatTask{}), 75, 15},          {encode(SleepTask{}), 75, 16},
    };
    for (const Case& c : kinds) {
        ASSERT_EQ(c.bytes.size(), c.size) << int(c.code);
        EXPECT_EQ(c.bytes[0], 9);
        EXPECT_EQ(c.bytes[1], c.code);
    }

    WalkTask walk;
    walk.task.id = 1;
    walk.task.owner_id = 2;
    walk.task.parent_id = 3;
    walk.task.assigned_fobble_id = 4;
    walk.task.state = TASK_STATE::RUNNING;
    walk.task.location = world_tile(-1, 5);
    Golden walk_golden;
    walk_golden.code(9).code(12).put(u64(1)).put(u64(2)).put(u64(3)).put(u64(4)).put(u8(3)).put(s64(0));
    walk_golden.put(s64(-1)).put(s64(5));
    EXPECT_EQ(encode(walk), walk_golden.bytes);

    CraftHaulTask haul;
    haul.task.children = {10, 20, 30};
    haul.haul_state = HAUL_STATE::HAULING;
    haul.workshopid = 8;
    haul.item_type = type_of<Flour>();
    haul.itemamount = 2;
    haul.has_found_item = true;
    haul.itemid = 99;
    Golden haul_golden;
    haul_golden.code(9).code(3).put(u64(0)).put(u64(0)).put(u64(0)).put(u64(0)).put(u8(0));
    // The child ids stand between their count and the location, so three children move everything
    // behind them by 24 bytes.
    haul_golden.put(s64(3)).put(u64(10)).put(u64(20)).put(u64(30)).put(s64(0)).put(s64(0));
    haul_golden.put(u8(2)).put(u64(8)).code(11).put(s32(2)).put(u8(1)).put(u64(99));
    std::vector<u8> haul_bytes = encode(haul);
    EXPECT_EQ(haul_bytes, haul_golden.bytes);
    EXPECT_EQ(haul_bytes.size(), 82u + 24);

    ExchangeWithdrawTask withdraw;
    withdraw.exchangeid = 4;
    withdraw.item_type_name = "";
    withdraw.amount = 6;
    Golden withdraw_golden;
    withdraw_golden.code(9).code(6).put(u64(0)).put(u64(0)).put(u64(0)).put(u64(0)).put(u8(0)).put(s64(0));
    withdraw_golden.put(s64(0)).put(s64(0)).put(u64(4)).text("").put(s64(6));
    EXPECT_EQ(encode(withdraw), withdraw_golden.bytes);

    SowTask sow;
    sow.wheatid = 12;
    std::vector<u8> sow_bytes = encode(sow);
    ReapTask reap;
    // The kind code is not compared with the destination's type. A SowTask's bytes fill a ReapTask
    // and set its task_type to SowTask, so a successful read does not prove that the kinds match.
    ASSERT_TRUE(decode(sow_bytes, sow_bytes.size(), reap)) << "the same shape reads without error";
    EXPECT_EQ(reap.task.task_type, type_of<SowTask>());
    EXPECT_EQ(reap.wheatid, 12u);
}

// A player without a name or selection takes 1 + 8 + 12 + 8 + 8 + 1 = 38 bytes. The timetable,
// camera position and starting bundle flag are set here to show that they add nothing.
TEST_F(Object_Layouts, PlayersAndTimetables) {
    Player player;
    player.id = 7;
    player.colour = {1, 0.5f, 0};
    player.selected_fobbles = {3, 4};
    player.timetable.schema_version = 1;
    player.saved_camera_pos = make_vec2(5, 5);
    player.username = "ann";
    player.logged_in = true;
    player.starting_bundle_issued = true;
    Golden golden;
    golden.code(7).put(u64(7)).put(1.0f).put(0.5f).put(0.0f).put(s64(2)).put(u64(3)).put(u64(4)).text("ann").put(u8(1));
    std::vector<u8> bytes = encode(player);
    EXPECT_EQ(bytes, golden.bytes);
    EXPECT_EQ(bytes.size(), 38u + 16 + 3);
    EXPECT_EQ(encode(Player{}).size(), 38u);

    // One version byte and 24 hourly slots leave no room for padding.
    static_assert(is_plain_type<PlayerTimetable>() && sizeof(PlayerTimetable) == 25);
    PlayerTimetableSnapshot snapshot;
    snapshot.timetable.schema_version = 1;
    snapshot.timetable.slots[0] = FOBBLE_TIMETABLE_ACTIVITY::SLEEP;
    snapshot.timetable.slots[23] = FOBBLE_TIMETABLE_ACTIVITY::WORK;
    snapshot.game_day = 3;
    snapshot.hour = 23;
    snapshot.current_activity = FOBBLE_TIMETABLE_ACTIVITY::WORK;
    snapshot.revision = 9;
    Golden snapshot_golden;
    snapshot_golden.put(u8(1)).put(u8(1));
    for (int hour = 1; hour < 23; ++hour) snapshot_golden.put(u8(0));
    // The members are packed: hour takes four bytes and the activity one, and the revision follows
    // at once. The total is 25 + 8 + 4 + 1 + 8 = 46.
    snapshot_golden.put(u8(4)).put(s64(3)).put(s32(23)).put(u8(4)).put(u64(9));
    EXPECT_EQ(encode(snapshot), snapshot_golden.bytes);
    EXPECT_EQ(snapshot_golden.bytes.size(), 46u);
}

// The braced records are filled by position, so reordering members of one type would move values
// silently. The wealth figures agree with each other: 3 * 2 = 6 and 1 * 12 = 12 add up to 18, and
// 1000 + 18 = 1018.
EconomySnapshot sample_economy_snapshot() {
    EconomySnapshot snapshot;
    snapshot.game_day = 12;
    snapshot.status = ECONOMIC_PRICE_STATUS::FINAL;
    snapshot.generated_game_created = 1036800.5;
    snapshot.nominal_gdp = {12, 100, 40, 60, 90, 35, 55, 7, true, false, ECONOMIC_PRICE_STATUS::FINAL};
    snapshot.world_wealth = 5000;
    snapshot.gold_supply = 3000;
    snapshot.world_wealth_valid = true;
    snapshot.previous_closing_wealth = -4;
    snapshot.prices.push_back({type_of<Bread>(), 9, ECONOMIC_PRICE_SOURCE::MARKET_VWAP, 30, 4, ECONOMIC_CONFIDENCE::QUALIFIED, 12,
                               ECONOMIC_PRICE_STATUS::PROVISIONAL});
    snapshot.player_wealth.owner_id = 77;
    snapshot.player_wealth.game_day = 11;
    snapshot.player_wealth.gold = 1000;
    snapshot.player_wealth.non_gold_value = 18;
    snapshot.player_wealth.total = 1018;
    snapshot.player_wealth.valid = true;
    snapshot.player_wealth.status = ECONOMIC_PRICE_STATUS::FINAL;
    snapshot.player_wealth.lines.push_back({type_of<Log>(), 3, 2, 6, ECONOMIC_PRICE_SOURCE::CARRIED});
    snapshot.player_wealth.lines.push_back({type_of<Axe>(), 1, 12, 12, ECONOMIC_PRICE_SOURCE::BOOK_MIDPOINT});
    snapshot.history.push_back({10, 50, 45, 4800, 2900, 990, true, true});
    return snapshot;
}

TEST_F(Object_Layouts, EconomySnapshotWithItsArraysAndNestedRecords) {
    Golden golden;
    golden.put(s64(12)).put(u8(1)).put(1036800.5);
    for (s64 value : {12, 100, 40, 60, 90, 35, 55, 7}) golden.put(value);
    golden.put(u8(1)).put(u8(0)).put(u8(1));
    golden.put(s64(5000)).put(s64(3000)).put(u8(1)).put(s64(-4));
    golden.put(s64(1)).code(10).put(s64(9)).put(u8(3)).put(s64(30)).put(s64(4)).put(u8(1)).put(s64(12)).put(u8(0));
    // The nested wealth record has no code of its own; its members follow the last price directly.
    golden.put(u64(77)).put(s64(11)).put(s64(1000)).put(s64(18)).put(s64(1018)).put(u8(1)).put(u8(1));
    golden.put(s64(2));
    golden.code(5).put(s64(3)).put(s64(2)).put(s64(6)).put(u8(1));
    golden.code(6).put(s64(1)).put(s64(12)).put(s64(12)).put(u8(2));
    golden.put(s64(1));
    for (s64 value : {10, 50, 45, 4800, 2900, 990}) golden.put(value);
    golden.put(u8(1)).put(u8(1));
    // The fixed part of 175 counts the three array counts. One price of 36, two lines of 26 and
    // one day of 50 bring it to 313.
    ASSERT_EQ(golden.bytes.size(), 175u + 36 + 2 * 26 + 50);

    EconomySnapshot sample = sample_economy_snapshot();
    std::vector<u8> bytes = encode(sample);
    EXPECT_EQ(bytes, golden.bytes);

    EconomySnapshot read;
    read.history.resize(3);  // an array that is read takes exactly the arriving count
    ASSERT_TRUE(decode(bytes, bytes.size(), read));
    // Encoding the copy again compares all sent members at once, nested ones included.
    EXPECT_EQ(encode(read), golden.bytes);
    EXPECT_EQ(read.prices.at(0).item_type, type_of<Bread>());
    EXPECT_EQ(read.player_wealth.lines.at(1).item_type, type_of<Axe>());
    EXPECT_EQ(read.history.size(), 1u);

    Packet reader;
    EconomySnapshot short_read;
    // The first price starts at 117, behind its array's count, so 120 bytes hold three of its 36.
    // The closing wealth before it has arrived, while the player's wealth behind it was never
    // reached.
    EXPECT_FALSE(decode(bytes, 120, short_read, &reader)) << "the packet ends inside the first price";
    EXPECT_TRUE(reader.failed);
    EXPECT_EQ(short_read.previous_closing_wealth, -4);
    EXPECT_EQ(short_read.player_wealth.owner_id, 0u);
}

TEST_F(Object_Layouts, EconomySnapshotSizeGrowsByEachElementsWireSizeNotItsMemorySize) {
    // Six eight-byte numbers and two flags make 50 bytes; alignment makes the struct larger in
    // memory.
    static_assert(sizeof(EconomicDailySummary) > 50, "the summary's padding must not travel");
    EXPECT_EQ(encode(EconomicDailySummary{.valid = true, .partial = true}).size(), 50u);
    EXPECT_EQ(encode(EconomicItemPrice{}).size(), 36u);
    EXPECT_EQ(encode(EconomicWealthLine{}).size(), 26u);

    struct Size_Case {
        std::size_t prices, lines, days;
    };
    // Growing one array at a time ties a wrong element size to its array; the last case mixes all
    // three: 175 + 144 + 130 + 300 = 749.
    for (Size_Case c : {Size_Case{0, 0, 0}, Size_Case{2, 0, 0}, Size_Case{0, 3, 0}, Size_Case{0, 0, 2}, Size_Case{4, 5, 6}}) {
        EconomySnapshot snapshot;
        snapshot.prices.resize(c.prices);
        snapshot.player_wealth.lines.resize(c.lines);
        snapshot.history.resize(c.days);
        std::vector<u8> bytes = encode(snapshot);
        EXPECT_EQ(bytes.size(), 175 + 36 * c.prices + 26 * c.lines + 50 * c.days)
            << c.prices << " prices, " << c.lines << " lines, " << c.days << " days";
        // The history's count sits right behind the wealth lines.
        s64 days = 0;
        // Offset 167 is the end of the fixed bytes before the history count. With 4 prices and 5
        // lines it lies at 167 + 144 + 130 = 441, which is not aligned for an s64, hence the copy.
        std::memcpy(&days, bytes.data() + 167 + 36 * c.prices + 26 * c.lines, sizeof(days));
        EXPECT_EQ(days, static_cast<s64>(c.days));
    }
}

}  // namespace
