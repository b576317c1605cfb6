// The timetable requests against the real server binary, its private database and the project's test
// client: the default day with the clock's hour after the first login, an accepted change answered with
// OK and the new snapshot, a refused one with only its result, and the stored day after a restart. Then a
// finished bed of the player, stored beside the starter Fobble between two runs with twenty thousand
// accounts more: a day of sleep sends the Fobble to it with a SleepTask, and a day of work takes that task
// away again.

#include "game/object/records/block_kinds.h"
#include "targets/server/database/rows/db_block_rows.h"
#include "tests/support/chunk_snapshot_reader.h"
#include "tests/support/row_writers.h"
#include "tests/support/server_run.h"
#include "tests/support/test_client.h"
#include "tests/support/timetable_messages.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace std::chrono_literals;
using namespace timetable_wire;

// Each timetable event among the packets, in order.
struct Timetable_Event {
    std::optional<Wire_Timetable_Update> update;
    std::optional<Wire_Timetable_Snapshot> snapshot;
};
std::vector<Timetable_Event> timetable_events(const Test_Client& client) {
    std::vector<Timetable_Event> events;
    for (const Received_Packet& packet : client.packets()) {
        Timetable_Event event{read_timetable_update(packet), read_timetable_snapshot(packet)};
        if (event.update || event.snapshot) events.push_back(event);
    }
    return events;
}

class Timetable_E2e : public testing::Test {
protected:
    void SetUp() override {
        if (db_test_admin_url().empty()) GTEST_SKIP() << "FOBBLES_TEST_DATABASE_URL is not set";
    }

    static void log_in(Test_Client& client, const char* name) {
        ASSERT_TRUE(client.send(client_packet::login_request(name)));
        ASSERT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
        const std::optional<Login_Reply> reply = read_login_reply(client.of_type(client_wire::LOGIN_REPLY).front());
        ASSERT_TRUE(reply);
        ASSERT_EQ(client_wire::LOGIN_OK, reply->result);
    }
    // Sends the request and waits until `count` timetable events in all have arrived.
    static std::vector<Timetable_Event> after(Test_Client& client, const Bytes& request, std::size_t count) {
        EXPECT_TRUE(client.send(request));
        EXPECT_TRUE(client.wait_until([&] { return timetable_events(client).size() >= count; }, {}, 30s));
        return timetable_events(client);
    }

    static void subscribe(Test_Client& client, Wire_Chunk_Key key) {
        ASSERT_TRUE(client.send(client_packet::rpc(SUBSCRIBE_CHUNK, Wire_Writer().s64(key.x).s64(key.y).bytes())));
    }

    Server_Run run;
    static constexpr std::uint16_t SUBSCRIBE_CHUNK = 36;
};

