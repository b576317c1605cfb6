// Compiled into every test binary: before each test, whatever state of the game an earlier test left is put
// back as a new process has it, so that no test passes or fails by the tests that ran before it. A fixture
// cleans up after itself as well; this is what holds when one does not (a failed assertion in SetUp, a test
// of no fixture, a table a fixture does not know of).

#include "tests/support/test_world.h"

#include <gtest/gtest.h>

namespace {

struct Fresh_Game_State : testing::EmptyTestEventListener {
    void OnTestStart(const testing::TestInfo&) override { reset_game_state_of_tests(); }
};

// Appended before gtest's main runs the tests; the listener list owns it.
[[maybe_unused]] const bool installed = [] {
    testing::UnitTest::GetInstance()->listeners().Append(new Fresh_Game_State);
    return true;
}();

}  // namespace
