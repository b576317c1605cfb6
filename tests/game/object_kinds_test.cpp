/*
 * Checks the two-way mapping between type descriptors and the small numeric codes that stand for
 * them within a family. One table lists the kinds with their codes written as plain numbers; a
 * second pairs each family with its named maps in both directions, and the tests run the first
 * table through the second. The generic kind_code and kind_from_code have to agree with the named
 * maps. Codes start at 1 in each family, and 0 stands for no kind and maps back to the Empty type.
 */
#include "game/object/kind_codes.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// One row per kind. A code is unique only together with its family: Block, Bed, Berry, Cow,
// AskOrder and BuildTask are all code 1.
struct Kind_Case {
    KIND_FAMILY family;
    u8 code;
    // Taken from the enumeration and converted to u8, so that six different enumeration types fit
    // in one table. It is kept apart from the literal code so the two can be compared.
    u8 enumerator;
    const TypeInfo* type;
    std::string_view name;
};

// Every kind of every enumeration, with its fixed code written out: a kind moved in its list or an
// enumerator out of step with the list shows here.
const Kind_Case kinds[] = {
        {KIND_FAMILY::OBJECT, 1, u8(OBJECT_TYPE::BLOCK), type_of<Block>(), "Block"},
        {KIND_FAMILY::OBJECT, 2, u8(OBJECT_TYPE::CRAFTORDER), type_of<CraftOrder>(), "CraftOrder"},
        {KIND_FAMILY::OBJECT, 3, u8(OBJECT_TYPE::ENTITY), type_of<Entity>(), "Entity"},
        {KIND_FAMILY::OBJECT, 4, u8(OBJECT_TYPE::ITEM), type_of<Item>(), "Item"},
        {KIND_FAMILY::OBJECT, 5, u8(OBJECT_TYPE::ITEMSTACK), type_of<ItemStack>(), "ItemStack"},
        {KIND_FAMILY::OBJECT, 6, u8(OBJECT_TYPE::ORDER), type_of<Order>(), "Order"},
        {KIND_FAMILY::OBJECT, 7, u8(OBJECT_TYPE::PLAYER), type_of<Player>(), "Player"},
        {KIND_FAMILY::OBJECT, 8, u8(OBJECT_TYPE::STOCKPILE), type_of<Stockpile>(), "Stockpile"},
        {KIND_FAMILY::OBJECT, 9, u8(OBJECT_TYPE::TASK), type_of<Task>(), "Task"},
        {KIND_FAMILY::OBJECT, 10, u8(OBJECT_TYPE::TRANSACTION), type_of<Transaction>(), "Transaction"},
        {KIND_FAMILY::BLOCK, 1, u8(BLOCK_TYPE::BED), type_of<Bed>(), "Bed"},
        {KIND_FAMILY::BLOCK, 2, u8(BLOCK_TYPE::BUSH), type_of<Bush>(), "Bush"},
        {KIND_FAMILY::BLOCK, 3, u8(BLOCK_TYPE::DOOR), type_of<Door>(), "Door"},
        {KIND_FAMILY::BLOCK, 4, u8(BLOCK_TYPE::EXCHANGE), type_of<Exchange>(), "Exchange"},
        {KIND_FAMILY::BLOCK, 5, u8(BLOCK_TYPE::TREE), type_of<Tree>(), "Tree"},
        {KIND_FAMILY::BLOCK, 6, u8(BLOCK_TYPE::WALL), type_of<Wall>(), "Wall"},
        {KIND_FAMILY::BLOCK, 7, u8(BLOCK_TYPE::WHEAT), type_of<Wheat>(), "Wheat"},
        {KIND_FAMILY::BLOCK, 8, u8(BLOCK_TYPE::WORKSHOP), type_of<Workshop>(), "Workshop"},
        {KIND_FAMILY::BLOCK, 9, u8(BLOCK_TYPE::IRONORE), type_of<IronOre>(), "IronOre"},
        {KIND_FAMILY::ITEM, 1, u8(ITEM_TYPE::BERRY), type_of<Berry>(), "Berry"},
        {KIND_FAMILY::ITEM, 2, u8(ITEM_TYPE::GOLD), type_of<Gold>(), "Gold"},
        {KIND_FAMILY::ITEM, 3, u8(ITEM_TYPE::ITEMBED), type_of<ItemBed>(), "ItemBed"},
        {KIND_FAMILY::ITEM, 4, u8(ITEM_TYPE::ITEMWHEAT), type_of<ItemWheat>(), "ItemWheat"},
        {KIND_FAMILY::ITEM, 5, u8(ITEM_TYPE::LOG), type_of<Log>(), "Log"},
        {KIND_FAMILY::ITEM, 6, u8(ITEM_TYPE::AXE), type_of<Axe>(), "Axe"},
        {KIND_FAMILY::ITEM, 7, u8(ITEM_TYPE::IRONOREITEM), type_of<IronOreItem>(), "IronOreItem"},
        {KIND_FAMILY::ITEM, 8, u8(ITEM_TYPE::PICKAXE), type_of<Pickaxe>(), "Pickaxe"},
        {KIND_FAMILY::ITEM, 9, u8(ITEM_TYPE::RAWMEAT), type_of<RawMeat>(), "RawMeat"},
        {KIND_FAMILY::ITEM, 10, u8(ITEM_TYPE::BREAD), type_of<Bread>(), "Bread"},
        {KIND_FAMILY::ITEM, 11, u8(ITEM_TYPE::FLOUR), type_of<Flour>(), "Flour"},
        {KIND_FAMILY::ENTITY, 1, u8(ENTITY_TYPE::COW), type_of<Cow>(), "Cow"},
        {KIND_FAMILY::ENTITY, 2, u8(ENTITY_TYPE::FOBBLE), type_of<Fobble>(), "Fobble"},
        {KIND_FAMILY::ENTITY, 3, u8(ENTITY_TYPE::PIG), type_of<Pig>(), "Pig"},
        {KIND_FAMILY::ORDER, 1, u8(ORDER_TYPE::ASKORDER), type_of<AskOrder>(), "AskOrder"},
        {KIND_FAMILY::ORDER, 2, u8(ORDER_TYPE::BIDORDER), type_of<BidOrder>(), "BidOrder"},
        {KIND_FAMILY::TASK, 1, u8(TASK_TYPE::BUILDTASK), type_of<BuildTask>(), "BuildTask"},
        {KIND_FAMILY::TASK, 2, u8(TASK_TYPE::BUILDSITEHAULTASK), type_of<BuildsiteHaulTask>(), "BuildsiteHaulTask"},
        {KIND_FAMILY::TASK, 3, u8(TASK_TYPE::CRAFTHAULTASK), type_of<CraftHaulTask>(), "CraftHaulTask"},
        {KIND_FAMILY::TASK, 4, u8(TASK_TYPE::CRAFTTASK), type_of<CraftTask>(), "CraftTask"},
        {KIND_FAMILY::TASK, 5, u8(TASK_TYPE::EXCHANGEDEPOSITTASK), type_of<ExchangeDepositTask>(), "ExchangeDepositTask"},
        {KIND_FAMILY::TASK, 6, u8(TASK_TYPE::EXCHANGEWITHDRAWTASK), type_of<ExchangeWithdrawTask>(), "ExchangeWithdrawTask"},
        {KIND_FAMILY::TASK, 7, u8(TASK_TYPE::GATHERTASK), type_of<GatherTask>(), "GatherTask"},
        {KIND_FAMILY::TASK, 8, u8(TASK_TYPE::HUNTTASK), type_of<HuntTask>(), "HuntTask"},
        {KIND_FAMILY::TASK, 9, u8(TASK_TYPE::REAPTASK), type_of<ReapTask>(), "ReapTask"},
        {KIND_FAMILY::TASK, 10, u8(TASK_TYPE::SOWTASK), type_of<SowTask>(), "SowTask"},
        {KIND_FAMILY::TASK, 11, u8(TASK_TYPE::STOCKPILEHAULTASK), type_of<StockpileHaulTask>(), "StockpileHaulTask"},
        {KIND_FAMILY::TASK, 12, u8(TASK_TYPE::WALKTASK), type_of<WalkTask>(), "WalkTask"},
        {KIND_FAMILY::TASK, 13, u8(TASK_TYPE::WOODCUTTASK), type_of<WoodCutTask>(), "WoodCutTask"},
        {KIND_FAMILY::TASK, 14, u8(TASK_TYPE::MINEORETASK), type_of<MineOreTask>(), "MineOreTask"},
        {KIND_FAMILY::TASK, 15, u8(TASK_TYPE::EATTASK), type_of<EatTask>(), "EatTask"},
        {KIND_FAMILY::TASK, 16, u8(TASK_TYPE::SLEEPTASK), type_of<SleepTask>(), "SleepTask"},
};

