// The recipe catalogue and its file, in a temporary game root: what each kind of file content gives, and
// how single definitions and rows are refused.

#include "game/recipe/recipe_catalogue.h"

#include "definitions/context.h"
#include "engine/log_file.h"
#include "game/object/records/item.h"
#include "game/object/json_rule.h"
#include "game/object/records.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// Runs init_recipes and add_recipe_definition and compares three results: the global
// recipe_catalogue, the captured log and the files left on disk. A missing file is written from
// the defaults, an unreadable one is set aside and then replaced, and a readable one without a
// usable recipe is left alone while the defaults fill the catalogue. Otherwise the accepted
// definitions are loaded in file order. A Log_Capture has to be open before the call it observes.
// The file-level warnings are kept as whole log lines with their newline, for exact comparison;
// searches cut the newline off.
const std::string MISSING = "[Warning] [Content] Missing recipe file data/recipes.json, writing defaults.\n";
const std::string INVALID = "[Warning] [Content] Invalid recipe file data/recipes.json, using defaults.\n";
const std::string NO_VALID = "[Warning] [Content] No valid recipes loaded from data/recipes.json, using defaults.\n";

class Recipe_Catalogue : public ::testing::Test {
protected:
    // The catalogue is a global that outlives the test, so its earlier content is copied here and
    // put back in TearDown.
    void SetUp() override { saved = recipe_catalogue; }
    void TearDown() override {
        recipe_catalogue = saved;
        context().temporary_storage.reset();
    }

