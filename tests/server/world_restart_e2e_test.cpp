// The world outlives its server: three runs of the real binary on one game root and one database. The
// first run generates a home chunk and its neighbour and stops cleanly; rows written in between stand for
// what play would have stored; the second run must show that world to the same player; the third, with the
// item statement broken, must still hand the chunks out.

#include "tests/support/server_run.h"
#include "tests/support/test_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;

constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;
constexpr std::uint16_t CAMERA_POSITION_SNAPSHOT_EVENT = 3;
constexpr std::uint16_t CHUNK_READY_EVENT = 4;

struct Key {
    std::int64_t x = 0;
    std::int64_t y = 0;
    bool operator==(const Key&) const = default;
};

// World units per tile and per chunk side.
constexpr std::int64_t TILE_UNITS = 32;
constexpr std::int64_t CHUNK_UNITS = 1024;

Bytes chunk_key_bytes(Key key) { return Wire_Writer().s64(key.x).s64(key.y).bytes(); }

// A chunk key as the server's lines write it.
std::string text_of(Key key) { return "(" + std::to_string(key.x) + ", " + std::to_string(key.y) + ")"; }

// The chunks whose CHUNK_READY the client has had, in arrival order.
std::vector<Key> ready_chunks(const Test_Client& client) {
    std::vector<Key> keys;
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Rpc_Event> event = read_rpc_event(packet);
        if (!event || event->id != CHUNK_READY_EVENT) continue;
        Wire_Reader ready(event->arguments);
        Key key{ready.s64(), ready.s64()};
        if (!ready.failed()) keys.push_back(key);
    }
    return keys;
}

[[maybe_unused]] // The positions of the CAMERA_POSITION_SNAPSHOT events the client has had.
std::vector<std::pair<float, float>> camera_moves(const Test_Client& client) {
    std::vector<std::pair<float, float>> moves;
    for (const Received_Packet& packet : client.packets()) {
        std::optional<Rpc_Event> event = read_rpc_event(packet);
        if (!event || event->id != CAMERA_POSITION_SNAPSHOT_EVENT) continue;
        Wire_Reader camera(event->arguments);
        std::pair<float, float> at{camera.f32(), camera.f32()};
        if (!camera.failed()) moves.push_back(at);
    }
    return moves;
}

std::size_t lines_containing(const std::vector<std::string>& lines, const std::string& text) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& line) { return line.find(text) != std::string::npos; }));
}

class World_Restart_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    // Starts a run on the same game root, database and port as the runs before it.
    void start_run() {
        if (!run.process) {
            ASSERT_NO_FATAL_FAILURE(run.start());
        } else {
            run.process = std::make_unique<Server_Process>(run.root, run.options(run.port.port_text()));
        }
        logs_before = run.log_files();
        ASSERT_TRUE(run.wait_for_ready()) << run.process->out() << run.process->err();
    }

    // Stops the run the polite way and gives the lines of the log file it wrote.
    std::vector<std::string> stop_run() {
        Server_Run_Result result = run.stop();
        EXPECT_FALSE(result.timed_out);
        EXPECT_EQ(0, result.exit_code) << result.err;
        std::vector<std::filesystem::path> written;
        for (const std::filesystem::path& file : run.log_files()) {
            if (std::find(logs_before.begin(), logs_before.end(), file) == logs_before.end()) written.push_back(file);
        }
        EXPECT_EQ(1u, written.size());
        return written.empty() ? std::vector<std::string>{} : lines_of(read_text_file(written.front()));
    }

    static Login_Reply log_in(Test_Client& client, std::string_view name) {
        EXPECT_TRUE(client.send(client_packet::login_request(name)));
        EXPECT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
        std::vector<Received_Packet> replies = client.of_type(client_wire::LOGIN_REPLY);
        if (replies.empty()) return {};
        return read_login_reply(replies.front()).value_or(Login_Reply{});
    }

    // Subscribes the chunks and waits until each has had its CHUNK_READY (the home chunk has one from the
    // login already, and one more for its own subscription).
    static bool subscribe_and_wait(Test_Client& client, const std::vector<Key>& keys) {
        std::vector<Key> before = ready_chunks(client);
        for (Key key : keys) {
            if (!client.send(client_packet::rpc(SUBSCRIBE_CHUNK, chunk_key_bytes(key)))) return false;
        }
        return client.wait_until(
            [&] {
                std::vector<Key> now = ready_chunks(client);
                return std::all_of(keys.begin(), keys.end(), [&](Key key) {
                    return std::count(now.begin(), now.end(), key) > std::count(before.begin(), before.end(), key);
                });
            },
            {}, 90s);
    }

    Server_Run run;
    std::vector<std::filesystem::path> logs_before;
};

