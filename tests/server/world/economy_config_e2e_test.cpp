// The real binary on one game root and one database, three runs: with the economy file the project ships
// it starts without an error line; with a malformed file, and then with none, it says so in exactly one
// error line and names the defect in one warning, uses the compiled table and runs on; the file is never
// written.

#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

const std::string INVALID_LINE = "[Error] [Content] Invalid or missing data/economy.json. Using compiled economic defaults.";

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class Economy_Config_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    // One run: started, ready, a client logged in (the frames go on), stopped; the lines of its log file.
    std::vector<std::string> one_run() {
        std::vector<std::filesystem::path> before = run.log_files();
        if (!run.process) {
            run.start();
        } else {
            run.respawn();
        }
        EXPECT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
        EXPECT_TRUE(run.wait_for_heartbeats(2)) << run.process->out();
        Server_Run_Result result = run.stop();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(0, result.exit_code) << result.err;
        for (const std::filesystem::path& file : run.log_files()) {
            if (std::find(before.begin(), before.end(), file) == before.end()) return lines_of(read_text_file(file));
        }
        ADD_FAILURE() << "the run wrote no log file";
        return {};
    }

    std::filesystem::path economy_file() const { return run.root.root() / "data" / "economy.json"; }

    Server_Run run;
};

TEST_F(Economy_Config_E2e, OnlyAMissingOrMalformedFileCostsItsOneLine) {
    const std::string shipped = read_text_file(economy_file());
    ASSERT_FALSE(shipped.empty());
    std::vector<std::string> lines = one_run();
    EXPECT_EQ(0u, lines_containing(lines, "[Error]"));
    EXPECT_EQ(shipped, read_text_file(economy_file()));

    const std::string malformed = "{\"version\": 1, \"items\": [{\"item\": \"Berry\", \"base_price\": \"2\"}]}";
    std::ofstream(economy_file(), std::ios::binary | std::ios::trunc) << malformed;
    lines = one_run();
    EXPECT_EQ(1u, lines_containing(lines, INVALID_LINE));
    EXPECT_EQ(1u, lines_containing(lines, "[Error]"));
    // The line that says what to mend.
    EXPECT_EQ(1u, lines_containing(lines, "[Warning] [Content] data/economy.json was not taken: base_price: needs an integer."));
    EXPECT_EQ(malformed, read_text_file(economy_file()));

    std::filesystem::remove(economy_file());
    lines = one_run();
    EXPECT_EQ(1u, lines_containing(lines, INVALID_LINE));
    EXPECT_EQ(1u, lines_containing(lines, "[Error]"));
    EXPECT_EQ(1u, lines_containing(lines, "[Warning] [Content] data/economy.json was not taken: there is no such file."));
    EXPECT_FALSE(std::filesystem::exists(economy_file()));
}

}  // namespace
