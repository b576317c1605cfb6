// The economy's per-item configuration: the compiled table, the validation of a parsed file, the loader
// in a temporary game root (what each kind of file content gives, and the one line a rejected file costs),
// and the lookups of the active and frozen lists.

#include "game/economy/economy_config.h"

#include "definitions/context.h"
#include "game/economy/economy_ledger.h"
#include "game/object/records/item.h"
#include "game/object/empty.h"
#include "game/object/json_rule.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The tests compare the whole captured log with this text, so the level, the category and the
// closing newline are part of it.
const std::string INVALID_LINE =
    "[Error] [Content] Invalid or missing data/economy.json. Using compiled economic defaults.\n";

// The two lines a refused file costs: the error line, and the warning that names its first defect.
std::string refused_lines(const std::string& defect) {
    // The error comes first and the warning second. The full stop is added here, so a defect is
    // passed without one.
    return INVALID_LINE + "[Warning] [Content] data/economy.json was not taken: " + defect + ".\n";
}

// The compiled table as configuration rows, spelled out once here so that a change to the table shows.
std::vector<EconomyItemConfig> compiled_rows() {
    // Each row holds the kind, its base price and its two minimums. The order counts, since
    // vectors are compared element by element and tests index into the result: 0 is Berry, 1 Gold,
    // 4 Log, 9 Bread and 10 Flour.
    return {{type_of<Berry>(), 2, 10, 10},     {type_of<Gold>(), 1, 0, 0},      {type_of<ItemBed>(), 20, 1, 1},
            {type_of<ItemWheat>(), 1, 20, 20}, {type_of<Log>(), 1, 20, 20},     {type_of<Axe>(), 3, 0, 0},
            {type_of<IronOreItem>(), 4, 8, 8}, {type_of<Pickaxe>(), 10, 0, 0},  {type_of<RawMeat>(), 4, 8, 8},
            {type_of<Bread>(), 12, 4, 4},      {type_of<Flour>(), 5, 4, 4}};
}

// The reference points into the file's own list, so assigning through it edits that file. It must
// not be kept across a call that grows or shrinks the list.
EconomyItemDefinition& row_of(EconomyFile& file, std::string_view item) {
    for (EconomyItemDefinition& row : file.items)
        if (row.item == item) return row;
    // A mistyped kind ends the test here; without the throw a case could pass without having
    // changed its row.
    throw std::runtime_error("no row " + std::string(item));
}

// Comparing the whole vectors checks the order along with the numbers, while the coverage check at
// the end asks the same of the rows without regard to the spelled-out table.
TEST(Economy_Config, TheCompiledTableValidatesIntoElevenRowsInKindOrder) {
    const EconomyFile file = make_default_economy_file();
    EXPECT_EQ(1, file.version);
    std::vector<EconomyItemConfig> rows;
    ASSERT_TRUE(economy_build_configs(file, &rows));
    EXPECT_EQ(compiled_rows(), rows);
    EXPECT_TRUE(economy_configs_cover_all_items(rows));
}

