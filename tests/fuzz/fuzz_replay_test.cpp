// Every build runs the fuzz entries: the seed corpus of each target, then inputs from a fixed-seed random
// source, through the same entry that the fuzzer drives. A sanitized build checks them as the fuzzer does.

#include "fuzz/entries/cdo_file_entry.h"
#include "fuzz/entries/client_packet_entry.h"
#include "fuzz/entries/economy_file_entry.h"
#include "fuzz/entries/node_packet_entry.h"
#include "fuzz/entries/recipe_file_entry.h"
#include "fuzz/entries/stored_rows_entry.h"
#include "fuzz/entries/wire_records_entry.h"
#include "fuzz/entries/write_journal_entry.h"
#include "game/player_contract/player_contract_table.h"
#include "game/stockpile/stockpile_table.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace {

namespace fs = std::filesystem;
using Entry = bool (*)(const std::uint8_t*, std::size_t);

struct Target {
    const char* name;
    Entry entry;
};
const Target TARGETS[] = {{"client_packet", fuzz_client_packet}, {"client_world", fuzz_client_world},
                          {"node_packet", fuzz_node_packet},     {"wire_records", fuzz_wire_records},
                          {"economy_file", fuzz_economy_file},   {"write_journal", fuzz_write_journal},
                          {"recipe_file", fuzz_recipe_file},     {"cdo_file", fuzz_cdo_file},
                          {"stored_rows", fuzz_stored_rows}};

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

namespace {

// The seeds of the files the server trusts, cut, with bytes changed or with a stretch repeated at random:
// near-valid files reach the checks deep inside each reader. JSON files get JSON's own characters, the
// journal any byte (the entry reads it resealed too, so changed record bodies reach the decoder).
TEST(FuzzReplay, MutatedTrustedFilesFromAFixedSeedPass) {
    const struct {
        const char* name;
        Entry entry;
        std::string_view alphabet;  // empty: any byte
    } files[] = {
        {"write_journal", fuzz_write_journal, ""},
        {"recipe_file", fuzz_recipe_file, "0123456789-.e\"\\,:[]{}"},
        {"cdo_file", fuzz_cdo_file, "0123456789-.e\"\\,:[]{}"},
        {"stored_rows", fuzz_stored_rows, "0123456789-.e\"\\,:[]{}"},
    };
    std::mt19937_64 random(20261216);
    for (const auto& file : files) {
        std::vector<std::vector<std::uint8_t>> seeds;
        for (const auto& seed : fs::directory_iterator(fs::path(FOBBLES_FUZZ_CORPUS) / file.name)) {
            std::vector<std::uint8_t> bytes = read_file(seed.path());
            if (bytes.size() > 1) seeds.push_back(bytes);
        }
        ASSERT_GE(seeds.size(), 5u) << file.name;
        for (int round = 0; round < 2000; ++round) {
            std::vector<std::uint8_t> bytes = seeds[random() % seeds.size()];
            // The first byte picks the reader in two of the entries: it stays, so that each round reads what
            // its seed was made for.
            const std::size_t from = 1;
            switch (random() % 3) {
            case 0:
                bytes.resize(from + random() % (bytes.size() - from));
                break;
            case 1:
                for (int flips = 1 + static_cast<int>(random() % 4); flips > 0; --flips) {
                    const std::size_t at = from + random() % (bytes.size() - from);
                    bytes[at] = static_cast<std::uint8_t>(file.alphabet.empty() ? random() : file.alphabet[random() % file.alphabet.size()]);
                }
                break;
            default: {
                const std::size_t at = from + random() % (bytes.size() - from);
                const std::size_t length = std::min<std::size_t>(bytes.size() - at, 1 + random() % 64);
                bytes.insert(bytes.begin() + static_cast<std::ptrdiff_t>(at), bytes.begin() + static_cast<std::ptrdiff_t>(at),
                             bytes.begin() + static_cast<std::ptrdiff_t>(at + length));
                break;
            }
            }
            ASSERT_TRUE(file.entry(bytes.data(), bytes.size())) << file.name << " round " << round;
        }
    }
}

// The world mode's seeds are accepted commands: replayed into one world they leave its stockpiles and the
// players' contracts standing from input to input, and the world is put back only by its bound.
TEST(FuzzReplay, TheWorldModeKeepsWhatAcceptedCommandsMadeUntilItsBound) {
    // An input of the packet mode first: the world mode then begins a world of its own.
    ASSERT_TRUE(fuzz_client_packet(nullptr, 0));
    std::vector<fs::path> seeds;
    for (const auto& file : fs::directory_iterator(fs::path(FOBBLES_FUZZ_CORPUS) / "client_world")) seeds.push_back(file.path());
    std::sort(seeds.begin(), seeds.end());
    int inputs = 0;
    std::size_t stockpiles = 0;
    for (const fs::path& seed : seeds) {
        std::vector<std::uint8_t> bytes = read_file(seed);
        ASSERT_TRUE(fuzz_client_world(bytes.data(), bytes.size())) << seed;
        ++inputs;
        EXPECT_GE(authoritative_stockpiles.size(), stockpiles) << seed << ": a later input took stockpiles away";
        stockpiles = authoritative_stockpiles.size();
    }
    EXPECT_GE(stockpiles, 10u);
    EXPECT_FALSE(player_contracts.empty());
    for (; inputs < FUZZ_CLIENT_WORLD_INPUTS - 1; ++inputs) ASSERT_TRUE(fuzz_client_world(nullptr, 0));
    EXPECT_EQ(authoritative_stockpiles.size(), stockpiles) << "the last input before the bound keeps the world";
    ASSERT_TRUE(fuzz_client_world(nullptr, 0));
    EXPECT_TRUE(authoritative_stockpiles.empty()) << "the input at the bound puts the world back";
    EXPECT_TRUE(player_contracts.empty());
}

}  // namespace
