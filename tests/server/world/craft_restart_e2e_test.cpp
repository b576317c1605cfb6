// A craft cycle that a stop cuts in two, in the real server. A first run makes a player, its home chunk
// and its first Fobble; in between, the server's own row writer stores a built, idle mill of the player
// where a generated tree stood (felled), with the ItemWheat of two Flour cycles in its store, and the
// Fobble is moved onto free land beside it (the first Fobble lands in a neighbouring chunk when that one is
// generated before the home chunk, and a Fobble in a chunk nobody loads never works). The second
// run orders Flour (MANY 2) and is stopped, cleanly or by kill -9, as soon as the stored mill shows its
// first cycle under way. The third run must finish the order from there: the cycle under way goes on with
// the inputs it already took, the second takes the rest, and the rows end with two Flour, no ItemWheat, no
// order and an idle mill.

#include "game/object/records/block_kinds.h"
#include "game/object/records/workshop.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/row_writers.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <optional>
#include <ostream>
#include <string>
#include <thread>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t CRAFT_ORDER = 6;
constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;
constexpr std::uint8_t MANY = 1;
constexpr std::uint8_t FLOUR = 11;

Bytes craft_order(std::uint64_t workshop, Wire_Tile tile, std::uint8_t type, std::uint8_t item, std::int32_t amount) {
    return client_packet::rpc(CRAFT_ORDER,
                              Wire_Writer().u64(workshop).s64(tile.x).s64(tile.y).u8(type).u8(item).s32(amount).bytes());
}

struct Stop_Case {
    const char* name;
    int signal;
};
// By its name in the test's name as CTest lists it, not by its bytes, which hold a pointer.
void PrintTo(const Stop_Case& stop, std::ostream* out) { *out << stop.name; }

class Craft_Restart_E2e : public testing::TestWithParam<Stop_Case> {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }
    // A later run's login: every hour a working one, whatever hour the world's clock has reached, so
    // neither a meal nor the night takes the Fobble from the mill.
    static Login_Reply log_in_to_work(Test_Client& client) {
        const Login_Reply reply = log_in(client, "baker");
        EXPECT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(timetable_wire::WORK))));
        return reply;
    }
    static std::optional<Chunk_Snapshot> subscribe(Test_Client& client, Wire_Chunk_Key home) {
        EXPECT_TRUE(client.send(client_packet::rpc(SUBSCRIBE_CHUNK, Wire_Writer().s64(home.x).s64(home.y).bytes())));
        std::optional<Chunk_Snapshot> snapshot;
        client.wait_until([&] { return (snapshot = find_chunk_snapshot(client.packets(), home)).has_value(); }, {}, 90s);
        return snapshot;
    }
    std::string mill_value(const std::string& expression) const {
        return run.database.query_value("SELECT " + expression + " FROM blocks WHERE id = " + std::to_string(mill_id));
    }
    std::string amount_of(const std::string& kind) const {
        return run.database.query_value(
            "SELECT COALESCE(SUM(s.count), 0) FROM item_stacks s JOIN item_types t ON t.id = s.item_type WHERE t.name = '" +
            kind + "'");
    }
    // The current run's lines about tasks, crafts and fobbles, for a failure's message: its console,
    // since the log file keeps only warnings and worse.
    std::string work_lines() const {
        std::string text;
        if (!run.process) return text;
        run.process->pump(std::chrono::milliseconds(200));
        for (const std::string& line : lines_of(run.process->out()))
            if (line.find("ask") != std::string::npos || line.find("raft") != std::string::npos ||
                line.find("obble") != std::string::npos || line.find("items") != std::string::npos)
                text += line + "\n";
        return text;
    }

    Server_Run run;
    std::uint64_t mill_id = 0;
};

