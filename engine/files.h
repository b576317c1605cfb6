#pragma once

// Whole-file reads and writes. Paths use '/'.

#include <string>
#include <string_view>

bool file_exists(const std::string& path);

// Reads the whole file; false when it cannot be opened or read.
bool read_entire_file(const std::string& path, std::string& contents);

// Replaces the file with `contents`; a file that cannot be opened or written is reported with an error line.
bool write_entire_file(const std::string& path, std::string_view contents);

// Creates the last folder of the path only (its parent must exist); true when the folder exists afterwards.
bool make_directory(const std::string& path);
