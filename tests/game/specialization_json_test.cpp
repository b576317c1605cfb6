// The specialization texts of the `data` columns: the keys every kind stores, their value encodings, the
// craft tasks' companion records, the workshop's own text, and what reading does with odd texts.

#include "game/block/workshop_json_apply.h"
#include "game/item/item_names.h"
#include "game/object/records/item.h"
#include "game/object/json_rule.h"
#include "game/object/records.h"
#include "game/object/specialization_json.h"
#include "game/recipe/recipe_catalogue.h"
#include "game/world_runtime/world_runtime_binding.h"

#include "definitions/context.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

namespace {

// Pins the JSON texts that block, entity and task records are stored as. A test typically fills a
// record, turns it into text through text_of and reads that into a second record to compare. Plain
// kinds are read with specialization_from_json, which starts from the kind's initial values; craft
// tasks and workshops have apply functions of their own, for which an empty text succeeds and
// changes nothing. The workshop test also swaps the global recipe catalogue and binds runtime
// counters to its own locals, and undoes both at its end.
class Specialization_Json : public ::testing::Test {
protected:
    void TearDown() override { context().temporary_storage.reset(); }
};

// Parses with ordered_json because plain nlohmann::json sorts its keys by name, which would hide
// the order they were written in. Only top-level keys are listed, so a nested record has to be
// dumped and passed in again.
std::vector<std::string> keys_of(const std::string& document) {
    std::vector<std::string> keys;
    const nlohmann::ordered_json json = nlohmann::ordered_json::parse(document);
    for (const auto& [key, value] : json.items()) keys.push_back(key);
    return keys;
}

template <class Kind>
std::string text_of(const Kind& record) {
    // Only the address of the embedded header is handed over, so the writer has to find the
    // concrete kind from the type held in it. A header that names a kind must therefore sit inside
    // a whole record of that kind.
    if constexpr (requires { record.block; }) return block_specialization_to_json(&record.block);
    else if constexpr (requires { record.entity; }) return entity_specialization_to_json(&record.entity);
    else return task_specialization_to_json(&record.task);
}

constexpr u64 GENERATED = GENERATED_ID_BIT | 0x1234567890ABull;

// The vectors are compared element by element, so a key that is added, dropped, renamed or moved
// fails its row. Default records are enough, since keys are written for initial values too. A kind
// that gains a stored member needs its row extended.
TEST_F(Specialization_Json, EveryKindStoresExactlyItsTabledKeysInOrder) {
    struct Case {
        std::string kind;
        std::string text;
        std::vector<std::string> keys;
    };
    const std::vector<std::string> none;
    const Case cases[] = {
        {"Bed", text_of(Bed{}), none},
        {"Bush", text_of(Bush{}), {"bushstate", "growthprogress", "material"}},
        {"Door", text_of(Door{}), none},
        {"Exchange", text_of(Exchange{}), none},
        {"Tree", text_of(Tree{}), {"material", "economic_producer_id"}},
        {"Wall", text_of(Wall{}), none},
        {"Wheat", text_of(Wheat{}), {"wheatstate", "growthprogress"}},
        {"Workshop", text_of(Workshop{}), {"type", "workshopstate", "orders", "active_recipe", "has_active_recipe", "craft_progress"}},
        {"IronOre", text_of(IronOre{}), {"material", "economic_producer_id"}},
        {"Cow", text_of(Cow{}), {"target_p", "state", "eatingspeed", "eatingtimer"}},
        {"Fobble", text_of(Fobble{}), {"target_p", "name", "speed", "abilities", "hunger", "equipped_tool_id", "selected"}},
        {"Pig", text_of(Pig{}), {"target_p", "state", "eatingspeed", "eatingtimer"}},
        {"BuildTask", text_of(BuildTask{}), {"blockid"}},
        {"BuildsiteHaulTask", text_of(BuildsiteHaulTask{}), {"blockid"}},
        {"CraftHaulTask", text_of(CraftHaulTask{}), {"workshopid", "item_type", "itemamount"}},
        {"CraftTask", text_of(CraftTask{}), {"workshopid", "craftorderid", "item_type"}},
        {"ExchangeDepositTask", text_of(ExchangeDepositTask{}), {"haul_state", "itemid", "exchangeid", "item_type_name", "amount"}},
        {"ExchangeWithdrawTask", text_of(ExchangeWithdrawTask{}), {"exchangeid", "item_type_name", "amount"}},
        {"GatherTask", text_of(GatherTask{}), {"bushid"}},
        {"HuntTask", text_of(HuntTask{}), {"target"}},
        {"ReapTask", text_of(ReapTask{}), {"wheatid"}},
        {"SowTask", text_of(SowTask{}), {"wheatid"}},
        {"StockpileHaulTask", text_of(StockpileHaulTask{}), {"itemid", "stockpileid"}},
        {"WalkTask", text_of(WalkTask{}), none},
        {"WoodCutTask", text_of(WoodCutTask{}), {"treeid"}},
        {"MineOreTask", text_of(MineOreTask{}), {"oreid"}},
        {"EatTask", text_of(EatTask{}), {"itemid", "target_fobble_id"}},
        {"SleepTask", text_of(SleepTask{}), {"bedid", "target_fobble_id"}},
    };
    for (const Case& c : cases) EXPECT_EQ(c.keys, keys_of(c.text)) << c.kind << ": " << c.text;
    // A kind without keys is exactly "{}", also with state that is left out (a sleeper in a bed).
    Bed bed;
    bed.sleeping_fobble_id = 9;
    EXPECT_EQ("{}", text_of(bed));
    EXPECT_EQ("{}", text_of(Wall{}));
    // The nested records keep their own keys.
    EXPECT_EQ((std::vector<std::string>{"attack", "defence", "crafting", "building", "woodcutting", "mining", "agility"}),
              keys_of(nlohmann::ordered_json::parse(text_of(Fobble{}))["abilities"].dump()));
    EXPECT_EQ((std::vector<std::string>{"x", "y"}), keys_of(nlohmann::ordered_json::parse(text_of(Cow{}))["target_p"].dump()));
}

TEST_F(Specialization_Json, HeaderWithoutAKindBranchGivesAnEmptyObject) {
    Block header;  // no concrete kind in `block_type`
    EXPECT_EQ("{}", block_specialization_to_json(&header));
    Task task;
    // A block kind in a task header matches no task branch, so the writer must answer with the
    // empty object and not treat the task's memory as a Wall.
    task.task_type = type_of<Wall>();
    EXPECT_EQ("{}", task_specialization_to_json(&task));
}

TEST_F(Specialization_Json, ValuesRoundTripExactly) {
    Tree tree;
    tree.material = -7;
    tree.economic_producer_id = GENERATED;
    Tree tree_back;
    ASSERT_TRUE(specialization_from_json(text_of(tree), tree_back));
    EXPECT_EQ(-7, tree_back.material);
    EXPECT_EQ(GENERATED, tree_back.economic_producer_id);
    EXPECT_NE(std::string::npos, text_of(tree).find(std::to_string(GENERATED)));

    GatherTask gather;
    gather.bushid = GENERATED;
    GatherTask gather_back;
    ASSERT_TRUE(specialization_from_json(text_of(gather), gather_back));
    EXPECT_EQ(GENERATED, gather_back.bushid);

    Fobble fobble;
    // Mixes characters JSON has to escape (the quote, the backslash, the byte 1 and the tab) with
    // UTF-8 characters of two and three bytes, so both a missing escape and a damaged sequence
    // would show.
    fobble.name = "Q\"uo\\te\x01 tab\t \xc3\xa9\xe2\x82\xac";
    // Filled by position with seven different values, so members that trade places show up: the
    // first, attack, has to come back as 2 and the last, agility, as 8.
    fobble.abilities = {2, 3, 4, 5, 6, 7, 8};
    fobble.hunger = 42.25f;
    fobble.selected = true;
    fobble.equipped_tool_id = 77;
    fobble.target_p = {1.5f, -2.0f};
    Fobble fobble_back;
    ASSERT_TRUE(specialization_from_json(text_of(fobble), fobble_back));
    EXPECT_EQ(fobble.name, fobble_back.name);
    EXPECT_EQ(8, fobble_back.abilities.agility);
    EXPECT_EQ(2, fobble_back.abilities.attack);
    EXPECT_EQ(42.25f, fobble_back.hunger);
    EXPECT_TRUE(fobble_back.selected);
    EXPECT_EQ(77u, fobble_back.equipped_tool_id);
    EXPECT_EQ(-2.0f, fobble_back.target_p.y);
}

TEST_F(Specialization_Json, NonFiniteFloatsAreNullAndReadBackAsNaN) {
    // JSON has no notation for these three values, so null stands for all of them and the
    // difference is lost: both infinities come back as NaN too.
    for (f32 odd : {std::numeric_limits<f32>::quiet_NaN(), std::numeric_limits<f32>::infinity(),
                    -std::numeric_limits<f32>::infinity()}) {
        Bush bush;
        bush.growthprogress = odd;
        std::string text = text_of(bush);
        EXPECT_TRUE(nlohmann::json::parse(text)["growthprogress"].is_null()) << text;
        Bush back;
        Log_Capture quiet;
        ASSERT_TRUE(specialization_from_json(text, back));
        EXPECT_TRUE(std::isnan(back.growthprogress));
    }
}

TEST_F(Specialization_Json, ReadingStartsFromTheKindsInitialValuesAndIgnoresOtherKeys) {
    Bush back;
    back.material = 3;
    back.bushstate = BUSH_STATE::GROWN;
    // Key order and whitespace do not matter; keys without a kept member are passed over, the family
    // base's included.
    ASSERT_TRUE(specialization_from_json(
        "{ \"material\" : 12,\"unknown\":[1,2], \"block\": {\"id\": 5}, \"id\": 99, \"bushstate\":\"IDLE\" }", back));
    EXPECT_EQ(12, back.material);
    EXPECT_EQ(BUSH_STATE::IDLE, back.bushstate);
    EXPECT_EQ(0.0f, back.growthprogress);
    EXPECT_EQ(0u, back.block.id);
    EXPECT_EQ(100, back.block.health);

    // A text the kind lacks keys of gives the initial values, not what the record held.
    Bush fresh;
    // The 3 has to give way to the initial 64: a missing key means the initial value, so a text
    // with only some of the keys cannot serve as a patch.
    fresh.material = 3;
    ASSERT_TRUE(specialization_from_json("{}", fresh));
    EXPECT_EQ(64, fresh.material);
    EXPECT_EQ(BUSH_STATE::GROWING, fresh.bushstate);

    // A Bed's left-out sleeper is not read back either.
    Bed bed;
    ASSERT_TRUE(specialization_from_json("{\"sleeping_fobble_id\": 4}", bed));
    EXPECT_EQ(0u, bed.sleeping_fobble_id);
}

TEST_F(Specialization_Json, MalformedTextsFailAndLeaveTheRecordAlone) {
    Log_Capture quiet;
    // The third text holds a perfectly readable material of 1 before its trailing word, yet the
    // record keeps its 5, so values may only reach the record once the whole text has been
    // accepted. An empty text is a failure here, unlike for craft tasks and workshops.
    for (std::string text : {"", "not json", "{\"material\": 1} trailing", "{\"material\": \"many\"}", "[1]"}) {
        Tree tree;
        tree.material = 5;
        EXPECT_FALSE(specialization_from_json(text, tree)) << text;
        EXPECT_EQ(5, tree.material) << text;
    }
}

TEST_F(Specialization_Json, CraftTasksGoThroughTheirCompanionRecords) {
    CraftTask craft;
    craft.workshopid = GENERATED;
    craft.craftorderid = 12;
    craft.item_type = type_of<Bread>();
    // Pins the layout to the character: one key per line behind a tab, ids as bare numbers. The
    // item type is a pointer to TypeInfo in memory, so its name is stored and looked up again.
    EXPECT_EQ("{\n\t\"workshopid\": " + std::to_string(GENERATED) + ",\n\t\"craftorderid\": 12,\n\t\"item_type\": \"Bread\"\n}",
              text_of(craft));
    CraftTask back;
    ASSERT_TRUE(_crafttask_apply_specialization_from_json(&back, text_of(craft)));
    EXPECT_EQ(GENERATED, back.workshopid);
    EXPECT_EQ(12u, back.craftorderid);
    EXPECT_EQ(type_of<Bread>(), back.item_type);

    CraftHaulTask haul;
    haul.workshopid = 4;
    haul.itemamount = -3;
    haul.item_type = type_of<Log>();
    CraftHaulTask haul_back;
    ASSERT_TRUE(_crafthaultask_apply_specialization_from_json(&haul_back, text_of(haul)));
    EXPECT_EQ(4u, haul_back.workshopid);
    EXPECT_EQ(-3, haul_back.itemamount);
    EXPECT_EQ(type_of<Log>(), haul_back.item_type);

    struct Case {
        std::string text;
        bool ok;
        const TypeInfo* item_type;  // after the read; the task starts with Axe
        u64 workshopid;
    };
    // Success and a usable item type are separate answers: an empty name resolves to the Empty
    // type, while an unknown one leaves a null pointer although the read returns true, so a caller
    // has to check item_type itself.
    const Case cases[] = {
        {"", true, type_of<Axe>(), 9},                                        // empty: nothing changes
        {"{}", true, type_of<Empty>(), 0},                                    // every key at 0, the name ""
        {"{\"workshopid\": 3, \"item_type\": \"\"}", true, type_of<Empty>(), 3},
        {"{\"item_type\": \"NoSuchKind\"}", true, nullptr, 0},               // unknown name: no type, still true
        {"{\"workshopid\": 3} x", false, type_of<Axe>(), 9},                  // trailing text
        {"nope", false, type_of<Axe>(), 9},
    };
    Log_Capture quiet;
    for (const Case& c : cases) {
        // Starts from 9 and Axe so that untouched and reset fields differ: the empty text and the
        // failing ones leave both alone, while an empty object turns them into 0 and Empty.
        CraftTask task;
        task.workshopid = 9;
        task.craftorderid = 9;
        task.item_type = type_of<Axe>();
        EXPECT_EQ(c.ok, _crafttask_apply_specialization_from_json(&task, c.text)) << c.text;
        EXPECT_EQ(c.item_type, task.item_type) << c.text;
        EXPECT_EQ(c.workshopid, task.workshopid) << c.text;
        CraftHaulTask haul_task;
        haul_task.workshopid = 9;
        haul_task.item_type = type_of<Axe>();
        EXPECT_EQ(c.ok, _crafthaultask_apply_specialization_from_json(&haul_task, c.text)) << c.text;
        EXPECT_EQ(c.item_type, haul_task.item_type) << c.text;
    }
    // No item kind at all is stored as the empty name.
    CraftTask empty;
    EXPECT_EQ("", nlohmann::json::parse(text_of(empty))["item_type"].get<std::string>());
}

TEST_F(Specialization_Json, WorkshopTextKeepsOrdersAndRestoresTheCatalogueRecipe) {
    // The catalogue's Bread recipe differs from the one the workshop held: the restore takes the catalogue's.
    std::vector<Recipe> saved_catalogue = recipe_catalogue;
    // The catalogue is global, so it is emptied to leave the two recipes below as the only ones a
    // restore can find; the saved copy goes back at the end.
    recipe_catalogue.clear();
    ASSERT_TRUE(add_recipe_definition({"Flour", WORKSHOP_TYPE::MILL, {{"ItemWheat", 4}}, {{"Flour", 1}}}));
    // Three Flour make two Bread and one Berry. A recipe made up from the stored name alone could
    // not know of the Berry or of the input amount.
    ASSERT_TRUE(add_recipe_definition({"Bread", WORKSHOP_TYPE::BAKERY, {{"Flour", 3}}, {{"Bread", 2}, {"Berry", 1}}}));
    Id_Counter craft_order_ids;
    s64 live_orders = 0;
    // The runtime takes the addresses of these two locals, and reading a workshop moves the id
    // counter and the live order count through them.
    bind_world_runtime({.next_craft_order_id = &craft_order_ids, .live_craft_order_count = &live_orders});
    Workshop workshop;
    workshop.type = WORKSHOP_TYPE::BAKERY;
    workshop.workshopstate = WORKSHOP_STATE::CRAFTING;
    workshop.has_active_recipe = true;
    // Only the primary output is set, so the inputs, the second output and the workshop type found
    // after the restore must have come from the catalogue.
    workshop.active_recipe.primary_output = type_of<Bread>();
    workshop.craft_progress = 0.5f;
    workshop.orders.push_back({.id = 40, .state = CRAFT_ORDER_STATE::INPROGRESS, .type = CRAFT_ORDER_TYPE::MANY, .item_type = type_of<Bread>(), .amount = 3});
    workshop.orders.push_back({.id = 41, .item_type = nullptr, .amount = 1});  // no kind: left out
    workshop.orders.push_back({.id = 42, .type = CRAFT_ORDER_TYPE::INFINITE, .item_type = type_of<Flour>()});
    std::string text = workshop_specialization_to_json(&workshop);
    nlohmann::json json = nlohmann::json::parse(text);
    EXPECT_EQ("Bread", json["active_recipe"]);
    ASSERT_EQ(2u, json["orders"].size());
    EXPECT_EQ("MANY", json["orders"][0]["order_type"]);
    EXPECT_EQ("INFINITE", json["orders"][1]["order_type"]);

    Workshop back;
    ASSERT_TRUE(workshop_apply_specialization_from_json(&back, text));
    EXPECT_EQ(WORKSHOP_TYPE::BAKERY, back.type);
    EXPECT_EQ(WORKSHOP_STATE::CRAFTING, back.workshopstate);
    EXPECT_TRUE(back.has_active_recipe);
    EXPECT_EQ(type_of<Bread>(), back.active_recipe.primary_output);
    EXPECT_EQ(WORKSHOP_TYPE::BAKERY, back.active_recipe.workshop_type);
    ASSERT_EQ(1, back.active_recipe.input_count);
    EXPECT_EQ(3, back.active_recipe.inputs[0].amount);
    ASSERT_EQ(2, back.active_recipe.output_count);
    EXPECT_EQ(type_of<Berry>(), back.active_recipe.outputs[1].item_type);
    EXPECT_EQ(0.5f, back.craft_progress);
    ASSERT_EQ(2u, back.orders.size());
    EXPECT_EQ(40u, back.orders[0].id);
    EXPECT_EQ(CRAFT_ORDER_STATE::INPROGRESS, back.orders[0].state);
    EXPECT_EQ(type_of<Flour>(), back.orders[1].item_type);
    EXPECT_EQ(1u, back.orders[1].revision);
    // Reading moves the counter past the highest restored id, 42 + 1 = 43, so that a new order
    // cannot get the id of a stored one.
    EXPECT_EQ(43u, craft_order_ids.peek());
    EXPECT_EQ(40u, back.active_craftorder_id) << "the stored cycle serves the order that makes its output";
    EXPECT_EQ(2, live_orders);
    // Read again over itself (a row patched over a loaded workshop): the count does not take its orders twice.
    ASSERT_TRUE(workshop_apply_specialization_from_json(&back, text));
    EXPECT_EQ(2, live_orders);

    // An order naming no item kind is dropped; a text that does not parse changes nothing.
    Workshop odd;
    ASSERT_TRUE(workshop_apply_specialization_from_json(
        &odd, "{\"orders\": [{\"id\": 100, \"item_type\": \"Nothing\"}, {\"id\": 7, \"item_type\": \"Axe\"}]}"));
    // Axe has no recipe in this catalogue, yet its order stays: an order needs a known item kind,
    // not a recipe.
    ASSERT_EQ(1u, odd.orders.size());
    EXPECT_EQ(7u, odd.orders[0].id);
    // The counter stands still: 7 lies below 43, and the dropped order's 100 is not taken into
    // account, or it would be 101.
    EXPECT_EQ(43u, craft_order_ids.peek());
    Log_Capture quiet;
    // Names and numbers outside the enumerations do not parse and leave the workshop as it was.
    for (const char* bad : {"{\"type\": \"FORGE\"}", "{\"type\": 4}", "{\"workshopstate\": 3}",
                            "{\"workshopstate\": 255, \"orders\": []}"}) {
        // The last text pairs a bad state with a valid empty order list; the one order has to
        // survive it, which shows that nothing is applied before the whole text is accepted.
        EXPECT_FALSE(workshop_apply_specialization_from_json(&odd, bad)) << bad;
        EXPECT_EQ(1u, odd.orders.size()) << bad;
        EXPECT_EQ(WORKSHOP_TYPE::NONE, odd.type) << bad;
    }
    EXPECT_TRUE(workshop_apply_specialization_from_json(&odd, ""));
    EXPECT_EQ(WORKSHOP_TYPE::NONE, Workshop{}.type);

    // A cycle whose recipe no longer resolves (unknown name, no recipe of that output, no name at all) is
    // dropped so that it never finishes against an empty recipe; the orders stay as stored.
    struct Gone { const char* name; WORKSHOP_STATE stored; WORKSHOP_STATE expected; };
    // The third row is stored idle but still carries has_active_recipe and a progress of 0.5 from
    // the text, and these have to be cleared all the same.
    for (const Gone& c : {Gone{"Cake", WORKSHOP_STATE::CRAFTING, WORKSHOP_STATE::IDLE},
                          Gone{"Axe", WORKSHOP_STATE::CRAFTING, WORKSHOP_STATE::IDLE},
                          Gone{"", WORKSHOP_STATE::IDLE, WORKSHOP_STATE::IDLE}}) {
        nlohmann::json stored = nlohmann::json::parse(text);
        stored["active_recipe"] = c.name;
        stored["workshopstate"] = c.stored == WORKSHOP_STATE::CRAFTING ? "CRAFTING" : "IDLE";
        Workshop gone;
        ASSERT_TRUE(workshop_apply_specialization_from_json(&gone, stored.dump())) << c.name;
        EXPECT_FALSE(gone.has_active_recipe) << c.name;
        EXPECT_EQ(0.0f, gone.craft_progress) << c.name;
        EXPECT_EQ(c.expected, gone.workshopstate) << c.name;
        EXPECT_EQ(nullptr, gone.active_recipe.primary_output) << c.name;
        EXPECT_EQ(2u, gone.orders.size()) << c.name;
    }

    // Which order a stored cycle serves is not stored: the one making the recipe's output, in progress
    // before waiting (rows stored while a stopped cycle's order had been sent back to waiting). A cycle
    // that serves no order could never finish, as only an idle workshop is given work: it is dropped.
    struct Serving {
        const char* what;
        std::vector<WorkshopCraftOrderRow> orders;
        craftorder_id expected;
    };
    // Order 51 wins over 50 although it comes later, because it is in progress. Order 52 comes
    // first but makes Flour, so 53 is taken. Order 54 is in progress and still not chosen: the
    // item has to match before the state counts.
    const std::vector<Serving> serving = {
        {"the order in progress", {{50, CRAFT_ORDER_STATE::NONE, CRAFT_ORDER_TYPE::MANY, "Bread", 1},
                                   {51, CRAFT_ORDER_STATE::INPROGRESS, CRAFT_ORDER_TYPE::MANY, "Bread", 1}}, 51},
        {"a waiting order", {{52, CRAFT_ORDER_STATE::NONE, CRAFT_ORDER_TYPE::INFINITE, "Flour", 0},
                             {53, CRAFT_ORDER_STATE::NONE, CRAFT_ORDER_TYPE::MANY, "Bread", 2}}, 53},
        {"no order of the output", {{54, CRAFT_ORDER_STATE::INPROGRESS, CRAFT_ORDER_TYPE::MANY, "Flour", 1}}, 0},
        {"no order at all", {}, 0},
    };
    for (const Serving& c : serving) {
        WorkshopData data;
        data.type = WORKSHOP_TYPE::BAKERY;
        data.workshopstate = WORKSHOP_STATE::CRAFTING;
        data.has_active_recipe = true;
        data.active_recipe = "Bread";
        data.craft_progress = 0.25f;
        data.orders = c.orders;
        Workshop restored;
        ASSERT_TRUE(workshop_apply_specialization_from_json(&restored, json_write_document(data))) << c.what;
        EXPECT_EQ(c.expected, restored.active_craftorder_id) << c.what;
        // Flag, state and progress go together: with an order found, CRAFTING and 0.25 stay;
        // without one all three fall back, and the order list keeps its length either way.
        const bool kept = c.expected != 0;
        EXPECT_EQ(kept, restored.has_active_recipe) << c.what;
        EXPECT_EQ(kept ? WORKSHOP_STATE::CRAFTING : WORKSHOP_STATE::IDLE, restored.workshopstate) << c.what;
        EXPECT_EQ(kept ? 0.25f : 0.0f, restored.craft_progress) << c.what;
        EXPECT_EQ(c.orders.size(), restored.orders.size()) << c.what;
    }
    recipe_catalogue = saved_catalogue;
    // The runtime still points at craft_order_ids and live_orders, which end with this test, so
    // the binding is cleared before they go.
    bind_world_runtime({});
}

}  // namespace
