#pragma once

#include <filesystem>
#include <string>

// Points the process's game root at a fresh temporary folder holding a "data/" with the data files the
// project ships ("economy.json"; the others are written when missing), as an installed game has, for
// in-process tests of code that reads or writes game files; restores the previous root and
// removes the folder when it goes.
class Scoped_Game_Root {
public:
    Scoped_Game_Root();
    ~Scoped_Game_Root();
    Scoped_Game_Root(const Scoped_Game_Root&) = delete;
    Scoped_Game_Root& operator=(const Scoped_Game_Root&) = delete;

    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
    std::string previous_root_;
    bool previous_located_;
};
