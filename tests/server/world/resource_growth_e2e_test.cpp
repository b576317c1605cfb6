// The real binary on one game root and one database, three runs. The first finds no recipe file and writes
// the defaults; a player's client sees a bush of its home chunk grow, update after update, to GROWN and
// then hears no more of it. The second finds a recipe file that says nothing ("{}"), keeps it, and shows
// the bush GROWN at once after the restart. The third finds text that is no JSON and rewrites the file.

#include "tests/support/server_run.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/test_client.h"

#include "game/object/json_rule.h"
#include "game/recipe/recipe_file.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
namespace wire = replication_wire;

constexpr std::uint8_t BUSH_GROWING = 2;
constexpr std::uint8_t BUSH_GROWN = 3;

Bytes chunk_key_bytes(Wire_Chunk_Key key) { return Wire_Writer().s64(key.x).s64(key.y).bytes(); }

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

// The block records of every UPDATE BLOCK message for the block, in arrival order, from packet `from` on.
std::vector<Snapshot_Block> updates_of(const Test_Client& client, std::uint64_t id, std::size_t from = 0) {
    std::vector<Snapshot_Block> seen;
    const std::vector<Received_Packet>& packets = client.packets();
    for (std::size_t i = from; i < packets.size(); ++i) {
        std::optional<Replication_Message> message = read_replication(packets[i]);
        if (!message || message->replication_type != wire::UPDATE || message->object_type != wire::BLOCK) continue;
        std::optional<std::vector<Snapshot_Block>> blocks = read_block_entries(message->body);
        EXPECT_TRUE(blocks.has_value()) << "a malformed block update";
        if (!blocks) continue;
        for (const Snapshot_Block& block : *blocks)
            if (block.id == id) seen.push_back(block);
    }
    return seen;
}

void write_file(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << text;
}

class Resource_Growth_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    // Logs in, subscribes the chunk (the camera's when none is given) and waits for its snapshot.
    static std::optional<Chunk_Snapshot> chunk_snapshot(Test_Client& client, Wire_Chunk_Key* chunk,
                                                        bool camera_chunk) {
        const Login_Reply reply = client.log_in("bea");
        EXPECT_EQ(client_wire::LOGIN_OK, reply.result);
        if (reply.result != client_wire::LOGIN_OK) return std::nullopt;
        if (camera_chunk) *chunk = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
        EXPECT_TRUE(client.send(client_packet::rpc(client_rpc::SUBSCRIBE_CHUNK, chunk_key_bytes(*chunk))));
        std::optional<Chunk_Snapshot> snapshot;
        client.wait_until([&] { return (snapshot = find_chunk_snapshot(client.packets(), *chunk)).has_value(); }, {}, 90s);
        return snapshot;
    }

    std::filesystem::path recipe_file() const { return run.root.root() / "data" / "recipes.json"; }

    Server_Run run;
};

TEST_F(Resource_Growth_E2e, BushesGrowToGrownAndStaySoAcrossARestart) {
    const std::string defaults = json_write_document(make_default_recipe_file());
    // The shipped file is the defaults as the server writes them; without it they are written again.
    EXPECT_EQ(defaults, read_text_file(recipe_file()));
    std::filesystem::remove(recipe_file());

    // Run 1: the defaults are written; a bush of the new player's home chunk grows while the client watches.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    EXPECT_EQ(defaults, read_text_file(recipe_file()));
    Test_Client first;
    ASSERT_TRUE(first.connect(run.port.port()));
    Wire_Chunk_Key home;
    std::optional<Chunk_Snapshot> generated = chunk_snapshot(first, &home, true);
    ASSERT_TRUE(generated && !generated->malformed);
    auto bush_in = [](const Chunk_Snapshot& snapshot, std::uint8_t state) -> const Snapshot_Block* {
        auto found = std::find_if(snapshot.blocks.begin(), snapshot.blocks.end(), [&](const Snapshot_Block& block) {
            return block.kind == wire::BUSH && block.growth_state == state;
        });
        return found == snapshot.blocks.end() ? nullptr : &*found;
    };
    const Snapshot_Block* growing = bush_in(*generated, BUSH_GROWING);
    ASSERT_NE(nullptr, growing) << "the seed grows no bush in the home chunk, or it ripened before the snapshot";
    const std::uint64_t bush = growing->id;
    const float first_seen = growing->growth;
    const std::size_t watched_from = generated->ready_index;

    // It ripens within about ten seconds of its generation, each update further on than the one before.
    auto grown = [&] {
        std::vector<Snapshot_Block> updates = updates_of(first, bush, watched_from);
        return !updates.empty() && updates.back().growth_state == BUSH_GROWN;
    };
    ASSERT_TRUE(first.wait_until(grown, {}, 15s));
    // Then nothing more is said of it.
    const std::size_t after_grown = updates_of(first, bush, watched_from).size();
    first.wait_until([] { return false; }, {}, 1500ms);
    const std::vector<Snapshot_Block> updates = updates_of(first, bush, watched_from);
    EXPECT_EQ(after_grown, updates.size());
    ASSERT_GE(updates.size(), 2u);
    float before = first_seen;
    for (std::size_t i = 0; i + 1 < updates.size(); ++i) {
        EXPECT_EQ(BUSH_GROWING, updates[i].growth_state) << i;
        EXPECT_GT(updates[i].growth, before) << i;
        before = updates[i].growth;
    }
    EXPECT_EQ(1.0f, updates.back().growth);
    std::vector<std::string> lines = run.stop_run();
    EXPECT_EQ(1u, lines_containing(lines, "[Warning] [Content] Missing recipe file data/recipes.json, writing defaults."));

    // Run 2: a recipe file with nothing in it falls back to the defaults and stays as it is; the bush is grown
    // as soon as the chunk is handed out again.
    write_file(recipe_file(), "{}");
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client second;
    ASSERT_TRUE(second.connect(run.port.port()));
    // The camera comes back where the first run left it, which need not be the home chunk: the bush's chunk
    // is asked for by name.
    std::optional<Chunk_Snapshot> restored = chunk_snapshot(second, &home, false);
    ASSERT_TRUE(restored && !restored->malformed);
    const Snapshot_Block* ripe = restored->find_block(bush);
    ASSERT_NE(nullptr, ripe);
    EXPECT_EQ(BUSH_GROWN, ripe->growth_state);
    EXPECT_EQ(1.0f, ripe->growth);
    lines = run.stop_run();
    EXPECT_EQ("{}", read_text_file(recipe_file()));
    EXPECT_EQ(1u, lines_containing(lines, "[Warning] [Content] No valid recipes loaded from data/recipes.json, using defaults."));
    EXPECT_EQ(0u, lines_containing(lines, "Invalid recipe file"));

    // Run 3: text that is no JSON value is replaced by the defaults.
    write_file(recipe_file(), "recipes: bread");
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    EXPECT_EQ(defaults, read_text_file(recipe_file()));
    lines = run.stop_run();
    EXPECT_EQ(1u, lines_containing(lines, "[Warning] [Content] Invalid recipe file data/recipes.json, using defaults."));
    EXPECT_EQ(0u, lines_containing(lines, "Missing recipe file"));
}

}  // namespace
