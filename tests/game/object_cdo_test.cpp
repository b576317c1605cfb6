// Default objects and their files, run against a temporary game root.

#include "game/object/default_objects.h"
#include "game/object/records.h"

#include "definitions/context.h"
#include "engine/log_file.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The kinds' files in start-up order: blocks, items, entities, orders, tasks, each in kind-code order.
const std::vector<std::string> KIND_FILES = {
    "Bed", "Bush", "Door", "Exchange", "Tree", "Wall", "Wheat", "Workshop", "IronOre",
    "Berry", "Gold", "ItemBed", "ItemWheat", "Log", "Axe", "IronOreItem", "Pickaxe", "RawMeat", "Bread", "Flour",
    "Cow", "Fobble", "Pig",
    "AskOrder", "BidOrder",
    "BuildTask", "BuildsiteHaulTask", "CraftHaulTask", "CraftTask", "ExchangeDepositTask", "ExchangeWithdrawTask",
    "GatherTask", "HuntTask", "ReapTask", "SowTask", "StockpileHaulTask", "WalkTask", "WoodCutTask", "MineOreTask",
    "EatTask", "SleepTask",
};

// Points the global game root at a fresh temporary directory for the length of one test, so a load
// or registration finds only the files that test wrote. The previous root is put back afterwards,
// because both globals outlive the fixture.
class Object_Cdo : public ::testing::Test {
protected:
    void SetUp() override {
        char pattern[] = "/tmp/fobbles-cdo-XXXXXX";
        root = mkdtemp(pattern);
        saved_root = game_root;
        saved_located = game_root_located;
        game_root = root.string();
        game_root_located = true;
    }
    void TearDown() override {
        game_root = saved_root;
        game_root_located = saved_located;
        fs::remove_all(root);
        context().temporary_storage.reset();
    }