TEST_F(Timetable_E2e, TheDefaultDayAChangeARefusalAndTheStoredDayAfterARestart) {
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Wire_Timetable evenings = wire_default_timetable();
    for (int h = 19; h <= 23; ++h) evenings.slots[h] = FREE_TIME;
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        ASSERT_NO_FATAL_FAILURE(log_in(client, "planner"));

        // A new world starts at 06:00 of day 1, and a game hour lasts a real minute.
        std::vector<Timetable_Event> events = after(client, client_packet::get_player_timetable(), 1);
        ASSERT_EQ(events.size(), 1u);
        ASSERT_TRUE(events[0].snapshot);
        const Wire_Timetable_Snapshot first = *events[0].snapshot;
        EXPECT_EQ(first.timetable, wire_default_timetable());
        EXPECT_EQ(first.game_day, 1);
        EXPECT_TRUE(first.hour == 6 || first.hour == 7) << first.hour;
        EXPECT_EQ(first.activity, WORK);
        EXPECT_EQ(first.revision, 1u);

        events = after(client, client_packet::set_player_timetable(evenings), 3);
        ASSERT_EQ(events.size(), 3u);
        ASSERT_TRUE(events[1].update);
        EXPECT_EQ(*events[1].update, (Wire_Timetable_Update{OK, 2}));
        ASSERT_TRUE(events[2].snapshot);
        EXPECT_EQ(events[2].snapshot->timetable, evenings);
        EXPECT_EQ(events[2].snapshot->revision, 2u);

        // A refusal brings its result alone. Its frame's answers all arrive before the reply to a query sent
        // after them, so once that reply is in, a snapshot the refusal sent would be in too.
        Wire_Timetable schema_two = evenings;
        schema_two.schema_version = 2;
        events = after(client, client_packet::set_player_timetable(schema_two), 4);
        ASSERT_EQ(events.size(), 4u);
        ASSERT_TRUE(events[3].update);
        EXPECT_EQ(*events[3].update, (Wire_Timetable_Update{INVALID_TIMETABLE, 2}));
        ASSERT_TRUE(client.send(client_packet::get_player_timetable()));
        ASSERT_TRUE(client.wait_until(
            [&] {
                const std::vector<Timetable_Event> seen = timetable_events(client);
                return seen.size() >= 5 && seen.back().snapshot.has_value();
            },
            {}, 30s));
        events = timetable_events(client);
        ASSERT_EQ(events.size(), 5u) << "the refusal sent no snapshot";
        EXPECT_EQ(events[4].snapshot->timetable, evenings);
        EXPECT_EQ(events[4].snapshot->revision, 2u);
        EXPECT_TRUE(client.wait_for_sends_acknowledged());
    }
    run.stop_run();

    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_NO_FATAL_FAILURE(log_in(client, "planner"));
    const std::vector<Timetable_Event> events = after(client, client_packet::get_player_timetable(), 1);
    ASSERT_EQ(events.size(), 1u);
    ASSERT_TRUE(events[0].snapshot);
    EXPECT_EQ(events[0].snapshot->timetable, evenings) << "the stored day";
    run.stop_run();
}

