// Whether a value read as raw bytes holds only values its kinds list: kind codes by their kind lists,
// enumerations by their REFLECT_ENUM lists, flag sets bit by bit, bools by their byte, and records and
// arrays through every member and element.

#include "game/object/listed_values.h"
#include "game/object/records/block.h"
#include "game/object/records/player_timetable.h"
#include "game/object/workshop_json.h"
#include "game/player_contract/player_contract.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace {

template <class T>
T from_bytes(std::vector<u8> bytes) {
    T value{};
    bytes.resize(sizeof(T), 0);
    std::memcpy(&value, bytes.data(), sizeof(T));
    return value;
}

TEST(ListedValues, EnumerationsKindCodesFlagsAndBoolsByTheirLists) {
    EXPECT_TRUE(values_listed(ENTITY_TYPE::NONE));
    EXPECT_TRUE(values_listed(ENTITY_TYPE::PIG));
    EXPECT_FALSE(values_listed(ENTITY_TYPE(4)));
    EXPECT_TRUE(values_listed(ITEM_TYPE(11)));
    EXPECT_FALSE(values_listed(ITEM_TYPE(12)));
    EXPECT_TRUE(values_listed(ORDER_TYPE(2)));
    EXPECT_FALSE(values_listed(ORDER_TYPE(3)));
    EXPECT_TRUE(values_listed(WORKSHOP_TYPE::BAKERY));
    EXPECT_FALSE(values_listed(WORKSHOP_TYPE(200)));
    EXPECT_FALSE(values_listed(CONTRACT_TERM_KIND(-1)));
    // A flag set holds any combination of its listed bits and no other bit.
    EXPECT_TRUE(values_listed(BLOCK_STATE(6)));
    EXPECT_TRUE(values_listed(BLOCK_STATE::NONE));
    EXPECT_FALSE(values_listed(BLOCK_STATE(1)));
    EXPECT_FALSE(values_listed(BLOCK_STATE(10)));
    EXPECT_TRUE(values_listed(from_bytes<bool>({1})));
    EXPECT_FALSE(values_listed(from_bytes<bool>({2})));
}

TEST(ListedValues, RecordsAndArraysAreLookedAtThroughEveryMemberAndElement) {
    PlayerTimetable timetable{};
    EXPECT_TRUE(values_listed(timetable));
    timetable.slots[23] = FOBBLE_TIMETABLE_ACTIVITY(5);
    EXPECT_FALSE(values_listed(timetable));
    // The schema version is a number: any value is the host's to judge.
    timetable.slots[23] = FOBBLE_TIMETABLE_ACTIVITY::WORK;
    timetable.schema_version = 200;
    EXPECT_TRUE(values_listed(timetable));

    std::vector<PlayerContractTerm> terms(3);
    EXPECT_TRUE(values_listed(terms));
    terms[2].kind = CONTRACT_TERM_KIND(8);
    EXPECT_FALSE(values_listed(terms));

    WorkshopData workshop;
    workshop.orders.resize(2);
    EXPECT_TRUE(values_listed(workshop));
    workshop.orders[1].order_type = CRAFT_ORDER_TYPE(7);
    EXPECT_FALSE(values_listed(workshop));
    workshop.orders[1].order_type = CRAFT_ORDER_TYPE::MANY;
    workshop.workshopstate = WORKSHOP_STATE(9);
    EXPECT_FALSE(values_listed(workshop));
}

// What a client's request is held to: its bools alone, at any depth. Its enumeration and kind values are the
// game's to answer, so none of them makes a value unlisted here.
TEST(ListedValues, TheBoolsAloneAreLookedAtThroughEveryMemberAndElement) {
    EXPECT_TRUE(bools_listed(ENTITY_TYPE(200)));
    EXPECT_TRUE(bools_listed(ITEM_TYPE(12)));
    EXPECT_TRUE(bools_listed(WORKSHOP_TYPE(200)));
    EXPECT_TRUE(bools_listed(CONTRACT_TERM_KIND(99)));
    EXPECT_TRUE(bools_listed(from_bytes<bool>({0})));
    EXPECT_TRUE(bools_listed(from_bytes<bool>({1})));
    EXPECT_FALSE(bools_listed(from_bytes<bool>({2})));
    EXPECT_FALSE(bools_listed(from_bytes<bool>({255})));

    PlayerTimetable timetable{};
    timetable.slots[23] = FOBBLE_TIMETABLE_ACTIVITY(200);
    EXPECT_TRUE(bools_listed(timetable));
    std::vector<PlayerContractTerm> terms(3);
    terms[2].kind = CONTRACT_TERM_KIND(99);
    EXPECT_TRUE(bools_listed(terms));

    // A bool inside a record inside an array: the walk reaches it.
    std::vector<WorkshopData> workshops(2);
    workshops[1].orders.resize(1);
    workshops[1].orders[0].order_type = CRAFT_ORDER_TYPE(7);
    EXPECT_TRUE(bools_listed(workshops));
    const u8 odd = 2;
    std::memcpy(&workshops[1].has_active_recipe, &odd, 1);
    EXPECT_FALSE(bools_listed(workshops));
}

}  // namespace