TEST_P(Craft_Restart_E2e, ACycleCutByAStopGoesOnAfterTheStartAndTheOrderRunsToItsEnd) {
    // The first run: a player, its home chunk and its Fobble.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Wire_Chunk_Key home{};
    Wire_Tile mill_tile{};
    Wire_Tile worker_tile{};
    std::uint64_t player = 0;
    {
        Test_Client first;
        ASSERT_TRUE(first.connect(run.port.port()));
        const Login_Reply joined = log_in(first, "baker");
        ASSERT_EQ(client_wire::LOGIN_OK, joined.result);
        player = joined.player_id;
        home = chunk_of_tile(tile_of_position(joined.camera_x, joined.camera_y));
        const std::optional<Chunk_Snapshot> generated = subscribe(first, home);
        ASSERT_TRUE(generated && !generated->malformed);
        auto tree = std::find_if(generated->blocks.begin(), generated->blocks.end(),
                                 [](const Snapshot_Block& block) { return block.kind == replication_wire::TREE; });
        ASSERT_NE(tree, generated->blocks.end()) << "no tree in the home chunk";
        mill_tile = tree->tile;
        // The Fobble's place in the later runs: the free land nearest the mill.
        const std::vector<Wire_Tile> land = free_land_beside_trees(*generated);
        auto steps = [&](Wire_Tile tile) { return std::abs(tile.x - mill_tile.x) + std::abs(tile.y - mill_tile.y); };
        auto nearest = std::min_element(land.begin(), land.end(),
                                        [&](Wire_Tile a, Wire_Tile b) { return steps(a) < steps(b); });
        ASSERT_NE(nearest, land.end()) << "no free land in the home chunk";
        worker_tile = *nearest;
        Tree felled;
        felled.block.id = tree->id;
        felled.block.pos = {tree->tile.x, tree->tile.y};
        felled.block.health = tree->health;
        ASSERT_TRUE(first.wait_until([&] { return run.database.query_value(
                                                      "SELECT count(*) FROM entities WHERE owner_id = " +
                                                      std::to_string(player)) != "0"; },
                                     {}, 30s))
            << "the first Fobble was not stored";
        run.stop_run();
        ASSERT_FALSE(HasFatalFailure());
        Row_Writers rows(run.database.url());
        ASSERT_TRUE(rows.ok) << rows.error;
        ASSERT_TRUE(written(db_tombstone_generated_block(rows.backend, &felled.block)));
    }
    ASSERT_EQ("", run.database.exec("UPDATE entities SET x = " + std::to_string(worker_tile.x * 32 + 16) +
                                    ", y = " + std::to_string(worker_tile.y * 32 + 16) +
                                    " WHERE owner_id = " + std::to_string(player)));
    mill_id = std::stoull(run.database.query_value(
        "SELECT COALESCE(MAX(id), 0) + 1 FROM blocks WHERE id < " + std::to_string(std::uint64_t{1} << 62)));
    {
        Row_Writers rows(run.database.url());
        ASSERT_TRUE(rows.ok) << rows.error;
        Workshop mill;
        mill.block.id = mill_id;
        mill.block.owner_id = player;
        mill.block.pos = {mill_tile.x, mill_tile.y};
        mill.block.health = 100;
        mill.type = WORKSHOP_TYPE::MILL;
        mill.workshopstate = WORKSHOP_STATE::IDLE;
        ASSERT_TRUE(written(db_upsert_block(rows.backend, &mill.block)));
    }
    // The inputs of both cycles, one stack in the mill's store.
    const std::string wheat = run.database.query_value(
        "SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks WHERE id < " + std::to_string(std::uint64_t{1} << 62));
    ASSERT_EQ("", run.database.exec(
                      "INSERT INTO item_stacks (id, item_type, count, state, owner_id) SELECT " + wheat +
                      ", id, 8, 0, " + std::to_string(player) + " FROM item_types WHERE name = 'ItemWheat';"
                      "INSERT INTO item_slots (stack_id, owner_kind, owner_key, x, y, slot_index, state) VALUES (" +
                      wheat + ", 2, " + std::to_string(mill_id) + ", " + std::to_string(mill_tile.x) + ", " +
                      std::to_string(mill_tile.y) + ", 0, 4)"));

    // The second run: the order, and the stop as soon as the stored mill is in its first cycle.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        ASSERT_EQ(client_wire::LOGIN_OK, log_in_to_work(client).result);
        const std::optional<Chunk_Snapshot> restored = subscribe(client, home);
        ASSERT_TRUE(restored && !restored->malformed);
        ASSERT_TRUE(client.send(craft_order(mill_id, mill_tile, MANY, FLOUR, 2)));
        // The client is served meanwhile: a client gone quiet is logged out, and an unwatched world does not step.
        ASSERT_TRUE(client.wait_until([&] { return mill_value("data->>'workshopstate'") == "CRAFTING"; }, {}, 60s))
            << "the mill never started its cycle; stored: " << mill_value("data::text") << "\n" << work_lines();
        if (GetParam().signal == SIGKILL) {
            const Server_Run_Result killed = run.stop(SIGKILL);
            ASSERT_FALSE(killed.timed_out);
        } else {
            run.stop_run();
            ASSERT_FALSE(HasFatalFailure());
        }
    }
    // What the stop left: the cycle under way with its inputs taken, the order in progress.
    ASSERT_EQ("CRAFTING", mill_value("data->>'workshopstate'")) << mill_value("data::text");
    const double progress = std::stod(mill_value("data->>'craft_progress'"));
    EXPECT_GE(progress, 0.0);
    EXPECT_LT(progress, 1.0);
    EXPECT_EQ("4", amount_of("ItemWheat"));
    EXPECT_EQ("0", amount_of("Flour"));
    EXPECT_EQ("INPROGRESS", mill_value("data->'orders'->0->>'state'"));

    // The third run finishes the order: one more cycle than the inputs left would allow if the first
    // started over.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in_to_work(client).result);
    ASSERT_TRUE(subscribe(client, home).has_value());
    EXPECT_TRUE(client.wait_until(
        [&] { return amount_of("Flour") == "2" && mill_value("jsonb_array_length(data->'orders')") == "0"; }, {}, 90s))
        << "Flour " << amount_of("Flour") << ", mill " << mill_value("data::text");
    const std::vector<std::string> lines = run.stop_run();
    ASSERT_FALSE(HasFatalFailure());
    EXPECT_EQ("2", amount_of("Flour"));
    EXPECT_EQ("0", amount_of("ItemWheat"));
    EXPECT_EQ("IDLE", mill_value("data->>'workshopstate'"));
    EXPECT_EQ("false", mill_value("data->>'has_active_recipe'"));
    EXPECT_EQ("0", mill_value("jsonb_array_length(data->'orders')"));
    for (const std::string& line : lines) EXPECT_EQ(std::string::npos, line.find("craft failed")) << line;
}

INSTANTIATE_TEST_SUITE_P(Stops, Craft_Restart_E2e,
                         testing::Values(Stop_Case{"CleanStop", SIGTERM}, Stop_Case{"KillNine", SIGKILL}),
                         [](const testing::TestParamInfo<Stop_Case>& info) { return std::string(info.param.name); });

}  // namespace
