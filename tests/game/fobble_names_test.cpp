// The given names of new fobbles.

#include "definitions/context.h"
#include "game/entity/fobble_names.h"

#include <gtest/gtest.h>

#include <cctype>
#include <set>
#include <string>
#include <vector>

namespace {

TEST(FobbleNames, TheTableHoldsTwentySevenDistinctNamesOfFourToNineLetters) {
    std::set<std::string_view> distinct(fobble_names.begin(), fobble_names.end());
    EXPECT_EQ(distinct.size(), FOBBLE_NAME_COUNT);
    for (std::string_view name : fobble_names) {
        SCOPED_TRACE(std::string(name));
        EXPECT_GE(name.size(), 4u);
        EXPECT_LE(name.size(), 9u);
        for (char c : name) EXPECT_TRUE(std::isalpha(static_cast<unsigned char>(c)));
    }
}

// Each name takes one 64-bit draw, whose unsigned remainder modulo 27 picks the entry: the same seed gives
// the same names, and enough draws reach every entry, the last one included.
TEST(FobbleNames, OneDrawModuloTheTablePicksEachName) {
    seed_thread_random(77);
    std::vector<u64> draws;
    for (int i = 0; i < 400; ++i) draws.push_back(thread_random_u64());
    seed_thread_random(77);
    std::set<std::string> seen;
    for (u64 draw : draws) {
        const std::string name = generate_fobble_name();
        ASSERT_EQ(name, fobble_names[draw % FOBBLE_NAME_COUNT]);
        seen.insert(name);
    }
    EXPECT_EQ(seen.size(), FOBBLE_NAME_COUNT);
}

}  // namespace
