// The JSON rule: exact writer bytes, the keys of every record's file, and the reader's acceptance rules.

#include "game/object/json_rule.h"
#include "game/object/records.h"

#include "definitions/context.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

namespace {

class Object_Json : public ::testing::Test {
protected:
    void TearDown() override { context().temporary_storage.reset(); }
};

// Returns the top-level keys in the order they stand in the text. That order survives because
// ordered_json keeps insertion order; plain nlohmann::json would sort the keys and hide a writer
// that swapped two members. Parsing throws on malformed text, so the document has to be valid
// JSON.
std::vector<std::string> keys_of(const std::string& document) {
    std::vector<std::string> keys;
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(document);
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    return keys;
}

// Pins the bytes and not just the content: tabs for indentation, one space after a colon, a zero
// float written as 0, a material that is not set written as null, and no line break after the last
// brace.
TEST_F(Object_Json, WallFileHasTheExactShape) {
    std::string expected = "{\n\t\"id\": 0,\n\t\"owner_id\": 0,\n\t\"pos\": {\n\t\t\"x\": 0,\n\t\t\"y\": 0\n\t},\n"
                           "\t\"health\": 0,\n\t\"state\": \"NONE\",\n\t\"needed_materials\": [\n";
    for (int row = 0; row < 8; ++row) {
        expected += "\t\t{\n\t\t\t\"material\": null,\n\t\t\t\"amount\": 0\n\t\t}";
        expected += row < 7 ? ",\n" : "\n";
    }
    expected += "\t],\n\t\"build_progress\": 0\n}";
    EXPECT_EQ(json_write_document(Wall{}), expected);
}

// Covers the 41 kinds and the 10 object records. The members of the common record are written at
// the same level as the kind's own and come before them, so a Tree starts with the block keys and
// ends with material and economic_producer_id. The kind member, such as block_type, and members
// like a bed's sleeping_fobble_id get no key. A change to the kept members or to their order has
// to be made here too.
TEST_F(Object_Json, EveryRecordWritesExactlyItsKeptMembers) {
    struct Case {
        std::string record;
        std::string document;
        std::vector<std::string> keys;
    };
    const Case cases[] = {
        {"Bed", json_write_document(Bed{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress"}},
        {"Bush", json_write_document(Bush{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress", "bushstate", "growthprogress", "material"}},
        {"Door", json_write_document(Door{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress"}},
        {"Exchange", json_write_document(Exchange{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress"}},
        {"Tree", json_write_document(Tree{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress", "material", "economic_producer_id"}},
        {"Wall", json_write_document(Wall{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress"}},
        {"Wheat", json_write_document(Wheat{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress", "wheatstate", "growthprogress"}},
        {"Workshop", json_write_document(Workshop{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress", "type", "workshopstate", "has_active_recipe", "craft_progress"}},
        {"IronOre", json_write_document(IronOre{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress", "material", "economic_producer_id"}},
        {"Berry", json_write_document(Berry{}), {"tool"}},
        {"Gold", json_write_document(Gold{}), {"tool"}},
        {"ItemBed", json_write_document(ItemBed{}), {"tool"}},
        {"ItemWheat", json_write_document(ItemWheat{}), {"tool"}},
        {"Log", json_write_document(Log{}), {"tool"}},
        {"Axe", json_write_document(Axe{}), {"tool"}},
        {"IronOreItem", json_write_document(IronOreItem{}), {"tool"}},
        {"Pickaxe", json_write_document(Pickaxe{}), {"tool"}},
        {"RawMeat", json_write_document(RawMeat{}), {"tool"}},
        {"Bread", json_write_document(Bread{}), {"tool"}},
        {"Flour", json_write_document(Flour{}), {"tool"}},
        {"Cow", json_write_document(Cow{}), {"id", "owner_id", "p", "v", "a", "health", "lifecycle_state", "target_p", "state", "eatingspeed", "eatingtimer"}},
        {"Fobble", json_write_document(Fobble{}), {"id", "owner_id", "p", "v", "a", "health", "lifecycle_state", "target_p", "name", "speed", "abilities", "hunger", "equipped_tool_id", "selected"}},
        {"Pig", json_write_document(Pig{}), {"id", "owner_id", "p", "v", "a", "health", "lifecycle_state", "target_p", "state", "eatingspeed", "eatingtimer"}},
        {"AskOrder", json_write_document(AskOrder{}), {"owner_id", "price", "volume", "time", "id", "limitlevel", "previous", "next"}},
        {"BidOrder", json_write_document(BidOrder{}), {"owner_id", "price", "volume", "time", "id", "limitlevel", "previous", "next"}},
        {"BuildTask", json_write_document(BuildTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "blockid"}},
        {"BuildsiteHaulTask", json_write_document(BuildsiteHaulTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "blockid"}},
        {"CraftHaulTask", json_write_document(CraftHaulTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "workshopid", "itemamount"}},
        {"CraftTask", json_write_document(CraftTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "workshopid", "craftorderid"}},
        {"ExchangeDepositTask", json_write_document(ExchangeDepositTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "haul_state", "itemid", "exchangeid", "item_type_name", "amount"}},
        {"ExchangeWithdrawTask", json_write_document(ExchangeWithdrawTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "exchangeid", "item_type_name", "amount"}},
        {"GatherTask", json_write_document(GatherTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "bushid"}},
        {"HuntTask", json_write_document(HuntTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "target"}},
        {"ReapTask", json_write_document(ReapTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "wheatid"}},
        {"SowTask", json_write_document(SowTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "wheatid"}},
        {"StockpileHaulTask", json_write_document(StockpileHaulTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "stockpileid"}},
        {"WalkTask", json_write_document(WalkTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location"}},
        {"WoodCutTask", json_write_document(WoodCutTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "treeid"}},
        {"MineOreTask", json_write_document(MineOreTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "oreid"}},
        {"EatTask", json_write_document(EatTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "target_fobble_id"}},
        {"SleepTask", json_write_document(SleepTask{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location", "bedid", "target_fobble_id"}},
        {"Block", json_write_document(Block{}), {"id", "owner_id", "pos", "health", "state", "needed_materials", "build_progress"}},
        {"CraftOrder", json_write_document(CraftOrder{}), {"id", "state", "type", "amount"}},
        {"Entity", json_write_document(Entity{}), {"id", "owner_id", "p", "v", "a", "health", "lifecycle_state"}},
        {"Item", json_write_document(Item{}), {"tool"}},
        {"ItemStack", json_write_document(ItemStack{}), {"id", "owner_id", "count", "state"}},
        {"Order", json_write_document(Order{}), {"owner_id", "price", "volume", "time"}},
        {"Player", json_write_document(Player{}), {"id", "colour", "selected_fobbles", "username", "logged_in"}},
        {"Stockpile", json_write_document(Stockpile{}), {"id", "owner_id", "start", "end", "current", "capacity", "revision", "item_slots"}},
        {"Task", json_write_document(Task{}), {"id", "owner_id", "parent_id", "assigned_fobble_id", "state", "children", "location"}},
        {"Transaction", json_write_document(Transaction{}), {"id", "buyer_id", "seller_id", "price", "volume", "time", "game_created"}},
    };
    for (const Case& c : cases) EXPECT_EQ(keys_of(c.document), c.keys) << c.record;
}

TEST_F(Object_Json, ValuesByMemberType) {
    Pickaxe pickaxe;
    nlohmann::json tool = nlohmann::json::parse(json_write_document(pickaxe))["tool"];
    EXPECT_EQ(tool["capability_count"], 1);
    ASSERT_EQ(tool["capabilities"].size(), 4u) << "every row is written whatever the count";
    EXPECT_EQ(tool["capabilities"][0]["action"], "MINING");
    EXPECT_EQ(tool["capabilities"][0]["work_rate_multiplier"], 2.0);
    EXPECT_EQ(tool["capabilities"][3]["action"], "NONE");

    EXPECT_NE(json_write_document(WalkTask{}).find("\t\"children\": [\n\t],\n"), std::string::npos)
        << "an empty array is a bracket, a line break, the depth's tabs and the closing bracket";

    Wall wall;
    wall.block.needed_materials[0] = {type_of<Log>(), 16};
    // JSON has no NaN, so the writer puts null, and the reader turns null back into NaN for a
    // float.
    wall.block.build_progress = std::numeric_limits<f32>::quiet_NaN();
    // 6 is DESTROYED (2) plus BUILDING (4); set bits are written by name, lowest first, joined
    // with a bar.
    wall.block.state = BLOCK_STATE(6);
    nlohmann::json written = nlohmann::json::parse(json_write_document(wall));
    EXPECT_EQ(written["needed_materials"][0]["material"], "Log");
    EXPECT_TRUE(written["build_progress"].is_null()) << "NaN is written as null";
    EXPECT_EQ(written["state"], "DESTROYED|BUILDING");

    Fobble fobble;
    // A quote, a backslash, a line break and a control character all need escaping in JSON.
    // Parsing the text and comparing it with the original name shows whether each came through.
    fobble.name = "Q\"\\\n\x01";
    EXPECT_EQ(nlohmann::json::parse(json_write_document(fobble))["name"], fobble.name);
    EXPECT_EQ(nlohmann::json::parse(json_write_document(fobble))["lifecycle_state"], "") << "no flag and no zero name";

    Bush bush;
    // 0.1f is about 0.100000001490116 as a double, so a writer that widened the value first would
    // print the long form. The comma in the searched text is there because material follows
    // growthprogress, and it rules out further digits.
    bush.growthprogress = 0.1f;
    EXPECT_NE(json_write_document(bush).find("\"growthprogress\": 0.1,"), std::string::npos) << "shortest float text";
}

TEST_F(Object_Json, FlagSetsAndEnumerationsRoundTrip) {
    struct Case {
        std::string text;
        u8 value;
    };
    // 0 has a name of its own. 6 splits into 2 and 4, both named. 12 splits into 4, which is
    // BUILDING, and 8, which has no name and is written as a decimal number; the reader has to
    // accept that number again.
    const Case block_states[] = {{"NONE", 0}, {"DESTROYED", 2}, {"DESTROYED|BUILDING", 6}, {"BUILDING|8", 12}};
    for (const Case& c : block_states) {
        EXPECT_EQ(json_enum_text(BLOCK_STATE(c.value)), c.text);
        BLOCK_STATE read{};
        ASSERT_TRUE(json_enum_from_text(c.text, read)) << c.text;
        EXPECT_EQ(u8(read), c.value);
    }
    // This combined value has its own name in the enumeration, and that name is preferred over
    // joining the names of its bits.
    EXPECT_EQ(json_enum_text(ITEM_STATE::DESTROYED_AND_RESERVED), "DESTROYED_AND_RESERVED");
    // ENTITY_STATE has no name for zero, so zero is written as an empty text and must be readable
    // as one; otherwise a default Fobble could not be read back from its own file.
    ENTITY_STATE none{};
    ASSERT_TRUE(json_enum_from_text("", none));
    EXPECT_EQ(u8(none), 0);
    BUSH_STATE bush{};
    EXPECT_FALSE(json_enum_from_text("grown", bush)) << "names are case-sensitive";
    EXPECT_FALSE(json_enum_from_text("", bush)) << "a plain enumeration has no empty spelling";
}

// The return value and the log line are checked separately because they do not go together: null
// health logs an error in a document that is accepted, and an empty text is refused without a
// line.
struct Read_Case {
    std::string name;
    std::string text;
    bool valid;
    bool error_line;
};

TEST_F(Object_Json, ReaderAcceptsWhatFitsAndRefusesTheRest) {
    const std::string wall = json_write_document(Wall{});
    // Takes the valid wall and replaces one member, or appends it if the wall has no such key, so
    // that a refusal can only come from that member. The value is JSON text itself, which is why a
    // string needs its own quotes.
    auto with = [&](const std::string& member, const std::string& value) {
        nlohmann::ordered_json json = nlohmann::ordered_json::parse(wall);
        json[member] = nlohmann::ordered_json::parse(value);
        return json.dump(1, '\t');
    };
    nlohmann::ordered_json seven = nlohmann::ordered_json::parse(wall);
    // A default wall writes eight rows, so removing one leaves seven; the array has a fixed length
    // and a shorter one is refused, not padded.
    seven["needed_materials"].erase(0);
    const std::string seven_rows = seven.dump(1, '\t');
    // Boundaries in the list: 3000000000 is above the signed 32-bit maximum of 2147483647; -1e300
    // is a valid double but far outside the float range; 3.4028234663852886e38 is the largest
    // float and must still pass. An unknown key is skipped together with its nested value, but an
    // unknown name inside a known member is an error. The kind member follows that rule too: it
    // must hold a known type name even though the value is not taken.
    const Read_Case cases[] = {
        {"the written file", wall, true, false},
        {"an empty object", "{}", true, false},
        {"null", "null", true, true},
        {"an unknown key", with("colour_of_the_sky", "{\"a\": [1, 2]}"), true, false},
        {"a string for an integer", with("health", "\"full\""), false, true},
        {"an integer out of range", with("health", "3000000000"), false, true},
        {"a negative id", with("id", "-1"), false, true},
        {"a float for an integer", with("health", "1.5"), false, true},
        {"a number beyond a float's range", with("build_progress", "-1e300"), false, true},
        {"the largest float", with("build_progress", "3.4028234663852886e38"), true, false},
        {"seven construction rows", seven_rows, false, true},
        {"an unknown kind name", with("needed_materials", "[{\"material\": \"Logs\"}, {}, {}, {}, {}, {}, {}, {}]"), false, true},
        {"an unknown state", with("state", "\"BROKEN\""), false, true},
        {"null health", with("health", "null"), true, true},
        {"trailing text", wall + " x", false, true},
        {"trailing white space", wall + " \t\r\n", true, false},
        {"an empty text", "", false, false},
        {"an array", "[]", false, true},
        {"the kind member", with("block_type", "\"Wall\""), true, false},
        {"a wrong kind member", with("block_type", "\"Nothing\""), false, true},
    };
    for (const Read_Case& c : cases) {
        // A new capture and a new wall for each case keep the log lines and values of one case out
        // of the next. EXPECT is used so that a failing case does not stop the rest.
        Log_Capture capture;
        Wall read;
        EXPECT_EQ(json_read_document(c.text, read, "test.cdo"), c.valid) << c.name;
        EXPECT_EQ(capture.contains("[Error] [Content] json.read"), c.error_line) << c.name << "\n" << capture.text();
    }
}

TEST_F(Object_Json, ReaderFillsMembersInPlace) {
    Wall read;
    // 5 differs from the default of 0, so a reader that reset the member on null would be noticed.
    read.block.health = 5;
    // The material rows have to number eight here as well. They hold two inputs that must not be
    // confused: null gives a null pointer, while an empty name gives the Empty type.
    const std::string text = "{\"health\": null, \"build_progress\": null, \"pos\": {\"y\": -4},"
                             " \"needed_materials\": [{\"material\": \"Gold\", \"amount\": 2}, {\"material\": null},"
                             " {}, {}, {}, {}, {}, {\"material\": \"\"}], \"state\": \"BUILDING\"}";
    Log_Capture capture;
    ASSERT_TRUE(json_read_document(text, read, "test.cdo"));
    EXPECT_EQ(read.block.health, 5) << "null keeps the value";
    EXPECT_TRUE(std::isnan(read.block.build_progress)) << "null makes a float NaN";
    EXPECT_EQ(read.block.pos, (vec2l{0, -4}));
    EXPECT_EQ(read.block.needed_materials[0].material, type_of<Gold>());
    EXPECT_EQ(read.block.needed_materials[0].amount, 2);
    EXPECT_EQ(read.block.needed_materials[1].material, nullptr);
    EXPECT_EQ(read.block.needed_materials[7].material, type_of<Empty>());
    EXPECT_EQ(read.block.state, BLOCK_STATE::BUILDING);
    EXPECT_EQ(read.block.block_type, type_of<Wall>());

    Fobble fobble;
    ASSERT_TRUE(json_read_document(json_write_document(Fobble{}), fobble, "test.cdo"));
    AskOrder order;
    AskLimitLevel level;
    // The pointer is set before reading, since on a pointer that was already null the effect of
    // null in the text could not be seen.
    order.limitlevel = &level;
    ASSERT_TRUE(json_read_document("{\"limitlevel\": null, \"time\": {\"low\": 5, \"high\": -1}}", order, "test.cdo"));
    EXPECT_EQ(order.limitlevel, nullptr);
    EXPECT_EQ(order.order.time.high, -1);
    // A pointer to another record is read from null alone, so an object here is refused.
    EXPECT_FALSE(json_read_document("{\"next\": {}}", order, "test.cdo")) << "a reference reads only null";
    Exchange exchange;
    // bid_orders is a known member without a JSON form, which is refused; a name the record does
    // not know at all is skipped instead.
    EXPECT_FALSE(json_read_document("{\"bid_orders\": {}}", exchange, "test.cdo")) << "a member with no JSON form";
}

// Names match exactly: case and a trailing blank count. Both the empty text and Empty resolve to
// the Empty type, and found tells such a result apart from an unknown name, which gives a null
// type.
TEST_F(Object_Json, TypeNames) {
    struct Case {
        std::string name;
        const TypeInfo* type;
        bool found;
    };
    const Case cases[] = {
        {"", type_of<Empty>(), true},          {"Empty", type_of<Empty>(), true},
        {"Object", type_of<Object>(), true},   {"Tree", type_of<Tree>(), true},
        {"ItemStack", type_of<ItemStack>(), true}, {"BuildsiteHaulTask", type_of<BuildsiteHaulTask>(), true},
        {"tree", nullptr, false},              {"Tree ", nullptr, false},
        {"Heap", nullptr, false},
    };
    for (const Case& c : cases) {
        Type_Name_Lookup lookup = resolve_object_type_name(c.name);
        EXPECT_EQ(lookup.type, c.type) << c.name;
        EXPECT_EQ(lookup.found, c.found) << c.name;
    }
}

}  // namespace
