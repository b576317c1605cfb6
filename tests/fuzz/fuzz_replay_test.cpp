// Every build runs the fuzz entries: the seed corpus of each target, then inputs from a fixed-seed random
// source, through the same entry that the fuzzer drives. A sanitized build checks them as the fuzzer does.

#include "fuzz/entries/client_packet_entry.h"
#include "fuzz/entries/wire_records_entry.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Entry = bool (*)(const std::uint8_t*, std::size_t);

struct Target {
    const char* name;
    Entry entry;
};
const Target TARGETS[] = {{"client_packet", fuzz_client_packet}, {"wire_records", fuzz_wire_records}};

std::vector<std::uint8_t> read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(FuzzReplay, EverySeedOfEveryTargetPasses) {
    for (const Target& target : TARGETS) {
        fs::path folder = fs::path(FOBBLES_FUZZ_CORPUS) / target.name;
        std::size_t seeds = 0;
        for (const auto& file : fs::directory_iterator(folder)) {
            std::vector<std::uint8_t> bytes = read_file(file.path());
            EXPECT_TRUE(target.entry(bytes.data(), bytes.size())) << file.path();
            ++seeds;
        }
        EXPECT_GE(seeds, 5u) << target.name;
    }
}

TEST(FuzzReplay, RandomInputsFromAFixedSeedPass) {
    std::mt19937_64 random(20261212);
    for (const Target& target : TARGETS) {
        for (int round = 0; round < 3000; ++round) {
            std::vector<std::uint8_t> bytes(random() % 64);
            for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(random());
            // Most inputs start with a type the server knows, so that the readers behind it are reached.
            if (!bytes.empty() && random() % 4 != 0) bytes[0] = static_cast<std::uint8_t>(random() % 11);
            // Small counts make the string and array readers go on past their count.
            if (bytes.size() >= 9 && random() % 2 == 0) {
                for (std::size_t i = 2; i < 9; ++i) bytes[i] = 0;
                bytes[1] = static_cast<std::uint8_t>(random() % 8);
            }
            ASSERT_TRUE(target.entry(bytes.data(), bytes.size())) << target.name << " round " << round;
        }
    }
}

}  // namespace