struct Family_Case {
    KIND_FAMILY family;
    // The highest code in use. Codes run from 1 without gaps, so this is also the number of kinds,
    // and it has to grow with each kind added to the family.
    u8 last_code;
    // Each named map returns its own enumeration type, so the table holds lambdas that convert the
    // result to u8. They capture nothing and therefore convert to a plain function pointer. The
    // opposite direction needs no wrapper, since those functions already fit one signature.
    u8 (*code)(const TypeInfo*);
    const TypeInfo* (*from_code)(u8);
};

// The twelve named maps, one pair per family.
const Family_Case families[] = {
    {KIND_FAMILY::OBJECT, 10, [](const TypeInfo* t) { return u8(object_type_code(t)); }, object_type_from_code},
    {KIND_FAMILY::BLOCK, 9, [](const TypeInfo* t) { return u8(block_type_code(t)); }, block_type_from_code},
    {KIND_FAMILY::ITEM, 11, [](const TypeInfo* t) { return u8(item_type_code(t)); }, item_type_from_code},
    {KIND_FAMILY::ENTITY, 3, [](const TypeInfo* t) { return u8(entity_type_code(t)); }, entity_type_from_code},
    {KIND_FAMILY::TASK, 16, [](const TypeInfo* t) { return u8(task_type_code(t)); }, task_type_from_code},
    {KIND_FAMILY::ORDER, 2, [](const TypeInfo* t) { return u8(order_type_code(t)); }, order_type_from_code},
};

