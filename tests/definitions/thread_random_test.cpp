// The per-thread pseudo-random generator.

#include "definitions/context.h"

#include <gtest/gtest.h>

#include <set>
#include <thread>
#include <vector>

namespace {

std::vector<u64> draws(int n) {
    std::vector<u64> out;
    for (int i = 0; i < n; ++i) out.push_back(thread_random_u64());
    return out;
}

TEST(ThreadRandom, ASeedRepeatsItsSequenceAndAnotherSeedDoesNot) {
    seed_thread_random(5);
    const std::vector<u64> first = draws(64);
    seed_thread_random(5);
    EXPECT_EQ(draws(64), first);
    seed_thread_random(6);
    EXPECT_NE(draws(64), first);
    EXPECT_EQ(std::set<u64>(first.begin(), first.end()).size(), first.size()) << "no repeats in a short run";
}

// Threads that never seed get sequences of their own, and a thread's draws leave the other threads' alone.
TEST(ThreadRandom, UnseededThreadsDrawDifferentSequences) {
    seed_thread_random(5);
    const std::vector<u64> expected = draws(8);
    seed_thread_random(5);
    draws(4);
    std::vector<u64> a;
    std::vector<u64> b;
    std::thread first([&] { a = draws(8); });
    std::thread second([&] { b = draws(8); });
    first.join();
    second.join();
    EXPECT_NE(a, b);
    const std::vector<u64> rest = draws(4);
    EXPECT_EQ(rest, std::vector<u64>(expected.begin() + 4, expected.end()));
}

}  // namespace