TEST_F(Timetable_E2e, ADayOfSleepSendsTheStarterFobbleToItsBedAndADayOfWorkTakesTheTaskAway) {
    namespace wire = replication_wire;
    // Run 1: where the starter Fobble and its Axe lie.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    std::uint64_t player = 0;
    std::uint64_t fobble = 0;
    Wire_Tile axe_tile{};
    {
        Test_Client client;
        ASSERT_TRUE(client.connect(run.port.port()));
        ASSERT_TRUE(client.send(client_packet::login_request("sleeper")));
        ASSERT_TRUE(client.wait_for_type(client_wire::LOGIN_REPLY));
        const std::optional<Login_Reply> reply = read_login_reply(client.of_type(client_wire::LOGIN_REPLY).front());
        ASSERT_TRUE(reply && reply->result == client_wire::LOGIN_OK);
        player = reply->player_id;
        // The starter Fobble and its Axe lie near the home chunk's centre, perhaps over a border.
        const Wire_Chunk_Key home = chunk_of_tile(tile_of_position(reply->camera_x, reply->camera_y));
        for (std::int64_t dx = -1; dx <= 1; ++dx)
            for (std::int64_t dy = -1; dy <= 1; ++dy) ASSERT_NO_FATAL_FAILURE(subscribe(client, {home.x + dx, home.y + dy}));
        bool seen = false;
        ASSERT_TRUE(client.wait_until(
            [&] {
                Replicated_Objects upserted;
                for (const Received_Packet& packet : client.packets()) read_upsert(packet, upserted);
                const std::vector<Snapshot_Entity> mine = upserted.entities_of(wire::FOBBLE, player);
                for (const Snapshot_Item& item : upserted.items) {
                    if (item.kind != wire::AXE || item.owner != player || mine.empty()) continue;
                    fobble = mine.front().id;
                    axe_tile = item.tile;
                    seen = true;
                }
                return seen;
            },
            {}, 90s))
            << "the starter Fobble and its Axe were not seen";
        EXPECT_TRUE(client.wait_for_sends_acknowledged());
    }
    run.stop_run();

    // Between the runs: a finished bed of the player where the Axe lies, beside the Fobble.
    const std::uint64_t bed_id = std::stoull(run.database.query_value(
        "SELECT COALESCE(MAX(id), 0) + 1 FROM blocks WHERE id < " + std::to_string(std::uint64_t{1} << 62)));
    {
        Row_Writers rows(run.database.url());
        ASSERT_TRUE(rows.ok) << rows.error;
        Bed bed;
        bed.block.id = bed_id;
        bed.block.owner_id = player;
        bed.block.pos = {axe_tile.x, axe_tile.y};
        bed.block.health = 100;
        ASSERT_TRUE(written(db_upsert_block(rows.backend, &bed.block)));
    }
    // And the accounts of an old world, stored as the server stores its new accounts: twenty thousand that
    // never logged in and have no Fobble. The sleeper's day still rules its Fobble among them.
    constexpr int OLD_ACCOUNTS = 20000;
    const std::string first_old = run.database.query_value("SELECT MAX(id) + 1000 FROM users");
    ASSERT_EQ("", run.database.exec("INSERT INTO subscriptions (id, stripe_subscription_id, stripe_checkout_id, status) "
                                    "SELECT s, '', '', 'active' FROM generate_series(" + first_old + ", " + first_old + " + " +
                                    std::to_string(OLD_ACCOUNTS - 1) + ") AS s;"
                                    "INSERT INTO users (id, username, password, firstname, lastname, email, subscription_id, timetable) "
                                    "SELECT s, 'old' || s, '', '', '', '', s, (SELECT timetable FROM users WHERE username = "
                                    "'sleeper') FROM generate_series(" + first_old + ", " +
                                    first_old + " + " + std::to_string(OLD_ACCOUNTS - 1) + ") AS s"));

    // Run 2: the bed is back with its chunk; a day of sleep, then a day of work.
    ASSERT_NO_FATAL_FAILURE(run.start_run());
    Test_Client client;
    ASSERT_TRUE(client.connect(run.port.port()));
    ASSERT_NO_FATAL_FAILURE(log_in(client, "sleeper"));
    ASSERT_NO_FATAL_FAILURE(subscribe(client, chunk_of_tile(axe_tile)));
    ASSERT_TRUE(client.wait_until(
        [&] {
            Replicated_Objects upserted;
            for (const Received_Packet& packet : client.packets()) read_upsert(packet, upserted);
            return upserted.find_block(bed_id) != nullptr;
        },
        {}, 90s))
        << "the stored bed did not come back";

    auto sleep_task_seen = [&]() -> std::optional<Wire_Sleep_Task> {
        for (const Received_Packet& packet : client.packets()) {
            std::optional<Wire_Sleep_Task> task = read_sleep_task_message(packet);
            if (task && task->bed == bed_id) return task;
        }
        return std::nullopt;
    };
    ASSERT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(SLEEP))));
    ASSERT_TRUE(client.wait_until([&] { return sleep_task_seen().has_value(); }, {}, 30s)) << "no SleepTask";
    const Wire_Sleep_Task sleep = *sleep_task_seen();
    EXPECT_EQ(sleep.owner, player);
    EXPECT_EQ(sleep.target_fobble, fobble);
    EXPECT_EQ(sleep.assigned_fobble, fobble);
    EXPECT_EQ((Wire_Tile{sleep.x, sleep.y}), axe_tile);

    ASSERT_TRUE(client.send(client_packet::set_player_timetable(wire_timetable_of(WORK))));
    ASSERT_TRUE(client.wait_until(
        [&] {
            for (const Received_Packet& packet : client.packets()) {
                std::optional<Wire_Task_Destroy> destroyed = read_task_destroy_message(packet);
                if (destroyed && destroyed->id == sleep.id) return true;
            }
            return false;
        },
        {}, 30s))
        << "the SleepTask was not destroyed";
    EXPECT_TRUE(client.wait_for_sends_acknowledged());
    run.stop_run();
}

}  // namespace