const Family_Case& family_of(KIND_FAMILY family) {
    for (const Family_Case& f : families)
        if (f.family == family) return f;
    // Reached only when a kind names a family that has no row above. GoogleTest by default turns
    // the exception into a test failure.
    throw "no such family";
}

// Gold, for example, has item code 2: item_type_code gives 2 for its descriptor and
// item_type_from_code(2) gives the same descriptor back. The generic pair is asked the same with
// the family as an argument.
TEST(Object_Kinds, EveryKindRoundTripsThroughItsCode) {
    for (const Kind_Case& kind : kinds) {
        const Family_Case& family = family_of(kind.family);
        EXPECT_EQ(kind.enumerator, kind.code) << kind.name;
        EXPECT_EQ(family.code(kind.type), kind.code) << kind.name;
        EXPECT_EQ(family.from_code(kind.code), kind.type) << kind.name;
        EXPECT_EQ(kind_code(kind.family, kind.type), kind.code) << kind.name;
        EXPECT_EQ(kind_from_code(kind.family, kind.code), kind.type) << kind.name;
        EXPECT_EQ(kind.type->name, kind.name);
        EXPECT_EQ(type_display_name(kind.type), kind.name);
    }
}

TEST(Object_Kinds, KindsOfOtherFamiliesAndNonKindsGiveCodeZero) {
    for (const Family_Case& family : families) {
        EXPECT_EQ(family.code(nullptr), 0);
        EXPECT_EQ(family.code(type_of<Empty>()), 0);
        for (const Kind_Case& kind : kinds) {
            // A kind's own family is skipped, since the code there is not 0. Each of the 51 kinds
            // is therefore asked in the five other families.
            if (kind.family != family.family) {
                EXPECT_EQ(family.code(kind.type), 0) << kind.name;
            }
        }
    }
    // A common record and its concrete kinds belong to different families: Block has object code 1
    // and no block code, Tree has block code 5 and no object code.
    EXPECT_EQ(block_type_code(type_of<Block>()), BLOCK_TYPE::NONE) << "a family base is no kind of its family";
    EXPECT_EQ(object_type_code(type_of<Tree>()), OBJECT_TYPE::NONE) << "a concrete kind is no object type";
    EXPECT_EQ(object_type_code(type_of<Block>()), OBJECT_TYPE::BLOCK);
    EXPECT_EQ(block_type_code(type_of<Tree>()), BLOCK_TYPE::TREE);
    EXPECT_EQ(item_type_code(type_of<Cow>()), ITEM_TYPE::NONE);
}

TEST(Object_Kinds, CodeZeroAndCodesPastTheLastGiveEmpty) {
    for (const Family_Case& family : families) {
        // The first code past the end is tried as well as the largest u8, so an off-by-one in the
        // bounds check shows; for orders that is code 3, for tasks 17.
        for (int code : {0, family.last_code + 1, 255}) {
            // The answer is Empty and not null, so a null descriptor does not survive a round
            // trip: it goes to 0 and comes back as Empty.
            EXPECT_EQ(family.from_code(u8(code)), type_of<Empty>()) << code;
            EXPECT_EQ(kind_from_code(family.family, u8(code)), type_of<Empty>()) << code;
        }
    }
    EXPECT_EQ(item_type_from_code(2), type_of<Gold>());
    EXPECT_EQ(task_type_from_code(16), type_of<SleepTask>());
    EXPECT_EQ(task_type_from_code(17), type_of<Empty>());
    EXPECT_EQ(order_type_from_code(3), type_of<Empty>());
}

TEST(Object_Kinds, Names) {
    EXPECT_EQ(object_type_name(1), "Block");
    EXPECT_EQ(object_type_name(5), "ItemStack");
    EXPECT_EQ(object_type_name(10), "Transaction");
    EXPECT_EQ(object_type_name(0), "");
    // 11 is one past Transaction. A code with no type gives an empty name, while type_display_name
    // below gives Unknown for a null or foreign descriptor.
    EXPECT_EQ(object_type_name(11), "");
    EXPECT_EQ(type_display_name(nullptr), "Unknown");
    EXPECT_EQ(type_display_name(type_of<int>()), "Unknown") << "not a record type";
    EXPECT_EQ(type_display_name(type_of<Empty>()), "Empty");
}

TEST(Object_Kinds, DescriptorsAreComparedByIdentity) {
    EXPECT_EQ(type_of<Tree>(), type_of<Tree>());
    EXPECT_NE(type_of<Tree>(), type_of<IronOre>());
    EXPECT_NE(type_of<Block>(), type_of<Bed>());
    // The copy has the same name and contents but another address, so the maps have to be given
    // the descriptor that type_of returns.
    TypeInfo same_name_elsewhere = *type_of<Tree>();
    EXPECT_EQ(block_type_code(&same_name_elsewhere), BLOCK_TYPE::NONE) << "a descriptor is its address, not its name";
}

}  // namespace