// Each case changes the compiled table in one way; the rows that come out of a valid one are checked
// against the change.
TEST(Economy_Config, ValidationTakesAFileWholeOrNotAtAll) {
    // A case edits a fresh compiled table through its function and says whether the result may
    // still be taken.
    struct Case {
        const char* name;
        std::function<void(EconomyFile&)> change;
        bool valid;
    };
    // Replacing the last row by the first keeps eleven rows but loses Flour and doubles Berry, so
    // a count alone would not catch it. The minimums bind only some kinds: Log is refused at depth
    // 0, while Gold passes with none and Axe even with -5.
    const Case cases[] = {
        {"version 2", [](EconomyFile& f) { f.version = 2; }, false},
        {"version 0 (missing)", [](EconomyFile& f) { f.version = 0; }, false},
        {"ten kinds", [](EconomyFile& f) { f.items.pop_back(); }, false},
        {"one kind twice", [](EconomyFile& f) { f.items.back() = f.items.front(); }, false},
        {"a twelfth row of a kind", [](EconomyFile& f) { f.items.push_back(f.items[3]); }, false},
        {"lower-case name", [](EconomyFile& f) { row_of(f, "Berry").item = "berry"; }, false},
        {"empty name", [](EconomyFile& f) { row_of(f, "Berry").item = ""; }, false},
        {"a kind of another family", [](EconomyFile& f) { row_of(f, "Berry").item = "Tree"; }, false},
        {"base price 0", [](EconomyFile& f) { row_of(f, "Axe").base_price = 0; }, false},
        {"negative base price", [](EconomyFile& f) { row_of(f, "Bread").base_price = -3; }, false},
        {"gold at 2", [](EconomyFile& f) { row_of(f, "Gold").base_price = 2; }, false},
        {"log without depth", [](EconomyFile& f) { row_of(f, "Log").minimum_quote_depth = 0; }, false},
        {"flour with negative volume", [](EconomyFile& f) { row_of(f, "Flour").minimum_daily_volume = -1; }, false},
        {"gold at 1 with no minimums", [](EconomyFile& f) { row_of(f, "Gold") = {"Gold", 1, 0, 0}; }, true},
        {"axe with negative minimums", [](EconomyFile& f) { row_of(f, "Axe") = {"Axe", 3, -5, -5}; }, true},
        {"new prices", [](EconomyFile& f) { row_of(f, "Bread").base_price = 99; }, true},
        {"rows reversed", [](EconomyFile& f) { std::reverse(f.items.begin(), f.items.end()); }, true},
    };
    // The table is made anew in each round, so one case's change cannot reach the next.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EconomyFile file = make_default_economy_file();
        c.change(file);
        std::vector<EconomyItemConfig> rows;
        EXPECT_EQ(c.valid, economy_build_configs(file, &rows));
        // A refused file may leave rows behind, so their content is not compared here; the next
        // test pins down what remains.
        if (!c.valid) continue;
        // The file's order, the file's numbers.
        ASSERT_EQ(file.items.size(), rows.size());
        // Rows are matched by position, which is what makes the reversed case meaningful: Flour
        // must come out first and Berry last, not sorted back into the compiled order.
        for (std::size_t i = 0; i < rows.size(); ++i) {
            // A row names its kind by the type's exact name, which is why "berry" is refused above
            // while "Berry" is found.
            EXPECT_EQ(file.items[i].item, rows[i].item_type->name);
            EXPECT_EQ(file.items[i].base_price, rows[i].base_price);
            EXPECT_EQ(file.items[i].minimum_daily_volume, rows[i].minimum_daily_volume);
            EXPECT_EQ(file.items[i].minimum_quote_depth, rows[i].minimum_quote_depth);
        }
    }
}

TEST(Economy_Config, AFailedValidationLeavesTheOutputAsFarAsItGot) {
    // The version is tested before anything changes; a bad row stops the fill where it stands.
    std::vector<EconomyItemConfig> rows = {{type_of<Log>(), 7, 1, 1}};
    // The Log row at price 7 is a marker: it is unlike the compiled row, so whether it survives
    // tells if the output was touched.
    EconomyFile file = make_default_economy_file();
    file.version = 2;
    EXPECT_FALSE(economy_build_configs(file, &rows));
    EXPECT_EQ((std::vector<EconomyItemConfig>{{type_of<Log>(), 7, 1, 1}}), rows);
    // A null output is answered with false, even though the file itself is valid.
    EXPECT_FALSE(economy_build_configs(make_default_economy_file(), nullptr));

    file = make_default_economy_file();
    // Index 2 is ItemBed, so two good rows stand before the bad one.
    file.items[2].item = "Nothing";
    EXPECT_FALSE(economy_build_configs(file, &rows));
    // The marker is gone and Berry and Gold stand in its place, so the output is emptied after the
    // version test and filled row by row. After a false answer the caller must not use it as a
    // configuration.
    EXPECT_EQ((std::vector<EconomyItemConfig>{compiled_rows()[0], compiled_rows()[1]}), rows);
}

