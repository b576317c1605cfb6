#pragma once

// The given names of new fobbles: a fixed table, drawn from at random. Names need not be unique.

#include <array>
#include <string>
#include <string_view>

inline constexpr std::size_t FOBBLE_NAME_COUNT = 27;

// The table in its fixed order; every name has 4 to 9 letters.
extern const std::array<std::string_view, FOBBLE_NAME_COUNT> fobble_names;

// A new copy of one name of the table: one 64-bit draw of the calling thread's generator, its remainder
// modulo the table's size picking the entry.
std::string generate_fobble_name();
