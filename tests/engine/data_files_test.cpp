// The data folder's check and the setting aside of a data file the server is about to replace, in a
// temporary game root.

#include "engine/data_files.h"

#include "engine/log_file.h"
#include "tests/support/log_capture.h"
#include "tests/support/scoped_game_root.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>

namespace {

namespace fs = std::filesystem;

// Checks how the data folder is judged and how a data file is moved out of the way under a
// numbered name. Each case or test builds its own Scoped_Game_Root and changes only the data
// folder below it, so nothing carries over. The moving tests depend on the order of their calls,
// since each move changes which names are free and whether the file is still there.
std::string file_text(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST(Data_Folder, AFolderThatIsMissingOrNoFolderIsNamedWithTheReason) {
    struct Case {
        const char* name;
        void (*prepare)(const fs::path& data);
        std::string problem;
    };
    const Case cases[] = {
        {"a folder", [](const fs::path&) {}, ""},
        {"missing", [](const fs::path& data) { fs::remove_all(data); }, "it does not exist"},
        {"a file",
         [](const fs::path& data) {
             // The root comes with a data folder, which has to go first: a file cannot be opened
             // for writing at a folder's path.
             fs::remove_all(data);
             std::ofstream(data).put('x');
         },
         "it is not a folder"},
        {"a link to a folder",
         [](const fs::path& data) {
             fs::remove_all(data);
             fs::create_directory(data.parent_path() / "elsewhere");
             fs::create_directory_symlink(data.parent_path() / "elsewhere", data);
         },
         ""},
        {"a link to nothing",
         [](const fs::path& data) {
             fs::remove_all(data);
             // The link itself exists but its target does not, so the check has to follow links to
             // call it missing.
             fs::create_directory_symlink(data.parent_path() / "gone", data);
         },
         "it does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scoped_Game_Root root;
        c.prepare(root.path() / "data");
        EXPECT_EQ(c.problem, data_folder_problem());
    }
}

TEST(Data_File_Aside, EachSettingAsideTakesTheNextFreeNumberAndKeepsTheText) {
    Scoped_Game_Root root;
    const fs::path file = root.path() / "data" / "recipes.json";
    // The part of the new name shared by all moves that day; only the number after it differs.
    const std::string stem = file.string() + ".bad-" + log_date_string() + "-";
    // A name already taken, by anything, is passed over and never replaced.
    fs::create_directory(stem + "2");

    // The temporary stream closes at the end of the statement, so the text is on file before the
    // move.
    std::ofstream(file) << "first text";
    File_Set_Aside first = set_file_aside(file.string());
    ASSERT_TRUE(first.ok) << first.error;
    EXPECT_EQ(".bad-" + log_date_string() + "-1", first.suffix);

    std::ofstream(file) << "second text";
    // Number 1 went to the first move and 2 is the folder made above, so this one gets 3.
    File_Set_Aside second = set_file_aside(file.string());
    ASSERT_TRUE(second.ok) << second.error;
    EXPECT_EQ(".bad-" + log_date_string() + "-3", second.suffix);

    EXPECT_FALSE(fs::exists(file));
    EXPECT_EQ("first text", file_text(stem + "1"));
    EXPECT_TRUE(fs::is_directory(stem + "2"));
    EXPECT_EQ("second text", file_text(stem + "3"));

    // The second move left nothing at the original path, so this fails with the system's own
    // reason.
    File_Set_Aside missing = set_file_aside(file.string());
    EXPECT_FALSE(missing.ok);
    EXPECT_EQ("No such file or directory", missing.error);
}

TEST(Data_File_Aside, TheLineNamesBothNamesOrSaysTheFileStays) {
    Scoped_Game_Root root;
    const fs::path file = root.path() / "data" / "economy.json";
    const std::string suffix = ".bad-" + log_date_string() + "-1";
    {
        Log_Capture capture;
        // The test writes no economy.json itself; it relies on the one the root comes with.
        EXPECT_TRUE(set_unreadable_data_file_aside("data/economy.json"));
        EXPECT_EQ("[Warning] [Content] Moved the unreadable data/economy.json aside to data/economy.json" + suffix +
                      "; the defaults are written in its place.\n",
                  capture.text());
    }
    EXPECT_FALSE(fs::exists(file));
    EXPECT_TRUE(fs::exists(file.string() + suffix));
    {
        Log_Capture capture;
        // The call above already moved the file, so the rename has no source. False goes with the
        // promise that nothing is written there.
        EXPECT_FALSE(set_unreadable_data_file_aside("data/economy.json"));
        EXPECT_EQ("[Warning] [Content] Could not move the unreadable data/economy.json aside (No such file or directory); it "
                  "stays as it is and nothing is written over it.\n",
                  capture.text());
    }
}

}  // namespace