    fs::path file() const { return root.path() / "data" / "recipes.json"; }
    std::string read() const { return read_path(file()); }
    static std::string read_path(const fs::path& path) {
        // Binary mode on reading and writing keeps line ends untranslated, so the text compares
        // byte for byte. A file that cannot be opened reads as an empty string.
        std::ifstream in(path, std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // The temporary stream closes at the end of the statement, so the text is on disk before
    // init_recipes reads it. The data folder must already exist, as a stream does not create one.
    void write(const std::string& text) const { std::ofstream(file(), std::ios::binary) << text; }

    // The primary outputs of the catalogue, in order.
    static std::vector<std::string> names() {
        std::vector<std::string> out;
        // The primary output is dereferenced unchecked, so every recipe in the catalogue must have
        // one when this is called.
        for (const Recipe& recipe : recipe_catalogue) out.emplace_back(recipe.primary_output->name);
        return out;
    }

    Scoped_Game_Root root;
    std::vector<Recipe> saved;
};

// The order matters as well as the names: tests index the catalogue and the written JSON by it,
// with the bed at 0 and bread at 3.
const std::vector<std::string> DEFAULT_NAMES = {"ItemBed", "Axe", "Flour", "Bread"};

TEST_F(Recipe_Catalogue, MissingFileIsWrittenWithTheDefaultsAndRead) {
    fs::remove_all(root.path() / "data");  // the folder is made too
    recipe_catalogue.push_back({});       // whatever was there goes
    Log_Capture capture;
    init_recipes();
    // Equality rather than a search: the missing-file path logs this one line and nothing else.
    EXPECT_EQ(MISSING, capture.text());
    EXPECT_EQ(DEFAULT_NAMES, names());
    std::string text = read();
    EXPECT_NE(std::string::npos, text.find("\n\t\"recipes\""));  // tab-indented
    // The ordered variant keeps keys as they stand in the file. Plain nlohmann::json sorts them,
    // which would put inputs first and defeat the key order check below.
    nlohmann::ordered_json json = nlohmann::ordered_json::parse(text);
    ASSERT_EQ(4u, json["recipes"].size());
    EXPECT_EQ("ItemBed", json["recipes"][0]["primary_output"]);
    EXPECT_EQ("WOODWORK", json["recipes"][0]["workshop_type"]);
    EXPECT_EQ("Log", json["recipes"][0]["inputs"][0]["item"]);
    EXPECT_EQ(16, json["recipes"][0]["inputs"][0]["amount"]);
    EXPECT_EQ("MILL", json["recipes"][2]["workshop_type"]);
    EXPECT_EQ("Bread", json["recipes"][3]["outputs"][0]["item"]);
    std::vector<std::string> keys;
    for (auto& [key, value] : json["recipes"][1].items()) keys.push_back(key);
    EXPECT_EQ((std::vector<std::string>{"primary_output", "workshop_type", "inputs", "outputs"}), keys);

    // The catalogue's rows are the defaults' rows.
    const Recipe& bed = recipe_catalogue[0];
    EXPECT_EQ(WORKSHOP_TYPE::WOODWORK, bed.workshop_type);
    ASSERT_EQ(1, bed.input_count);
    EXPECT_EQ(type_of<Log>(), bed.inputs[0].item_type);
    EXPECT_EQ(16, bed.inputs[0].amount);
    ASSERT_EQ(1, bed.output_count);
    EXPECT_EQ(type_of<ItemBed>(), bed.outputs[0].item_type);
    EXPECT_EQ(WORKSHOP_TYPE::BAKERY, recipe_catalogue[3].workshop_type);
    EXPECT_EQ(2, recipe_catalogue[3].inputs[0].amount);

    // A second start reads the written file back without a word.
    Log_Capture again;
    // The catalogue still holds the four defaults from the first call, so names() would list eight
    // if loading appended instead of replacing.
    init_recipes();
    EXPECT_FALSE(again.contains("[Content]")) << again.text();
    EXPECT_EQ(DEFAULT_NAMES, names());
}

TEST_F(Recipe_Catalogue, FileContentDecidesBetweenRewriteFallbackAndLoad) {
    struct Case {
        const char* name;
        std::string content;
        std::string warning;  // the file-level line, or ""
        bool rewritten;
        std::vector<std::string> loaded;
    };
    const std::string one_axe =
        R"({"recipes": [{"workshop_type": "WOODWORK", "inputs": [{"item": "Log", "amount": 3}], "outputs": [{"item": "Axe", "amount": 1}]}]})";
    // The dividing line is whether the text can be read into the recipe structure at all. One
    // wrongly typed amount or an unknown workshop name spoils the whole file, which is then
    // rewritten. Text that reads well but yields no recipe, even null, leaves the file untouched
    // and only fills the catalogue with defaults.
    const std::vector<Case> cases = {
        {"empty file", "", INVALID, true, DEFAULT_NAMES},
        {"not JSON", "recipes: none", INVALID, true, DEFAULT_NAMES},
        {"two values", "{} {}", INVALID, true, DEFAULT_NAMES},
        {"not an object", "[1, 2]", INVALID, true, DEFAULT_NAMES},
        {"recipes not an array", R"({"recipes": 5})", INVALID, true, DEFAULT_NAMES},
        {"amount a string", R"({"recipes": [{"inputs": [{"item": "Log", "amount": "3"}]}]})", INVALID, true, DEFAULT_NAMES},
        {"workshop type naming no value", R"({"recipes": [{"workshop_type": "FORGE"}]})", INVALID, true, DEFAULT_NAMES},
        {"empty object", "{}", NO_VALID, false, DEFAULT_NAMES},
        {"null", "null", NO_VALID, false, DEFAULT_NAMES},
        {"empty recipes", R"({"recipes": []})", NO_VALID, false, DEFAULT_NAMES},
        {"all refused", R"({"recipes": [{"workshop_type": "MILL"}, {"workshop_type": "NONE", "inputs": [{"item": "Log", "amount": 1}], "outputs": [{"item": "Axe", "amount": 1}]}]})",
         NO_VALID, false, DEFAULT_NAMES},
        {"one valid, primary from first output", one_axe, "", false, {"Axe"}},
    };
    // Each rewritten file is first set aside under the next number, its text kept.
    int set_aside = 0;
    for (const Case& c : cases) {
        write(c.content);
        Log_Capture capture;
        init_recipes();
        EXPECT_EQ(c.loaded, names()) << c.name;
        if (c.warning.empty()) {
            // This phrase occurs in both the missing-file and the invalid-file warning, so one
            // search rules out both.
            EXPECT_FALSE(capture.contains("recipe file")) << c.name;
            EXPECT_FALSE(capture.contains("No valid recipes")) << c.name;
        } else {
            // A search, not equality, because other lines may come with it: the set-aside notice
            // for a rewritten file, or one warning for each refused definition.
            EXPECT_TRUE(capture.contains(c.warning.substr(0, c.warning.size() - 1))) << c.name << "\n" << capture.text();
        }
        if (c.rewritten) {
            nlohmann::json json = nlohmann::json::parse(read());
            EXPECT_EQ(4u, json["recipes"].size()) << c.name;
            // The counter rises only for rewritten cases, and the earlier copies stay in the
            // folder, so the seven of them end in -1 to -7. A new rewritten case must keep its
            // place in that sequence.
            const std::string suffix = ".bad-" + log_date_string() + "-" + std::to_string(++set_aside);
            EXPECT_EQ(c.content, read_path(file().string() + suffix)) << c.name;
            EXPECT_TRUE(capture.contains("[Warning] [Content] Moved the unreadable data/recipes.json aside to data/recipes.json" +
                                         suffix + "; the defaults are written in its place."))
                << c.name << "\n" << capture.text();
        } else {
            EXPECT_EQ(c.content, read()) << c.name;
        }
        EXPECT_FALSE(recipe_catalogue.empty()) << c.name;
    }
}

// An unreadable file that cannot be set aside (every name for it taken) is not overwritten: the defaults are
// used for this run, and the operator's text stays where it is.
TEST_F(Recipe_Catalogue, AnInvalidFileThatCannotBeSetAsideIsLeftAsItIs) {
    const std::string stem = file().string() + ".bad-" + log_date_string() + "-";
    // Takes the numbers 1 to 9999 with one-byte files before init_recipes runs, so its search for
    // a free name has to give up.
    for (int number = 1; number <= 9999; ++number) std::ofstream(stem + std::to_string(number)).put('x');
    write("recipes: none");
    Log_Capture capture;
    init_recipes();
    EXPECT_EQ(DEFAULT_NAMES, names());
    // The text must survive unchanged, since no copy of it was made and writing the defaults would
    // destroy the only one.
    EXPECT_EQ("recipes: none", read());
    EXPECT_TRUE(capture.contains(INVALID.substr(0, INVALID.size() - 1)));
    EXPECT_TRUE(capture.contains("[Warning] [Content] Could not move the unreadable data/recipes.json aside (every name for "
                                 "it is taken); it stays as it is and nothing is written over it."))
        << capture.text();
}

// A definition as JSON text, so that cases read like the file they stand for.
RecipeDefinition definition_of(const std::string& text) {
    RecipeDefinition definition;
    // A failed read marks the test as failed but does not stop it, and the definition comes back
    // as far as it was filled. Only text that does not fit the structure fails here; an unknown
    // item name or an amount of 0 reads well and is left for add_recipe_definition to refuse.
    EXPECT_TRUE(json_read_document(text, definition, "test")) << text;
    return definition;
}

// Builds a JSON array of equal rows, with a comma before each one but the first. For example,
// rows("Log", 2, 1) gives [{"item": "Log", "amount": 2}], and a count of 0 gives an empty array.
std::string rows(const char* item, int amount, int count) {
    std::string out = "[";
    for (int i = 0; i < count; ++i) out += std::string(i ? "," : "") + "{\"item\": \"" + item + "\", \"amount\": " + std::to_string(amount) + "}";
    return out + "]";
}

TEST_F(Recipe_Catalogue, DefinitionsAndRowsAreRefusedWithTheirOwnWarning) {
    struct Case {
        const char* name;
        std::string definition;
        std::string warning;  // "" when accepted
    };
    const std::string log_in = rows("Log", 2, 1);
    const std::string axe_out = rows("Axe", 1, 1);
    // Each refused definition is wrong in one respect only, so its warning can be tied to a single
    // check. The name in a warning is the primary output where one is given and otherwise the
    // first output's item. The limit is tried from both sides: 17 rows are refused and 16
    // accepted.
    const std::vector<Case> cases = {
        {"unknown primary output", R"({"primary_output": "Cake", "workshop_type": "MILL", "inputs": )" + log_in + R"(, "outputs": )" + axe_out + "}",
         "Recipe references unknown primary output \"Cake\"."},
        {"amount 0", R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "inputs": )" + rows("Log", 0, 1) + R"(, "outputs": )" + axe_out + "}",
         "Recipe row for Log has invalid amount 0."},
        {"negative output amount", R"({"workshop_type": "WOODWORK", "inputs": )" + log_in + R"(, "outputs": )" + rows("Axe", -2, 1) + "}",
         "Recipe row for Axe has invalid amount -2."},
        {"lower-case item", R"({"workshop_type": "WOODWORK", "inputs": )" + rows("log", 1, 1) + R"(, "outputs": )" + axe_out + "}",
         "Recipe row references unknown item type \"log\"."},
        {"17 inputs, named by its primary output", R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "inputs": )" + rows("Log", 1, 17) + R"(, "outputs": )" + axe_out + "}",
         "Recipe for Axe has too many inputs. Max is 16."},
        {"17 inputs, named by the first output's text", R"({"workshop_type": "WOODWORK", "inputs": )" + rows("Log", 1, 17) + R"(, "outputs": )" + rows("Bread", 1, 1) + "}",
         "Recipe for Bread has too many inputs. Max is 16."},
        {"17 outputs", R"({"workshop_type": "BAKERY", "inputs": )" + log_in + R"(, "outputs": )" + rows("Flour", 1, 17) + "}",
         "Recipe for Flour has too many outputs. Max is 16."},
        {"no outputs", R"({"primary_output": "Axe", "workshop_type": "WOODWORK", "inputs": )" + log_in + "}", "Recipe has no outputs."},
        {"no inputs", R"({"workshop_type": "WOODWORK", "outputs": )" + axe_out + "}", "Recipe for Axe has no inputs."},
        {"workshop type NONE", R"({"workshop_type": "NONE", "inputs": )" + log_in + R"(, "outputs": )" + axe_out + "}",
         "Recipe for Axe has no workshop type."},
        {"workshop type missing", R"({"inputs": )" + log_in + R"(, "outputs": )" + axe_out + "}", "Recipe for Axe has no workshop type."},
        {"workshop type out of its list", R"({"workshop_type": 9, "inputs": )" + log_in + R"(, "outputs": )" + axe_out + "}",
         "Recipe for Axe has no workshop type."},
        {"16 rows each", R"({"workshop_type": "WOODWORK", "inputs": )" + rows("Log", 1, 16) + R"(, "outputs": )" + rows("Axe", 1, 16) + "}", ""},
    };
    for (const Case& c : cases) {
        // Starting from empty makes the size after the call 1 or 0 for this definition alone.
        recipe_catalogue.clear();
        Log_Capture capture;
        bool accepted = add_recipe_definition(definition_of(c.definition));
        EXPECT_EQ(c.warning.empty(), accepted) << c.name;
        EXPECT_EQ(accepted ? 1u : 0u, recipe_catalogue.size()) << c.name;
        if (c.warning.empty()) {
            EXPECT_EQ("", capture.text()) << c.name;
        } else {
            // The whole log is compared, so a refusal must give exactly one line, even where 17
            // rows are at hand to complain about.
            EXPECT_EQ("[Warning] [Content] " + c.warning + "\n", capture.text()) << c.name;
        }
    }
    // Reads what the last case left behind, as the catalogue is cleared only at the start of a
    // round. The accepted case with 16 rows must therefore stay last in the list.
    EXPECT_EQ(16, recipe_catalogue[0].input_count);
    EXPECT_EQ(16, recipe_catalogue[0].output_count);
}

