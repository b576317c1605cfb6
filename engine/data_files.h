#pragma once

// The data folder and its files are the operator's: the server checks the folder before it starts, and
// never overwrites a file it could not read without keeping it under another name first.

#include <string>
#include <string_view>

// Why the folder "data" under the game root cannot serve as the data folder ("it does not exist", "it is
// not a folder", or the system's reason it cannot be listed or written); empty when it can.
std::string data_folder_problem();

// Moves a file the server is about to replace out of the way, to "<path>.bad-<YYYY-MM-DD>-<n>" (the local
// date, the first number from 1 that names nothing yet). Never replaces anything at the new name.
struct File_Set_Aside {
    bool ok = false;
    std::string suffix;  // what was appended to the path: ".bad-2026-12-13-1"
    std::string error;   // the system's reason when not ok
};
File_Set_Aside set_file_aside(const std::string& path);

// For a data file (a path relative to the game root, "data/recipes.json") that could not be read or parsed
// and is about to be replaced by defaults: sets it aside and says so in one warning line naming both
// names. False, after a warning line, when it could not be moved: the caller then leaves it as it is and
// writes nothing in its place.
bool set_unreadable_data_file_aside(std::string_view relative);
