/*
 * Tests how object kinds travel as bytes: a kind member becomes one code byte, and the member's
 * name decides which family of kinds that code belongs to. A record with kind members of several
 * families is encoded against fixed bytes, then read from bytes that carry unknown codes and from
 * bytes that end early. The member lists given to REFLECT describe the records to the encoder and
 * reader, and the bytes follow the order of those lists.
 */
#include "game/object/kind_codes.h"
#include "game/object/object.h"

#include "definitions/context.h"
#include "engine/wire/wire_rule.h"
#include "tests/support/wire_test.h"

#include <gtest/gtest.h>

#include <vector>

namespace {

struct Need {
    const TypeInfo* material = nullptr;
    s32 amount = 0;
};

// Kind members of every family, named as the object model names them.
struct Kinded {
    Object object{type_of<Block>()};
    const TypeInfo* block_type = type_of<Tree>();
    Need needs[2];
    const TypeInfo* entity_type = nullptr;
    const TypeInfo* task_type = nullptr;
    const TypeInfo* order_type = nullptr;
    const TypeInfo* item_type = nullptr;
};

}  // namespace

REFLECT(Need, MEMBER(material), MEMBER(amount));
REFLECT(Kinded, BASE(object), MEMBER(block_type), MEMBER(needs), MEMBER(entity_type), MEMBER(task_type),
        MEMBER(order_type), MEMBER(item_type));

namespace {

using Object_Wire = Wire_Test;

TEST_F(Object_Wire, KindMembersGoAsTheCodeOfTheFamilyTheirNameImplies) {
    EXPECT_EQ(encode(Object{type_of<ItemStack>()}), (std::vector<u8>{5}));
    // A kind's code depends on the family asked for: Tree is 0 as an object type here but 5 as a
    // block type below.
    EXPECT_EQ(encode(Object{type_of<Tree>()}), (std::vector<u8>{0})) << "a concrete kind is no object type";

    Kinded kinded;
    kinded.needs[0] = {type_of<Gold>(), 3};
    kinded.needs[1] = {type_of<Cow>(), -1};  // a kind of another family goes as 0
    kinded.entity_type = type_of<Pig>();
    kinded.task_type = type_of<SleepTask>();
    kinded.order_type = type_of<BidOrder>();
    kinded.item_type = type_of<Empty>();
    const std::vector<u8> golden{
        1,                      // object_type: Block
        5,                      // block_type: Tree
        2, 3, 0, 0, 0,          // needs[0]: Gold, 3
        0, 0xFF, 0xFF, 0xFF, 0xFF,  // needs[1]: no item kind, -1
        3,                      // entity_type: Pig
        16,                     // task_type: SleepTask
        2,                      // order_type: BidOrder
        0,                      // item_type: Empty
    };
    EXPECT_EQ(encode(kinded), golden);
}

TEST_F(Object_Wire, CodesThatNameNoKindReadAsEmptyWithoutFailing) {
    // The codes 200 (block) and 12 (item) name no kind. The 7 after the 11 is the first amount,
    // low byte first. The later 1, 1, 1 read as Cow, BuildTask and AskOrder, since the member
    // decides the family.
    const std::vector<u8> bytes{1, 200, 11, 7, 0, 0, 0, 12, 0, 0, 0, 0, 1, 1, 1, 11};
    Packet reader;
    packet_reader_init(reader, bytes.data(), static_cast<s64>(bytes.size()));
    Kinded read;
    ASSERT_TRUE(packet_read(reader, read));
    EXPECT_EQ(read.object.object_type, type_of<Block>());
    EXPECT_EQ(read.block_type, type_of<Empty>());
    EXPECT_EQ(read.needs[0].material, type_of<Flour>());
    EXPECT_EQ(read.needs[0].amount, 7);
    EXPECT_EQ(read.needs[1].material, type_of<Empty>());
    EXPECT_EQ(read.entity_type, type_of<Cow>());
    EXPECT_EQ(read.task_type, type_of<BuildTask>());
    EXPECT_EQ(read.order_type, type_of<AskOrder>());
    EXPECT_EQ(read.item_type, type_of<Flour>());
}

TEST_F(Object_Wire, ShortReadKeepsWhatArrivedAndStopsAtTheMissingByte) {
    // These bytes fill the object type, the block type and the first material; the four-byte
    // amount that comes next finds nothing left.
    const std::vector<u8> bytes{3, 2, 4};
    Packet reader;
    packet_reader_init(reader, bytes.data(), static_cast<s64>(bytes.size()));
    Kinded read;
    // Differs from the default 0, so an amount cleared by the failed read would show.
    read.needs[0].amount = 42;
    EXPECT_FALSE(packet_read(reader, read));
    EXPECT_TRUE(reader.failed);
    EXPECT_EQ(read.object.object_type, type_of<Entity>());
    EXPECT_EQ(read.block_type, type_of<Bush>());
    EXPECT_EQ(read.needs[0].material, type_of<ItemWheat>());
    EXPECT_EQ(read.needs[0].amount, 42) << "the amount did not arrive and keeps its value";
}

}  // namespace
