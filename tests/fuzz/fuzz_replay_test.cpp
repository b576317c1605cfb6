// Every build runs the fuzz entries: the seed corpus of each target, then inputs from a fixed-seed random
// source, through the same entry that the fuzzer drives. A sanitized build checks them as the fuzzer does.

#include "fuzz/entries/client_packet_entry.h"
#include "fuzz/entries/economy_file_entry.h"
#include "fuzz/entries/node_packet_entry.h"
#include "fuzz/entries/wire_records_entry.h"

#include <gtest/gtest.h>

#include <algorithm>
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
const Target TARGETS[] = {{"client_packet", fuzz_client_packet},
                          {"node_packet", fuzz_node_packet},
                          {"wire_records", fuzz_wire_records},
                          {"economy_file", fuzz_economy_file}};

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

// The requests by which a player builds, designates work and looks at the world, as a client knows them:
// the id and the length of a complete request.
struct Request_Length {
    std::uint16_t id;
    std::size_t length;
};
const Request_Length GAMEPLAY_REQUESTS[] = {
    {6, 33},  {12, 35}, {20, 35}, {22, 35}, {23, 11}, {24, 11}, {25, 27}, {26, 27}, {28, 19},
    {29, 19}, {30, 20}, {31, 19}, {32, 35}, {33, 19}, {34, 35}, {35, 20}, {36, 19}, {38, 19},
};

// Every gameplay request complete, one byte short, longer and cut anywhere, with values small enough to
// reach the world near the origin or anything at all; then RPC packets with random ids. Each goes through
// the entry from a peer that never logged in and from one whose player is logged in.
TEST(FuzzReplay, RandomGameplayRequestsAndIdsFromAFixedSeedPass) {
    std::mt19937_64 random(20261213);
    auto request = [&](std::uint16_t id, std::size_t length) {
        std::vector<std::uint8_t> bytes(length);
        bool small = random() % 2 == 0;
        for (std::uint8_t& byte : bytes) byte = static_cast<std::uint8_t>(small ? random() % 3 : random());
        if (length > 0) bytes[0] = 9;
        if (length > 1) bytes[1] = static_cast<std::uint8_t>(id);
        if (length > 2) bytes[2] = static_cast<std::uint8_t>(id >> 8);
        return bytes;
    };
    for (const Request_Length& row : GAMEPLAY_REQUESTS) {
        for (int round = 0; round < 60; ++round) {
            const std::size_t lengths[] = {row.length, row.length - 1, row.length + 1 + random() % 16, random() % row.length};
            for (std::size_t length : lengths) {
                std::vector<std::uint8_t> bytes = request(row.id, length);
                ASSERT_TRUE(fuzz_client_packet(bytes.data(), bytes.size())) << "request " << row.id << " of " << length << " bytes";
            }
        }
    }
    for (int round = 0; round < 500; ++round) {
        std::vector<std::uint8_t> bytes = request(static_cast<std::uint16_t>(random()), 3 + random() % 48);
        ASSERT_TRUE(fuzz_client_packet(bytes.data(), bytes.size())) << "round " << round;
    }
}

}  // namespace

namespace {

// The node seeds cut short, grown and with bytes changed at random: the counts and strings of valid
// packets are where the node readers are reached deepest.
TEST(FuzzReplay, MutatedNodePacketsFromAFixedSeedPass) {
    std::mt19937_64 random(20261214);
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& file : fs::directory_iterator(fs::path(FOBBLES_FUZZ_CORPUS) / "node_packet")) {
        std::vector<std::uint8_t> bytes = read_file(file.path());
        if (bytes.size() <= 4096) seeds.push_back(bytes);
    }
    ASSERT_GE(seeds.size(), 10u);
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes = seeds[random() % seeds.size()];
        switch (random() % 3) {
        case 0:
            if (!bytes.empty()) bytes.resize(random() % bytes.size());
            break;
        case 1:
            for (int flips = 1 + static_cast<int>(random() % 3); flips > 0 && !bytes.empty(); --flips)
                bytes[random() % bytes.size()] = static_cast<std::uint8_t>(random());
            break;
        default:
            for (int extra = static_cast<int>(random() % 24); extra > 0; --extra) bytes.push_back(static_cast<std::uint8_t>(random()));
            break;
        }
        ASSERT_TRUE(fuzz_node_packet(bytes.data(), bytes.size())) << "round " << round;
    }
}

}  // namespace

namespace {

// The economy file's seeds with bytes changed, cut or repeated at random: near-valid documents reach the
// validation of every row.
TEST(FuzzReplay, MutatedEconomyFilesFromAFixedSeedPass) {
    std::mt19937_64 random(20261215);
    std::vector<std::vector<std::uint8_t>> seeds;
    for (const auto& file : fs::directory_iterator(fs::path(FOBBLES_FUZZ_CORPUS) / "economy_file")) seeds.push_back(read_file(file.path()));
    ASSERT_GE(seeds.size(), 10u);
    const char digits[] = "0123456789-.e\"\\,[]{}";
    for (int round = 0; round < 3000; ++round) {
        std::vector<std::uint8_t> bytes = seeds[random() % seeds.size()];
        if (bytes.empty()) continue;
        switch (random() % 3) {
        case 0:
            bytes.resize(random() % bytes.size());
            break;
        case 1:
            for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips)
                bytes[random() % bytes.size()] = static_cast<std::uint8_t>(digits[random() % (sizeof digits - 1)]);
            break;
        default: {
            const std::size_t at = random() % bytes.size();
            const std::size_t length = std::min<std::size_t>(bytes.size() - at, 1 + random() % 64);
            bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                         bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
            break;
        }
        }
        ASSERT_TRUE(fuzz_economy_file(bytes.data(), bytes.size())) << "round " << round;
    }
}

}  // namespace
