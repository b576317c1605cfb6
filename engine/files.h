#pragma once

// Whole-file reads and writes. Paths use '/'.

#include <cstddef>
#include <string>
#include <string_view>

bool file_exists(const std::string& path);

// Reads the whole file; false when it cannot be opened or read.
bool read_entire_file(const std::string& path, std::string& contents);

// The same for a file that may hold at most `limit` bytes: a longer one is refused (false) after reading
// no more than `limit` + 1 of its bytes, so that whatever lies there costs no more than a valid file.
bool read_entire_file_at_most(const std::string& path, std::size_t limit, std::string& contents);

// Replaces the file with `contents`; a file that cannot be opened or written is reported with an error line.
bool write_entire_file(const std::string& path, std::string_view contents);

// Creates the last folder of the path only (its parent must exist); true when the folder exists afterwards.
bool make_directory(const std::string& path);
