// Values no client may bring into the world, against the real server binary: a workshop of a type the
// server does not know is a malformed request (one ERROR; no block, no task, nothing stored or replicated),
// and a user name no person can read makes no account and no error line.

#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/game_session.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint8_t WOODWORK = 1;

std::vector<Snapshot_Block> blocks_at(const Test_Client& client, Wire_Tile tile) {
    Replicated_Objects seen;
    for (const Received_Packet& packet : client.packets()) read_upsert(packet, seen);
    std::vector<Snapshot_Block> at;
    for (const Snapshot_Block& block : seen.blocks)
        if (block.tile == tile) at.push_back(block);
    return at;
}

std::size_t errors(const Test_Client& client) {
    std::size_t n = 0;
    for (const Received_Packet& packet : client.of_type(client_wire::ERROR)) {
        EXPECT_EQ(Bytes({1, 1, 9}), packet.bytes) << "MALFORMED_REQUEST for an RPC";
        n += 1;
    }
    return n;
}

std::string stored_at(const Server_Run& run, const std::string& table, Wire_Tile tile) {
    const std::string x = table == "tasks" ? "location_x" : "x";
    const std::string y = table == "tasks" ? "location_y" : "y";
    return run.database.query_value("SELECT count(*) FROM " + table + " WHERE " + x + " = " + std::to_string(tile.x) + " AND " + y +
                                    " = " + std::to_string(tile.y));
}

class Unknown_Values_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
        ASSERT_NO_FATAL_FAILURE(run.start());
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    Server_Run run;
};

TEST_F(Unknown_Values_E2e, AWorkshopOfAnUnknownTypeIsMalformedAndNothingIsStoredOrReplicated) {
    Test_Client builder;
    ASSERT_TRUE(builder.connect(run.port.port()));
    const Login_Reply reply = log_in(builder, "builder");
    ASSERT_EQ(client_wire::LOGIN_OK, reply.result);
    const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(reply.camera_x, reply.camera_y));
    ASSERT_TRUE(subscribe_and_wait(builder, {home}));
    // Another player watching the chunk: what the builder's requests change reaches it too.
    Test_Client watcher;
    ASSERT_TRUE(watcher.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(watcher, "watcher").result);
    ASSERT_TRUE(subscribe_and_wait(watcher, {home}));
    const std::optional<Chunk_Snapshot> snapshot = find_chunk_snapshot(builder.packets(), home);
    ASSERT_TRUE(snapshot && !snapshot->malformed);
    const std::vector<Wire_Tile> land = free_land_beside_trees(*snapshot);
    ASSERT_GE(land.size(), 2u) << "the seed gives the home chunk too little free land next to trees";

    for (std::uint8_t type : {std::uint8_t{4}, std::uint8_t{200}}) {
        Bytes unknown = tile_request(land[0]);
        unknown.push_back(type);
        ASSERT_TRUE(builder.send(client_packet::rpc(request_id::SPAWN_WORKSHOP, unknown)));
    }
    ASSERT_TRUE(builder.wait_until([&] { return errors(builder) == 2; }));
    // A known type after them, on the next tile: once its block and its row are there, the refused ones
    // would have been too.
    Bytes known = tile_request(land[1]);
    known.push_back(WOODWORK);
    ASSERT_TRUE(builder.send(client_packet::rpc(request_id::SPAWN_WORKSHOP, known)));
    ASSERT_TRUE(builder.wait_until([&] { return !blocks_at(builder, land[1]).empty(); }, {}, 20s));
    ASSERT_TRUE(watcher.wait_until([&] { return !blocks_at(watcher, land[1]).empty(); }, {}, 20s));
    ASSERT_TRUE(builder.wait_until([&] { return stored_at(run, "blocks", land[1]) == "1" && stored_at(run, "tasks", land[1]) != "0"; },
                                   {}, 20s));

    EXPECT_TRUE(blocks_at(builder, land[0]).empty());
    EXPECT_TRUE(blocks_at(watcher, land[0]).empty());
    EXPECT_EQ(2u, errors(builder));
    EXPECT_EQ(0u, errors(watcher));
    EXPECT_EQ("0", stored_at(run, "blocks", land[0]));
    EXPECT_EQ("0", stored_at(run, "tasks", land[0]));
    EXPECT_EQ("0", run.database.query_value("SELECT count(*) FROM blocks WHERE data->>'type' NOT IN ('NONE', 'WOODWORK', 'MILL', "
                                            "'BAKERY')"));

    const Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code) << result.err;
    const std::vector<std::string> lines = run.log_lines();
    EXPECT_EQ(2, std::count_if(lines.begin(), lines.end(),
                               [](const std::string& line) { return line.find("[Warning] [Network] Malformed RPC request.") != std::string::npos; }));
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("[Error]") != std::string::npos; }));
}

TEST_F(Unknown_Values_E2e, UnusableUserNamesMakeNoAccountAndNoErrorLine) {
    const std::string users_before = run.database.query_value("SELECT count(*) FROM users");
    const struct {
        const char* what;
        std::string name;
    } unusable[] = {
        {"empty", ""},
        {"one space", " "},
        {"a forged log line", "a\n[Error] x"},
        {"a terminal escape", "\x01\x1b[2J"},
        {"DEL", "ab\x7f"},
        {"a C1 control", "ab\xc2\x85"},
        {"invalid UTF-8", "ab\xff"},
        {"21 bytes", std::string(21, 'n')},
    };
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    for (const auto& c : unusable) {
        const Login_Reply refused = client.log_in(c.name);
        EXPECT_EQ(client_wire::LOGIN_UNKNOWN_ACCOUNT, refused.result) << c.what;
    }
    // A usable name after them on the same connection: the refusals left it as it was.
    ASSERT_EQ(client_wire::LOGIN_OK, client.log_in("after them").result);
    EXPECT_EQ(std::to_string(std::stoll(users_before) + 1), run.database.query_value("SELECT count(*) FROM users"));
    EXPECT_EQ("1", run.database.query_value("SELECT count(*) FROM users WHERE username = 'after them'"));

    const Server_Run_Result result = run.stop();
    EXPECT_EQ(0, result.exit_code) << result.err;
    const std::vector<std::string> lines = run.log_lines();
    const auto refusal_lines = std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("[Warning] [Network] Login: refusing the user name ") != std::string::npos;
    });
    // One line per address and interval of 10 s: a slow machine may see the requests span two.
    EXPECT_GE(refusal_lines, 1);
    EXPECT_LE(refusal_lines, 2);
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.find("[Error]") != std::string::npos; }));
    EXPECT_EQ(0, std::count_if(lines.begin(), lines.end(), [](const std::string& line) { return line.rfind("[Error] x", 0) == 0 || line == "x"; }))
        << "no name broke a line of the log";
}

}  // namespace
