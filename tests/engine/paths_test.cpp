#include "engine/paths.h"

#include "definitions/logger.h"
#include "engine/platform/process_paths.h"

#include <gtest/gtest.h>

#include <string>

namespace {

TEST(GamePaths, RootIsTheParentOfTheExecutablesFolder) {
    struct Case {
        const char* executable;
        std::optional<std::string> working_directory;
        const char* root;
    };
    const Case cases[] = {
        {"/opt/game/bin/server", "/elsewhere", "/opt/game"},
        {"/opt/game/bin//server", "/elsewhere", "/opt/game"},
        {"/opt/game//bin///server", std::nullopt, "/opt/game"},
        {"/bin/server", "/elsewhere", "/"},
        {"/server", "/elsewhere", "/.."},
        {"//server", "/elsewhere", "//.."},
        // A backslash is an ordinary file name character here, not a separator.
        {"/opt/game\\bin/server", "/elsewhere", "/opt"},
        // Without a folder in the executable's path the working directory takes the folder's place.
        {"server", "/home/player/game", "/home/player"},
        {"server", "/home/player/game/", "/home/player"},
        {"server", "/home/player/game//", "/home/player"},
        {"server", "/home", "/"},
        {"server", "/", "/.."},
        {"", "/home/player/game", "/home/player"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.root, locate_game_root(c.executable, c.working_directory)) << c.executable;
    }
}

// Where the system cannot give the running executable's path (no /proc), the path the server was
// started by stands in: made absolute against the working directory, its "." and ".." steps taken out
// before the parent is taken. A bare name keeps the working-directory rule.
TEST(GamePaths, WithoutTheRunningExecutableTheRootComesFromThePathStartedBy) {
    struct Case {
        const char* running;
        const char* started_as;
        std::optional<std::string> working_directory;
        const char* executable;
        const char* root;
    };
    const Case cases[] = {
        // The system's answer wins whatever the process was started by.
        {"/opt/game/bin/server", "./server", "/elsewhere", "/opt/game/bin/server", "/opt/game"},
        {"", "/opt/game/bin/server", "/elsewhere", "/opt/game/bin/server", "/opt/game"},
        {"", "/opt/game/bin/./server", std::nullopt, "/opt/game/bin/server", "/opt/game"},
        {"", "bin/server", "/opt/game", "/opt/game/bin/server", "/opt/game"},
        {"", "./server", "/opt/game/bin", "/opt/game/bin/server", "/opt/game"},
        {"", "../bin/server", "/opt/game/data", "/opt/game/bin/server", "/opt/game"},
        {"", "./bin//server", "/opt/game/", "/opt/game/bin/server", "/opt/game"},
        // A bare name says nothing of its folder: the working directory stands in for it.
        {"", "server", "/opt/game/bin", "server", "/opt/game"},
        {"", "", "/opt/game/bin", "", "/opt/game"},
        // Without a working directory a relative path is kept relative: it still leads to the folder.
        {"", "bin/server", std::nullopt, "bin/server", "bin/.."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.running) + " | " + c.started_as);
        const std::string executable = executable_path_as_started(c.running, c.started_as, c.working_directory);
        EXPECT_EQ(c.executable, executable);
        EXPECT_EQ(c.root, locate_game_root(executable, c.working_directory));
    }
}

TEST(GamePaths, MissingWorkingDirectoryIsLoggedAndRootStillResults) {
    install_project_logger();
    testing::internal::CaptureStderr();
    std::string root = locate_game_root("server", std::nullopt);
    std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ("/..", root);
    EXPECT_EQ("[Error] Unable to get the current directory.\n", err);

    // The working directory is not needed when the executable's path has a folder: nothing is logged.
    testing::internal::CaptureStderr();
    EXPECT_EQ("/opt", locate_game_root("/opt/bin/server", std::nullopt));
    EXPECT_EQ("", testing::internal::GetCapturedStderr());
}

class GamePathsWithRoot : public testing::Test {
protected:
    void SetUp() override {
        saved_root_ = game_root;
        saved_located_ = game_root_located;
    }
    void TearDown() override {
        game_root = saved_root_;
        game_root_located = saved_located_;
    }
    void use_root(std::string root) {
        game_root = std::move(root);
        game_root_located = true;
    }

private:
    std::string saved_root_;
    bool saved_located_ = false;
};

TEST_F(GamePathsWithRoot, RelativePathsResolveUnderTheRoot) {
    struct Case {
        const char* root;
        const char* path;
        const char* full;
    };
    const Case cases[] = {
        {"/opt/game", "logs", "/opt/game/logs"},
        {"/opt/game", "data/recipes.json", "/opt/game/data/recipes.json"},
        {"/opt/game", "data/CDO/Tree.cdo", "/opt/game/data/CDO/Tree.cdo"},
        {"/", "logs", "/logs"},
        {"/..", "logs", "/../logs"},
        // Absolute paths are not joined to the root.
        {"/opt/game", "/var/log/x", "/var/log/x"},
        {"/opt/game", "", "/opt/game/"},
    };
    for (const Case& c : cases) {
        use_root(c.root);
        EXPECT_EQ(c.full, game_path(c.path)) << c.root << " + " << c.path;
        EXPECT_EQ(game_path(c.path), data_path(c.path));
    }
}

TEST_F(GamePathsWithRoot, ALocatedRootIsNeverLocatedAgain) {
    use_root("/set/by/test");
    init_game_filesystem();
    EXPECT_EQ("/set/by/test", game_root);
    EXPECT_EQ("/set/by/test/logs", game_path("logs"));
}

TEST_F(GamePathsWithRoot, LocatesFromTheRunningExecutable) {
    game_root_located = false;
    std::string executable = platform_executable_path();
    ASSERT_FALSE(executable.empty());
    ASSERT_EQ('/', executable.front());
    // The test binary sits in <build>/tests/, so its game root is the build folder.
    std::string folder(path_folder(executable));
    folder.pop_back();
    std::string expected(path_folder(folder));
    expected.pop_back();

    // The first call locates the root even when its own path is absolute and needs no root.
    EXPECT_EQ("/var/log/x", game_path("/var/log/x"));
    EXPECT_TRUE(game_root_located);
    EXPECT_EQ(expected, game_root);
    EXPECT_EQ(expected + "/logs", game_path("logs"));
    init_game_filesystem();
    EXPECT_EQ(expected, game_root);
}

}  // namespace
