// The flat chunk table: keys of two signed coordinates found, replaced and removed in place, checked against
// a standard map, through growth and shrinking, at the far ends of the coordinate range and with keys that
// share their cell.

#include "engine/containers/flat_id_map.h"
#include "game/chunk/chunk_geometry.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <limits>
#include <map>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace {

// Every key lands in the same cell, so every lookup must tell keys apart by both coordinates and every
// removal moves a long run back into its gap.
struct One_Cell_Rule {
    static u64 mix(chunk_key) { return 0; }
    static bool same(chunk_key a, chunk_key b) { return Chunk_Key_Rule::same(a, b); }
};

using Key_Pair = std::pair<s64, s64>;

template <class Table>
void expect_same(const Table& table, const std::map<Key_Pair, s32>& model, const std::vector<chunk_key>& asked) {
    ASSERT_EQ(table.size(), model.size());
    EXPECT_EQ(table.empty(), model.empty());
    for (chunk_key key : asked) {
        const auto expected = model.find({key.x, key.y});
        const auto found = table.find(key);
        if (expected == model.end()) {
            EXPECT_EQ(found, table.end()) << key.x << "," << key.y;
        } else {
            ASSERT_NE(found, table.end()) << key.x << "," << key.y;
            EXPECT_EQ(found->first, key);
            EXPECT_EQ(found->second, expected->second) << key.x << "," << key.y;
        }
    }
}

constexpr s64 LOWEST = std::numeric_limits<s64>::min();
constexpr s64 HIGHEST = std::numeric_limits<s64>::max();

struct Key_Case {
    const char* name;
    std::vector<chunk_key> keys;
};

std::vector<Key_Case> key_cases() {
    std::vector<Key_Case> cases;
    Key_Case around_origin{"a square of loaded chunks around the origin", {}};
    for (s64 y = -12; y < 12; ++y)
        for (s64 x = -12; x < 12; ++x) around_origin.keys.push_back({x, y});
    cases.push_back(around_origin);

    // The range's ends, where a coordinate's sign bit or its negation wraps, and keys that differ only in
    // the order of their coordinates.
    Key_Case far_ends{"the ends of the coordinate range", {}};
    for (s64 a : {LOWEST, LOWEST + 1, s64{-1}, s64{0}, s64{1}, HIGHEST - 1, HIGHEST})
        for (s64 b : {LOWEST, s64{-1}, s64{0}, HIGHEST}) far_ends.keys.push_back({a, b});
    cases.push_back(far_ends);

    // The rule folds both coordinates into one word before it mixes: (x, y) and (x + 1, y - multiplier) fold
    // to the same word and so always share their cell; only the comparison of both coordinates tells them
    // apart.
    Key_Case same_fold{"keys whose coordinates fold to one word", {}};
    const s64 step = static_cast<s64>(0x9E3779B97F4A7C15ull);
    for (s64 n = -40; n < 40; ++n) same_fold.keys.push_back({n, wrapping_multiply(-n, step)});
    cases.push_back(same_fold);

    Key_Case far_apart{"keys drawn over the whole range", {}};
    std::mt19937_64 draw(5);
    for (int n = 0; n < 300; ++n) far_apart.keys.push_back({static_cast<s64>(draw()), static_cast<s64>(draw())});
    cases.push_back(far_apart);
    return cases;
}

// Inserts more than removes for a while, then removes more, so the table grows through several sizes and
// empties; after each stretch it must agree with a standard map on every key, present or not.
template <class Table>
void run_against_model(const Key_Case& c) {
    SCOPED_TRACE(c.name);
    Table table;
    std::map<Key_Pair, s32> model;
    std::mt19937 draw(17);
    for (int step = 0; step < 4000; ++step) {
        const chunk_key key = c.keys[draw() % c.keys.size()];
        const bool insert = (draw() % 100) < (step < 2000 ? 70u : 30u);
        if (insert) {
            table[key] = step;
            model[{key.x, key.y}] = step;
        } else if (draw() % 2 == 0) {
            EXPECT_EQ(table.erase(key), model.erase({key.x, key.y}));
        } else {
            auto found = table.find(key);
            EXPECT_EQ(found != table.end(), model.count({key.x, key.y}) == 1);
            table.erase(found);
            model.erase({key.x, key.y});
        }
        if (step % 101 == 0) expect_same(table, model, c.keys);
    }
    expect_same(table, model, c.keys);
    for (chunk_key key : c.keys) {
        table.erase(key);
        model.erase({key.x, key.y});
    }
    expect_same(table, model, c.keys);
}

TEST(ChunkTable, AgreesWithAStandardMapThroughGrowthAndRemovals) {
    for (const Key_Case& c : key_cases()) run_against_model<Flat_Key_Map<chunk_key, s32, Chunk_Key_Rule>>(c);
}

TEST(ChunkTable, KeysThatAllShareOneCellStayApart) {
    for (const Key_Case& c : key_cases()) {
        Key_Case few = c;
        if (few.keys.size() > 120) few.keys.resize(120);  // every probe walks the whole run
        run_against_model<Flat_Key_Map<chunk_key, s32, One_Cell_Rule>>(few);
    }
}

TEST(ChunkTable, AKeyIsMadeOnceAndItsValueReplacedInPlace) {
    Flat_Key_Map<chunk_key, s32, Chunk_Key_Rule> table;
    auto [made, fresh] = table.try_emplace({-1, HIGHEST});
    EXPECT_TRUE(fresh);
    EXPECT_EQ(made->second, 0);
    made->second = 7;
    auto [again, fresh_again] = table.try_emplace({-1, HIGHEST});
    EXPECT_FALSE(fresh_again);
    EXPECT_EQ(again->second, 7);
    EXPECT_FALSE(table.contains({HIGHEST, -1})) << "the coordinates' order is part of the key";
    table[{HIGHEST, -1}] = 9;
    EXPECT_EQ(table.size(), 2u);
    EXPECT_EQ(table.at({-1, HIGHEST}), 7);
    EXPECT_EQ(table.at({HIGHEST, -1}), 9);
    EXPECT_THROW(table.at({0, 0}), std::out_of_range);
    table.clear();
    EXPECT_TRUE(table.empty());
    EXPECT_EQ(table.find({-1, HIGHEST}), table.end());
}

// Neighbouring chunks, the table's everyday keys, must spread over its cells rather than pile into runs:
// a 64 by 64 square in a table of 8192 cells has no cell that more than a handful of them call home.
TEST(ChunkTable, NeighbouringKeysSpreadOverTheCells) {
    constexpr u64 CELLS = 8192;
    std::vector<int> homes(CELLS, 0);
    for (s64 y = -32; y < 32; ++y)
        for (s64 x = -32; x < 32; ++x) homes[Chunk_Key_Rule::mix({x, y}) & (CELLS - 1)] += 1;
    int fullest = 0;
    for (int count : homes) fullest = std::max(fullest, count);
    EXPECT_LE(fullest, 8);
}

}  // namespace
