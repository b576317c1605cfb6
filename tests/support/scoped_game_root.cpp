#include "tests/support/scoped_game_root.h"

#include "engine/paths.h"

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

namespace fs = std::filesystem;

Scoped_Game_Root::Scoped_Game_Root() : previous_root_(game_root), previous_located_(game_root_located) {
    std::string pattern = (fs::temp_directory_path() / "fobbles-root-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed: " + std::string(std::strerror(errno)));
    path_ = pattern;
    fs::create_directory(path_ / "data");
    // The data file the project ships, as an installed game has it; a test of a missing file removes it.
    fs::copy_file(fs::path(FOBBLES_SOURCE_DIR) / "data" / "economy.json", path_ / "data" / "economy.json");
    game_root = path_.string();
    game_root_located = true;
}

Scoped_Game_Root::~Scoped_Game_Root() {
    game_root = previous_root_;
    game_root_located = previous_located_;
    std::error_code ignored;
    fs::remove_all(path_, ignored);
}