TEST_F(World_Restart_E2e, AStoppedWorldComesBackFromItsRows) {
    // Run 1: a new player; its home chunk and the neighbour to the north as the seed generates them.
    ASSERT_NO_FATAL_FAILURE(start_run());
    Test_Client first;
    ASSERT_TRUE(first.connect(run.port.port()));
    const Login_Reply joined = log_in(first, "ada");
    ASSERT_EQ(client_wire::LOGIN_OK, joined.result);
    const Key home{static_cast<std::int64_t>(joined.camera_x) / CHUNK_UNITS,
                   static_cast<std::int64_t>(joined.camera_y) / CHUNK_UNITS};
    const Key north{home.x, home.y - 1};
    ASSERT_TRUE(subscribe_and_wait(first, {home, north}));
    // The starter state moves the camera to the new Fobble and saves it: the position the next login gives.
    ASSERT_TRUE(first.wait_until([&] { return camera_moves(first).size() == 1; }));
    const std::pair<float, float> camera = camera_moves(first).front();
    stop_run();

    // What play would have stored meanwhile.
    const std::string player = std::to_string(joined.player_id);
    const std::string log_stack = run.database.query_value("SELECT COALESCE(MAX(id), 0) + 1 FROM item_stacks");
    {
        const std::int64_t tile_x = static_cast<std::int64_t>(camera.first) / TILE_UNITS;
        const std::int64_t tile_y = static_cast<std::int64_t>(camera.second) / TILE_UNITS;
        ASSERT_EQ("", run.database.exec(
                          "INSERT INTO item_stacks (id, owner_id, item_type, count, state) SELECT " + log_stack + ", " +
                          player + ", id, 6, 0 FROM item_types WHERE name = 'Log'; INSERT INTO item_slots (stack_id, "
                          "owner_kind, owner_key, x, y, slot_index, state) VALUES (" + log_stack + ", 1, 0, " +
                          std::to_string(tile_x) + ", " + std::to_string(tile_y) + ", 0, 4)"));
    }

    // Run 2: the same player comes back where it left its camera.
    ASSERT_NO_FATAL_FAILURE(start_run());
    Test_Client second;
    ASSERT_TRUE(second.connect(run.port.port()));
    const Login_Reply again = log_in(second, "ada");
    ASSERT_EQ(client_wire::LOGIN_OK, again.result);
    EXPECT_EQ(joined.player_id, again.player_id);
    EXPECT_EQ(camera, (std::pair{again.camera_x, again.camera_y}));
    ASSERT_TRUE(subscribe_and_wait(second, {home, north}));
    std::vector<std::string> lines = stop_run();
    for (Key key : {home, north}) EXPECT_EQ(1u, lines_containing(lines, "chunk.hydrate timing chunk=" + text_of(key)));
    EXPECT_EQ("6", run.database.query_value("SELECT count FROM item_stacks WHERE id = " + log_stack));

    // Run 3: the item statement names a column the table no longer has. Each chunk's stacks fail to read,
    // once ahead on the worker and once when the chunk is merged, and the chunk is handed out all the same.
    ASSERT_EQ("", run.database.exec("ALTER TABLE item_slots RENAME COLUMN slot_index TO slot_position"));
    ASSERT_NO_FATAL_FAILURE(start_run());
    Test_Client third;
    ASSERT_TRUE(third.connect(run.port.port()));
    ASSERT_EQ(client_wire::LOGIN_OK, log_in(third, "ada").result);
    ASSERT_TRUE(subscribe_and_wait(third, {home, north}));
    lines = stop_run();
    for (Key key : {home, north}) EXPECT_EQ(1u, lines_containing(lines, "chunk.hydrate timing chunk=" + text_of(key)));
    const std::size_t hydrated = lines_containing(lines, "chunk.hydrate timing");
    EXPECT_EQ(hydrated, lines_containing(lines, "[Error] [Database] prefetch.items failed: "));
    // The merge's failure belongs to the chunk whose timing line follows it.
    std::size_t failed_reads = 0;
    for (const std::string& line : lines) {
        if (line.find("read.items failed: ") != std::string::npos) failed_reads += 1;
        if (line.find("chunk.hydrate timing") != std::string::npos) {
            EXPECT_EQ(1u, failed_reads) << line;
            failed_reads = 0;
        }
    }
}

}  // namespace
