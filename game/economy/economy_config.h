#pragma once

// The economy's per-item configuration: for every item kind a base price, the smallest traded volume of a
// day that lets the day's trades set the price, and the smallest book depth that lets a book midpoint set
// it. Read once at start-up from "data/economy.json"; a file that is missing or wrong in any way is not
// used at all, and the compiled table below takes its place with one error line.
//
// The active list (`configs` of the economy runtime) is what prices use; the frozen list
// (`frozen_configs`) holds the base prices fixed when the ledger was first created, for real output.
//
// Threads: main thread, outside the simulate stage (start-up and economy loads write the lists).

#include "engine/reflect/reflect.h"
#include "game/object/type_info.h"

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

inline constexpr std::string_view ECONOMY_FILE = "data/economy.json";

// A valid file is about a kilobyte; anything larger lying there is refused unread.
inline constexpr std::size_t ECONOMY_FILE_BYTE_LIMIT = std::size_t{1} << 20;

// Every item kind has exactly one row.
inline constexpr std::size_t ECONOMY_ITEM_KIND_COUNT = 11;

// One row of the file. Members are read by name; a missing or null key keeps its default, so that a row
// without a required number fails validation rather than the read.
struct EconomyItemDefinition {
    std::string item{};  // the item kind's struct name, exact and case-sensitive
    s64 base_price = 0;
    s64 minimum_daily_volume = 0;
    s64 minimum_quote_depth = 0;
};
REFLECT(EconomyItemDefinition, MEMBER(item), MEMBER(base_price), MEMBER(minimum_daily_volume),
        MEMBER(minimum_quote_depth));

struct EconomyFile {
    s64 version = 0;  // only 1 is accepted
    std::vector<EconomyItemDefinition> items{};
};
REFLECT(EconomyFile, MEMBER(version), MEMBER(items));

// One row of a configuration list.
struct EconomyItemConfig {
    const TypeInfo* item_type = nullptr;
    s64 base_price = 0;
    s64 minimum_daily_volume = 0;
    s64 minimum_quote_depth = 0;
    bool operator==(const EconomyItemConfig&) const = default;
};

// The compiled table: version 1, the eleven item kinds in kind-code order.
EconomyFile make_default_economy_file();

// Parses a whole file's text without writing a line (the loader reports the outcome once). False for an
// empty text, text that is not one JSON object, a member of the wrong type (a number given as text, a
// fractional number, one beyond s64) or `items` that is not a list of objects.
// `defect`, when given, receives what was wrong on failure.
bool economy_read_file_text(std::string_view text, EconomyFile& file, std::string* defect = nullptr);

// Validates a parsed file into `out`: false with `out` untouched for a version other than 1 or no list;
// otherwise `out` is cleared and filled row by row in file order, and the result is false at the first bad
// row (an unknown name, a base price of 0 or less, a second row of a kind, a tradeable kind without
// positive minimums, gold at a price other than 1), leaving the rows appended so far, or when the rows do
// not cover every kind exactly once.
// `defect`, when given, receives the first defect on failure, in words.
bool economy_build_configs(const EconomyFile& file, std::vector<EconomyItemConfig>* out, std::string* defect = nullptr);

// Exactly eleven rows, each item kind in exactly one of them.
bool economy_configs_cover_all_items(const std::vector<EconomyItemConfig>& configs);

// Loads the active list from the file, or from the compiled table with the error line "Invalid or missing
// data/economy.json. Using compiled economic defaults." and a warning line naming the first defect; sets
// `config_version`. Never writes the file.
void init_economy_config();

// The first active row of the kind, or null.
const EconomyItemConfig* find_economy_item_config(const TypeInfo* kind);
// The first frozen row of the kind; the active row when the frozen list has none.
const EconomyItemConfig* economy_frozen_item_config(const TypeInfo* kind);