TEST_F(Recipe_Catalogue, RefusedDefinitionsAreSkippedAndLookupsFindTheFirst) {
    // The second definition has 17 inputs and is refused, so the other three close up to indices 0
    // to 2. The two Bread recipes differ in their amounts, which shows which one a lookup
    // returned.
    write(R"({"recipes": [
        {"primary_output": "Bread", "workshop_type": "BAKERY", "inputs": [{"item": "Flour", "amount": 5}], "outputs": [{"item": "Bread", "amount": 1}]},
        {"workshop_type": "WOODWORK", "inputs": )" + rows("Log", 1, 17) + R"(, "outputs": [{"item": "Axe", "amount": 1}]},
        {"primary_output": "Bread", "workshop_type": "BAKERY", "inputs": [{"item": "Flour", "amount": 1}], "outputs": [{"item": "Bread", "amount": 9}]},
        {"primary_output": "Gold", "workshop_type": "MILL", "inputs": [{"item": "Berry", "amount": 2}], "outputs": [{"item": "RawMeat", "amount": 1}, {"item": "Gold", "amount": 3}]}
    ]})");
    Log_Capture capture;
    init_recipes();
    // Only the refused definition is reported. With other recipes loaded, the line about no valid
    // recipes must not appear.
    EXPECT_EQ("[Warning] [Content] Recipe for Axe has too many inputs. Max is 16.\n", capture.text());
    EXPECT_EQ((std::vector<std::string>{"Bread", "Bread", "Gold"}), names());
    Recipe_Lookup bread = find_recipe_for_output(type_of<Bread>());
    ASSERT_TRUE(bread.found);
    // Comparing addresses shows that a lookup points into the catalogue itself and takes the
    // earliest match. Such a pointer must not be kept across a change to the vector.
    EXPECT_EQ(&recipe_catalogue[0], bread.recipe);
    EXPECT_EQ(5, bread.recipe->inputs[0].amount);
    Recipe_Lookup gold = find_recipe_for_output(type_of<Gold>());
    ASSERT_TRUE(gold.found);
    EXPECT_EQ(type_of<RawMeat>(), gold.recipe->outputs[0].item_type);  // the named primary output, not the first row
    // Axe stands only in the refused definition, so finding it would mean that a part of that
    // recipe got in. A null type is a permitted question and gives the same answer as an unknown
    // one: found is false and the recipe pointer null.
    for (const TypeInfo* none : {type_of<Axe>(), type_of<Empty>(), static_cast<const TypeInfo*>(nullptr)}) {
        Recipe_Lookup lookup = find_recipe_for_output(none);
        EXPECT_FALSE(lookup.found);
        EXPECT_EQ(nullptr, lookup.recipe);
    }
}

}  // namespace