TEST(Economy_Config, CoverageNeedsEveryKindExactlyOnce) {
    std::vector<EconomyItemConfig> rows = compiled_rows();
    EXPECT_TRUE(economy_configs_cover_all_items(rows));
    rows[10] = rows[9];  // Bread twice, no Flour: still eleven rows
    EXPECT_FALSE(economy_configs_cover_all_items(rows));
    rows = compiled_rows();
    // Empty takes the place of Log. The count stays at eleven and no kind is doubled, but one row
    // is no item kind and one kind is missing.
    rows[4].item_type = type_of<Empty>();
    EXPECT_FALSE(economy_configs_cover_all_items(rows));
    rows = compiled_rows();
    rows.pop_back();
    EXPECT_FALSE(economy_configs_cover_all_items(rows));
    EXPECT_FALSE(economy_configs_cover_all_items({}));
}

// The runtime is global, so it is reset before and after each test, while the game root belongs to
// the single test. Tests put content at file(), call load(), and then compare the log text and the
// runtime's rows.
class Economy_Config_File : public ::testing::Test {
protected:
    void SetUp() override { economy_reset_runtime(false); }
    void TearDown() override {
        std::error_code ignored;
        // Undoes the removal of all permissions in the unreadable-file test. The error code
        // overload is used because the file may be gone by now, and a throw here would fail a test
        // that had passed.
        fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write, fs::perm_options::add, ignored);
        economy_reset_runtime(false);
        // Set back by hand, so that a version of 1 seen by a later test comes from that test's own
        // load.
        economy_runtime.config_version = 0;
        context().temporary_storage.reset();
    }

    fs::path file() const { return root.path() / "data" / "economy.json"; }
    std::string read() const {
        // Binary mode keeps the bytes as they are, so the text can be compared exactly with what
        // was written.
        std::ifstream in(file(), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    void write(const std::string& text) const {
        // Removing first also clears a directory at this path and any permissions left on an
        // earlier file.
        fs::remove_all(file());
        // The stream is a temporary that closes at the end of this statement, so the bytes are in
        // the file before a load can follow.
        std::ofstream(file(), std::ios::binary) << text;
    }
    // Loads the file and answers the lines it logged.
    std::string load() {
        // The capture starts right before the load and ends with this call, so lines logged while
        // preparing a test do not count.
        Log_Capture capture;
        init_economy_config();
        return capture.text();
    }

    // As a member it is built before SetUp and destroyed after TearDown, so file() is valid in
    // both. It already holds a data/economy.json, which the first test loads without writing one.
    Scoped_Game_Root root;
};

// The compiled table's text with one replacement made in it.
std::string compiled_text_with(std::string_view from, std::string_view to) {
    std::string text = json_write_document(make_default_economy_file());
    // Only the first match is replaced, so the searched text must be long enough to pick its row.
    // Both ItemWheat and Log have a depth of 20, for example, so the cases for Log reach on into
    // the Axe row. The tabs and key order must match what the JSON writer gives.
    std::size_t at = text.find(from);
    if (at == std::string::npos) throw std::runtime_error("no " + std::string(from));
    return text.replace(at, from.size(), to);
}

TEST_F(Economy_Config_File, TheShippedFileIsTheCompiledTableAndLoadsWithoutALine) {
    EXPECT_EQ("", load());
    EXPECT_EQ(compiled_rows(), economy_runtime.configs);
    EXPECT_EQ(1, economy_runtime.config_version);
}

TEST_F(Economy_Config_File, AValidFileIsUsedInItsOwnOrder) {
    EconomyFile file = make_default_economy_file();
    // After this Flour is the first row, which the loaded list must show.
    std::reverse(file.items.begin(), file.items.end());
    row_of(file, "Bread").base_price = 30;
    std::string text = json_write_document(file);
    // A key that names no member is passed over.
    text.insert(text.find("\"item\": \"Log\""), "\"comment\": [1, {\"x\": null}], ");
    write(text);
    EXPECT_EQ("", load());
    ASSERT_EQ(11u, economy_runtime.configs.size());
    EXPECT_EQ(type_of<Flour>(), economy_runtime.configs.front().item_type);
    EXPECT_EQ(30, find_economy_item_config(type_of<Bread>())->base_price);
    EXPECT_EQ(1, economy_runtime.config_version);
    // The loader leaves the file as it found it, the unknown key included.
    EXPECT_EQ(text, read());
}

TEST_F(Economy_Config_File, EveryDefectGivesTheCompiledTableWithOneErrorLineAndTheDefectNamed) {
    const std::string valid = json_write_document(make_default_economy_file());
    struct Case {
        const char* name;
        std::string text;
        std::string defect;
    };
    // A null leaves a member at its default, so a null document reads as version 0, and null items
    // are an empty list whose first missing kind is Berry. 9223372036854775808 is one above the
    // largest s64 and is out of range, whereas 1.0 and 1e30 are not written as integers and are
    // refused for that.
    const Case cases[] = {
        {"empty", "", "the file is empty"},
        {"truncated", valid.substr(0, valid.size() / 2), "the text is not one JSON value"},
        {"not JSON", "economy", "the text is not one JSON value"},
        {"trailing text", valid + " {}", "the text is not one JSON value"},
        {"a list", "[" + valid + "]", "the document is not an object"},
        {"a number", "1", "the document is not an object"},
        {"null", "null", "version is 0; only 1 is read"},
        {"an empty object", "{}", "version is 0; only 1 is read"},
        {"items not a list", R"({"version": 1, "items": {"item": "Berry"}})", "items: needs an array"},
        {"items null", R"({"version": 1, "items": null})", "Berry is missing; every one of the 11 item kinds needs a row"},
        {"a row not an object", compiled_text_with("{\n\t\t\t\"item\": \"Gold\",\n\t\t\t\"base_price\": 1,\n\t\t\t\"minimum_daily_volume\": 0,\n\t\t\t\"minimum_quote_depth\": 0\n\t\t}", "7"), "items: needs an object"},
        {"version 2", compiled_text_with("\"version\": 1", "\"version\": 2"), "version is 2; only 1 is read"},
        {"version as text", compiled_text_with("\"version\": 1", "\"version\": \"1\""), "version: needs an integer"},
        {"version fractional", compiled_text_with("\"version\": 1", "\"version\": 1.0"), "version: needs an integer"},
        {"version missing", compiled_text_with("\"version\": 1,", ""), "version is 0; only 1 is read"},
        {"price as text", compiled_text_with("\"base_price\": 12", "\"base_price\": \"12\""), "base_price: needs an integer"},
        {"price fractional", compiled_text_with("\"base_price\": 12", "\"base_price\": 12.5"), "base_price: needs an integer"},
        {"price beyond s64", compiled_text_with("\"base_price\": 12", "\"base_price\": 9223372036854775808"), "base_price: is out of range"},
        {"price far beyond s64", compiled_text_with("\"base_price\": 12", "\"base_price\": 1e30"), "base_price: needs an integer"},
        {"name as a number", compiled_text_with("\"item\": \"Bread\"", "\"item\": 10"), "item: needs a string"},
        {"lower-case name", compiled_text_with("\"item\": \"Berry\"", "\"item\": \"berry\""), "item \"berry\" names no item kind"},
        {"log without depth key", compiled_text_with(",\n\t\t\t\"minimum_quote_depth\": 20\n\t\t},\n\t\t{\n\t\t\t\"item\": \"Axe\"",
                                                     "\n\t\t},\n\t\t{\n\t\t\t\"item\": \"Axe\""), "Log is tradeable and needs minimum_daily_volume and minimum_quote_depth above 0 (it has 20 and 0)"},
        {"log with null depth", compiled_text_with("\"minimum_quote_depth\": 20\n\t\t},\n\t\t{\n\t\t\t\"item\": \"Axe\"",
                                                   "\"minimum_quote_depth\": null\n\t\t},\n\t\t{\n\t\t\t\"item\": \"Axe\""), "Log is tradeable and needs minimum_daily_volume and minimum_quote_depth above 0 (it has 20 and 0)"},
        {"gold at 2", compiled_text_with("\"base_price\": 1,\n\t\t\t\"minimum_daily_volume\": 0", "\"base_price\": 2,\n\t\t\t\"minimum_daily_volume\": 0"), "Gold has base_price 2; it must be 1"},
        // A valid document padded past the size a valid file could have.
        {"above a mebibyte", valid + std::string(ECONOMY_FILE_BYTE_LIMIT, ' '), "it cannot be read or is larger than 1048576 bytes"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        write(c.text);
        // A wrong row and version 0 are planted first, so the checks below can only pass if the
        // load itself put the compiled table in place.
        economy_runtime.configs = {{type_of<Log>(), 9, 9, 9}};
        economy_runtime.config_version = 0;
        EXPECT_EQ(refused_lines(c.defect), load());
        EXPECT_EQ(compiled_rows(), economy_runtime.configs);
        EXPECT_EQ(1, economy_runtime.config_version);
        // Never written, not even when wrong.
        EXPECT_EQ(c.text, read());
    }
}

TEST_F(Economy_Config_File, ExactlyAMebibyteIsStillRead) {
    std::string text = json_write_document(make_default_economy_file());
    // Trailing spaces are legal JSON whitespace, so only the size is at stake: the limit itself is
    // still accepted. The subtraction is unsigned and needs the compiled text to be shorter than
    // the limit.
    text.append(ECONOMY_FILE_BYTE_LIMIT - text.size(), ' ');
    write(text);
    EXPECT_EQ("", load());
    EXPECT_EQ(compiled_rows(), economy_runtime.configs);
}

TEST_F(Economy_Config_File, NoFileOrNoRegularFileGivesTheTableAndCreatesNothing) {
    fs::remove(file());
    EXPECT_EQ(refused_lines("there is no such file"), load());
    EXPECT_EQ(compiled_rows(), economy_runtime.configs);
    EXPECT_EQ(1, economy_runtime.config_version);
    EXPECT_FALSE(fs::exists(file()));

    // A directory under the file's name is a different defect from a missing file, and the load
    // must neither replace nor remove it.
    fs::create_directory(file());
    EXPECT_EQ(refused_lines("it is not a regular file"), load());
    EXPECT_EQ(compiled_rows(), economy_runtime.configs);
    EXPECT_TRUE(fs::is_directory(file()));
}

TEST_F(Economy_Config_File, AnUnreadableFileGivesTheTable) {
    if (::geteuid() == 0) GTEST_SKIP() << "the superuser reads any file";
    EconomyFile changed = make_default_economy_file();
    // The price differs from the compiled 12, so equal rows at the end prove that nothing came
    // from the file.
    row_of(changed, "Bread").base_price = 30;
    write(json_write_document(changed));
    fs::permissions(file(), fs::perms::none);
    EXPECT_EQ(refused_lines("it cannot be read or is larger than 1048576 bytes"), load());
    EXPECT_EQ(compiled_rows(), economy_runtime.configs);
}

TEST_F(Economy_Config_File, LookupsFindTheFirstRowOfAKindAndFrozenFallsBackToActive) {
    ASSERT_EQ("", load());
    const EconomyItemConfig* bread = find_economy_item_config(type_of<Bread>());
    ASSERT_NE(nullptr, bread);
    EXPECT_EQ(12, bread->base_price);
    EXPECT_EQ(nullptr, find_economy_item_config(type_of<Empty>()));
    EXPECT_EQ(nullptr, find_economy_item_config(nullptr));

    // No frozen rows: the active row stands in.
    EXPECT_EQ(bread, economy_frozen_item_config(type_of<Bread>()));
    economy_runtime.frozen_configs = {{type_of<Bread>(), 9, 4, 4}, {type_of<Bread>(), 8, 4, 4}};
    // Bread has two frozen rows, and the first, at 9, wins over the one at 8.
    EXPECT_EQ(9, economy_frozen_item_config(type_of<Bread>())->base_price);
    // The fallback works per kind: the frozen list is not empty, but it has no Flour, so the
    // active price of 5 is given.
    EXPECT_EQ(5, economy_frozen_item_config(type_of<Flour>())->base_price);
    EXPECT_EQ(nullptr, economy_frozen_item_config(type_of<Empty>()));
}

}  // namespace