    fs::path file(const std::string& kind) const { return root / "data" / "CDO" / (kind + ".cdo"); }
    // Binary mode keeps line ends untouched, since the tests compare these bytes with the writer's
    // output. A file that cannot be opened reads as an empty string.
    std::string read(const std::string& kind) const {
        std::ifstream in(file(kind), std::ios::binary);
        std::ostringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Creates data/CDO on the way, so a test that calls this needs no directory of its own. The
    // stream is a temporary and closes at the end of its statement, which puts the text on disk
    // before a following load.
    void write(const std::string& kind, const std::string& text) const {
        fs::create_directories(file(kind).parent_path());
        std::ofstream(file(kind), std::ios::binary) << text;
    }

    // Registers all five families into tables of the test's own, as start-up does.
    struct Families {
        Block_Cdos blocks;
        Item_Cdos items;
        Entity_Cdos entities;
        Order_Cdos orders;
        Task_Cdos tasks;
        // The call order fixes the order of the log lines, and KIND_FILES has to list the names in
        // the same order.
        void register_all() {
            register_cdo_family(blocks);
            register_cdo_family(items);
            register_cdo_family(entities);
            register_cdo_family(orders);
            register_cdo_family(tasks);
        }
    };

    fs::path root;
    std::string saved_root;
    bool saved_located = false;
};

TEST_F(Object_Cdo, FirstStartWritesEveryFileInKindOrderAndTheSecondWritesNothing) {
    // The data folder must exist for files to be written, but data/CDO need not: registration
    // creates it.
    fs::create_directory(root / "data");
    {
        Log_Capture capture;
        Families families;
        families.register_all();
        std::vector<std::string> expected;
        for (const std::string& kind : KIND_FILES)
            expected.push_back("[Warning] [Content] Missing CDO data/CDO/" + kind + ".cdo, writing initializer defaults.\n");
        EXPECT_EQ(capture.matching("CDO"), expected);
    }
    for (const std::string& kind : KIND_FILES) EXPECT_TRUE(fs::exists(file(kind))) << kind;
    // 41 is 9 blocks, 11 items, 3 entities, 2 orders and 16 tasks. Counting the directory catches
    // a stray file, which the loop over the expected names would pass over.
    EXPECT_EQ(std::distance(fs::directory_iterator(root / "data" / "CDO"), fs::directory_iterator()), 41);
    EXPECT_EQ(read("Wall"), json_write_document(Wall{}));

    auto written_at = fs::last_write_time(file("Tree"));
    Log_Capture capture;
    // A second start needs new tables, because a table that is already registered ignores further
    // registration. The files are what is carried over from the first pass.
    Families again;
    again.register_all();
    // A missing or invalid file logs a warning, so silence shows that the reader accepts what the
    // writer produced, including the null materials in the construction rows.
    EXPECT_TRUE(capture.lines().empty()) << capture.text();
    EXPECT_EQ(fs::last_write_time(file("Tree")), written_at);
}

TEST_F(Object_Cdo, WithoutADataFolderNothingIsWrittenAndDefaultsHold) {
    Log_Capture capture;
    Families families;
    families.register_all();
    EXPECT_EQ(capture.matching("Missing CDO").size(), 41u);
    EXPECT_FALSE(fs::exists(root / "data"));
    // A table slot is the kind code minus one: Tree has block code 5 and sits at 4, Axe has item
    // code 6 and sits at 5. The cast from the common record to the kind works because the common
    // record lies at the start of the kind's own record.
    const Tree* tree = reinterpret_cast<const Tree*>(families.blocks.objects[4]);
    EXPECT_EQ(tree->block.block_type, type_of<Tree>());
    EXPECT_EQ(tree->block.health, 100);
    EXPECT_EQ(tree->material, 64);
    const Axe* axe = reinterpret_cast<const Axe*>(families.items.objects[5]);
    EXPECT_EQ(axe->item.tool.capabilities[0].action, TOOL_ACTION::WOODCUTTING);
}

TEST_F(Object_Cdo, FilesOverrideKeptMembersOnly) {
    write("Tree", "{\"material\": 7, \"health\": null, \"revision\": 55, \"economic_producer_id\": 3, \"unknown\": 1}");
    write("Gold", "{\"item_type\": \"Axe\", \"tool\": {\"capability_count\": 2}}");
    write("Bed", "{\"sleeping_fobble_id\": 9}");
    write("Bush", "{\"growthprogress\": null}");
    Log_Capture capture;
    Tree tree = load_cdo<Tree>();
    EXPECT_EQ(tree.material, 7);
    EXPECT_EQ(tree.block.health, 100) << "null keeps the compiled default";
    EXPECT_EQ(tree.block.revision, 1u) << "a member the rule leaves out is read but not taken";
    EXPECT_EQ(tree.economic_producer_id, 3u);
    EXPECT_TRUE(capture.contains("[Error] [Content] json.read null"));
    // Both the missing and the invalid warning contain this path, so its absence shows that the
    // null was reported without rejecting the file.
    EXPECT_FALSE(capture.contains("CDO data/CDO/Tree.cdo"));

    Gold gold = load_cdo<Gold>();
    EXPECT_EQ(gold.item.item_type, type_of<Gold>()) << "the kind member stays";
    EXPECT_EQ(gold.item.tool.capability_count, 2);
    EXPECT_EQ(load_cdo<Bed>().sleeping_fobble_id, 0u);
    EXPECT_TRUE(std::isnan(load_cdo<Bush>().growthprogress));
    EXPECT_EQ(read("Bush"), "{\"growthprogress\": null}") << "a valid file is never rewritten";
}

// The operator's text of each is kept beside it, under a name that says when it was set aside.
TEST_F(Object_Cdo, InvalidFilesAreSetAsideAndRewrittenFromTheCompiledDefaults) {
    // Each entry fails for its own reason: a string for an integer, seven construction rows where
    // eight are required, an unknown kind name, three tool capabilities where four are required, a
    // second value after the document, and no text at all.
    const std::pair<std::string, std::string> invalid[] = {
        {"Tree", "{\"material\": \"many\", \"health\": 5}"},
        {"Wall", "{\"needed_materials\": [{}, {}, {}, {}, {}, {}, {}]}"},
        {"Door", "{\"needed_materials\": [{\"material\": \"Plank\"}, {}, {}, {}, {}, {}, {}, {}]}"},
        {"Log", "{\"tool\": {\"capabilities\": [{}, {}, {}]}}"},
        {"Cow", "{} {}"},
        {"Pig", ""},
    };
    for (const auto& [kind, text] : invalid) write(kind, text);
    Log_Capture capture;
    // The health of 5 is well formed by itself, but the bad material in the same file rejects the
    // whole document, so the compiled 100 comes back.
    EXPECT_EQ(load_cdo<Tree>().block.health, 100) << "nothing of the invalid file survives";
    load_cdo<Wall>();
    load_cdo<Door>();
    load_cdo<Log>();
    load_cdo<Cow>();
    load_cdo<Pig>();
    // Tree.cdo is moved to Tree.cdo.bad- followed by the log date and -1. The number is 1 for each
    // kind because the root is new and holds no earlier copy.
    const std::string suffix = ".cdo.bad-" + log_date_string() + "-1";
    for (const auto& [kind, text] : invalid) {
        EXPECT_TRUE(capture.contains("[Warning] [Content] Invalid CDO data/CDO/" + kind +
                                     ".cdo, regenerating from initializer defaults."))
            << kind;
        EXPECT_TRUE(capture.contains("[Warning] [Content] Moved the unreadable data/CDO/" + kind + ".cdo aside to data/CDO/" +
                                     kind + suffix + "; the defaults are written in its place."))
            << kind;
        std::ifstream kept(root / "data" / "CDO" / (kind + suffix), std::ios::binary);
        std::ostringstream kept_text;
        kept_text << kept.rdbuf();
        EXPECT_EQ(text, kept_text.str()) << kind;
    }
    EXPECT_EQ(read("Tree"), json_write_document(Tree{}));
    EXPECT_EQ(read("Pig"), json_write_document(Pig{}));
    EXPECT_EQ(capture.matching("json.read failed").size(), 5u) << "an empty file fails without a reader line";
}

TEST_F(Object_Cdo, LookupsRegisterOnceAndAnswerOnlyTheirFamily) {
    fs::create_directory(root / "data");
    write("Tree", "{\"material\": 12}");
    Log_Capture capture;
    // A family of its own: the process-wide tables may have been registered by an earlier test against
    // another root, and registration happens once.
    Block_Cdos blocks;
    // No registration has run on this table yet; the first lookup does it, and the 12 from the
    // file shows that the files were read at that point.
    const Block* tree = cdo_family_lookup(blocks, type_of<Tree>());
    ASSERT_NE(tree, nullptr);
    EXPECT_EQ(reinterpret_cast<const Tree*>(tree)->material, 12);
    EXPECT_EQ(tree->block_type, type_of<Tree>());
    EXPECT_EQ(cdo_family_lookup(blocks, type_of<Cow>()), nullptr);
    EXPECT_EQ(cdo_family_lookup(blocks, type_of<Block>()), nullptr);
    EXPECT_EQ(cdo_family_lookup(blocks, type_of<Empty>()), nullptr);
    EXPECT_EQ(cdo_family_lookup(blocks, nullptr), nullptr);

    std::size_t lines = capture.lines().size();
    // The file now says 13, but registering again must leave the stored record, its address and
    // the log as they are, so the pointer taken above stays good.
    write("Tree", "{\"material\": 13}");
    register_cdo_family(blocks);
    EXPECT_EQ(cdo_family_lookup(blocks, type_of<Tree>()), tree) << "a second registration changes nothing";
    EXPECT_EQ(reinterpret_cast<const Tree*>(tree)->material, 12);
    EXPECT_EQ(capture.lines().size(), lines);

    // The process-wide lookups answer only the kinds of their own family.
    EXPECT_EQ(block_cdo(type_of<Tree>())->block_type, type_of<Tree>());
    EXPECT_EQ(block_cdo(type_of<Cow>()), nullptr);
    // Gold has item code 2, so its record is slot 1 of the shared table, and the lookup returns
    // that stored object itself and not a copy.
    EXPECT_EQ(item_cdo(type_of<Gold>()), item_cdos.objects[1]);
    EXPECT_EQ(item_cdo(type_of<Axe>())->tool.capabilities[0].work_rate_multiplier, 2.0f);
    EXPECT_EQ(entity_cdo(type_of<Fobble>())->entity_type, type_of<Fobble>());
    EXPECT_EQ(order_cdo(type_of<BidOrder>())->order_type, type_of<BidOrder>());
    EXPECT_EQ(task_cdo(type_of<MineOreTask>())->tool.action, TOOL_ACTION::MINING);
    EXPECT_FALSE(fs::exists(file("Block"))) << "the object family is not registered by the lookups above";
}

TEST_F(Object_Cdo, TheObjectFamilyRegistersOnlyWhenLookedUp) {
    fs::create_directory(root / "data");
    Object_Cdos objects;
    Log_Capture capture;
    // Even a lookup that answers null registers the family first, so this one call writes the ten
    // files checked below.
    EXPECT_EQ(cdo_family_lookup(objects, type_of<Tree>()), nullptr) << "a kind is not an object record type";
    const std::vector<std::string> records = {"Block", "CraftOrder", "Entity", "Item", "ItemStack",
                                              "Order", "Player", "Stockpile", "Task", "Transaction"};
    std::vector<std::string> expected;
    for (const std::string& record : records) {
        expected.push_back("[Warning] [Content] Missing CDO data/CDO/" + record + ".cdo, writing initializer defaults.\n");
        EXPECT_TRUE(fs::exists(file(record))) << record;
    }
    EXPECT_EQ(capture.matching("CDO"), expected);
    EXPECT_EQ(read("Transaction"), json_write_document(Transaction{}));

    const Object* stockpile = cdo_family_lookup(objects, type_of<Stockpile>());
    ASSERT_NE(stockpile, nullptr);
    // Stockpile has object code 8 and so slot 7; Transaction has code 10 and slot 9.
    EXPECT_EQ(stockpile, objects.objects[7]);
    EXPECT_EQ(stockpile->object_type, type_of<Stockpile>());
    EXPECT_EQ(reinterpret_cast<const Transaction*>(objects.objects[9])->game_created, -1.0);
    EXPECT_EQ(cdo_family_lookup(objects, type_of<Empty>()), nullptr);
    EXPECT_EQ(cdo_family_lookup(objects, nullptr), nullptr);
}

}  // namespace
