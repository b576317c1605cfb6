// A test's own cluster leaves nothing behind: its files go with it, wherever scripts/pg had to put them
// (as root, a temporary folder of their own). Hundreds of runs left 400 MB each in the temporary folder.

#include "tests/support/private_cluster.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

TEST(Private_Cluster_Files, GoWithTheClusterWhereverTheyLie) {
    std::filesystem::path place;
    {
        Private_Cluster cluster;
        if (!cluster.ok()) GTEST_SKIP() << "no private cluster: " << cluster.error();
        place = cluster.cluster_place();
        ASSERT_TRUE(std::filesystem::exists(place)) << place;
        ASSERT_FALSE(std::filesystem::is_empty(place)) << place;
    }
    EXPECT_FALSE(std::filesystem::exists(place)) << place;
}

}  // namespace
