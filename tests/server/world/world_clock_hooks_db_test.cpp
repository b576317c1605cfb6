// The world-clock and camera hooks against a real database: the clock advances by the clamped step while
// its write interval counts real time, a refused write is retried every frame, and a camera position is
// kept in memory and written to the player's row.

#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/database/startup/db_migrations.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/runtime_state.h"
#include "tests/support/db_test_database.h"
#include "tests/support/log_capture.h"

#include <gtest/gtest.h>

#include <string>

namespace {

class Clock_And_Camera_Hooks : public Fresh_Database_Test {
protected:
    void SetUp() override {
        Fresh_Database_Test::SetUp();
        if (IsSkipped() || HasFatalFailure()) return;
        // Blocking statements: every write is answered at once.
        ASSERT_TRUE(db_connect(main_db_backend, database().url()).ok);
        ASSERT_TRUE(run_migrations(main_db_backend).ok);
    }
    void TearDown() override {
        db_disconnect(main_db_backend);
        db_reset_runtime_caches(main_db_backend);
        deinit_authoritative_players();
        server_runtime_state.clock = WorldClock{};
        server_runtime_state.elapsed_seconds = 0;
        server_runtime_state.last_world_clock_persist = 0;
        server_runtime_state.last_world_clock_broadcast = 0;
        Fresh_Database_Test::TearDown();
    }

    // One frame's begin stage: `real` seconds pass, the clock advances by `step`.
    static void frame(f64 real, f64 step) {
        server_runtime_state.elapsed_seconds += real;
        update_world_clock(step);
    }

    f64 stored_clock() { return std::stod(database().query_value("SELECT elapsed_game_seconds FROM world_clock WHERE id = 1")); }
};

TEST_F(Clock_And_Camera_Hooks, ARefusedClockWriteIsLoggedAndRetriedEveryFrameUntilAccepted) {
    ASSERT_EQ("", database().exec("ALTER TABLE world_clock RENAME TO world_clock_away"));
    Log_Capture log;
    for (int i = 0; i < 299; ++i) frame(0.1, 0.1);  // t just below 30 s
    EXPECT_FALSE(log.contains("World-clock persistence failed")) << "nothing is written before 30 s";
    for (int i = 0; i < 5; ++i) frame(0.1, 0.1);
    EXPECT_EQ(log.matching("[Error] [Database] World-clock persistence failed: ").size(), 5u) << log.text();
    EXPECT_EQ(server_runtime_state.last_world_clock_persist, 0.0) << "a refused write leaves the interval running";

    ASSERT_EQ("", database().exec("ALTER TABLE world_clock_away RENAME TO world_clock"));
    frame(0.1, 0.1);
    EXPECT_EQ(log.matching("World-clock persistence failed").size(), 5u);
    EXPECT_NEAR(server_runtime_state.last_world_clock_persist, 30.5, 1e-9);
    EXPECT_NEAR(stored_clock(), 21600.0 + 30.5 * 60.0, 1e-6);
    for (int i = 0; i < 100; ++i) frame(0.1, 0.1);
    EXPECT_EQ(log.matching("World-clock persistence failed").size(), 5u);
}

TEST_F(Clock_And_Camera_Hooks, TheClockAdvancesByTheClampedStepAtItsRateWhileTheScheduleKeepsRealTime) {
    struct Case {
        f64 rate;
        f64 step;  // the clamped step of each of 600 frames of 0.1 s
        f64 added;
    };
    const Case cases[] = {{2.0, 0.1, 7200.0}, {1.0, 0.1, 3600.0}, {1.0, 0.0, 0.0}, {0.0, 0.1, 0.0}};
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " step " << c.step);
        server_runtime_state.clock = WorldClock{40000.0, c.rate};
        server_runtime_state.elapsed_seconds = 0;
        server_runtime_state.last_world_clock_persist = 0;
        for (int i = 0; i < 600; ++i) frame(0.1, c.step);
        EXPECT_NEAR(server_runtime_state.clock.elapsed_game_seconds, 40000.0 + c.added, 1e-6);
        // Written at 30 s and again at 60 s, whether or not the clock moved.
        EXPECT_NEAR(server_runtime_state.last_world_clock_persist, 60.0, 1e-6);
        EXPECT_NEAR(stored_clock(), server_runtime_state.clock.elapsed_game_seconds, 1e-6);
    }
}

TEST_F(Clock_And_Camera_Hooks, ASavedCameraIsKeptInMemoryAndWrittenToThePlayersRow) {
    ASSERT_EQ("", database().add_account(5, "five"));
    Player& player = authoritative_players[5];
    player.id = 5;
    Log_Capture log;
    EXPECT_TRUE(save_player_camera_position(5, {3.5f, -7.25f}));
    EXPECT_EQ(player.saved_camera_pos.x, 3.5f);
    EXPECT_EQ(player.saved_camera_pos.y, -7.25f);
    EXPECT_TRUE(player.saved_camera_pos_set);
    EXPECT_EQ("3.5|-7.25|true", database().query_value("SELECT camera_x || '|' || camera_y || '|' || camera_position_set FROM users WHERE id = 5"));

    // An id without a player still sends the update, which finds no row.
    EXPECT_TRUE(save_player_camera_position(77, {1.0f, 1.0f}));
    EXPECT_EQ(get_player(77), nullptr);
    EXPECT_FALSE(log.contains("[Error]"));

    // A refused write is reported; the position stays in memory for this run.
    ASSERT_EQ("", database().exec("ALTER TABLE users RENAME COLUMN camera_x TO camera_x_away"));
    EXPECT_FALSE(save_player_camera_position(5, {9.0f, 9.0f}));
    EXPECT_EQ(log.matching("[Error] [Database] Failed to persist camera position for player 5: ").size(), 1u) << log.text();
    EXPECT_EQ(player.saved_camera_pos.x, 9.0f);
    EXPECT_EQ("3.5", database().query_value("SELECT camera_x_away FROM users WHERE id = 5"));
}

}  // namespace
