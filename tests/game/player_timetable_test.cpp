// The timetable's hours and activities by game time, its validity, the snapshot a client is sent, whether
// a fobble may take queued work now and the game time of a real step.

#include "game/object/records/player_timetable.h"
#include "game/object/records/fobble.h"
#include "game/player/authoritative_players.h"
#include "game/task/default_timetable.h"
#include "game/task/task_manager.h"
#include "game/task/timetable_services.h"
#include "game/world_clock/world_clock.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <gtest/gtest.h>

namespace {

using enum FOBBLE_TIMETABLE_ACTIVITY;

// Checks the timetable functions on two routes. Some tests pass a timetable and a game time
// straight in; others set the fixture's clock and let the code find it through the world runtime
// binding. The fobble and step tests depend on that binding, so they set elapsed_game_seconds or
// rate before each group of calls. Players live in the global authoritative table, which TearDown
// empties so that ids can be used again by the next test.
struct Timetables : testing::Test {
    WorldClock clock;
    void SetUp() override { bind_world_runtime({.world_clock = &clock}); }
    void TearDown() override {
        // The binding holds a pointer to this fixture's clock, so it has to be cleared before the
        // fixture is destroyed.
        bind_world_runtime({});
        deinit_authoritative_players();
    }
    // Stores a copy in the global table and returns the stored record, replacing one with the same
    // id. Revision 9 differs from the 0 of a snapshot without a player, so the tests can see that
    // it was carried over.
    static Player* add_player(player_id id, const PlayerTimetable& timetable) {
        Player player;
        init_player_defaults(&player);
        player.id = id;
        player.timetable = timetable;
        player.timetable_revision = 9;
        authoritative_players[id] = player;
        return get_player(id);
    }
    static Fobble fobble_of(player_id owner) {
        Fobble fobble{};
        fobble.entity.owner_id = owner;
        return fobble;
    }
};

TEST_F(Timetables, HoursOfTheDayStayWithinTheSlots) {
    // Days count from 1 and do not fall below it for negative times. The last row is 305999
    // seconds: three whole days leave 46799, which is hour 12 of day 4.
    const struct {
        f64 t;
        s32 hour;
        s64 day;
    } cases[] = {
        {0.0, 0, 1},      {7200.0, 2, 1},  {86399.0, 23, 1}, {86400.0, 0, 2},
        {-3600.0, 23, 1}, {-1e-13, 23, 1},  // wraps to exactly 86400 in doubles
        {3.5 * 86400.0 + 3599.0, 12, 4},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(player_timetable_hour(c.t), c.hour) << c.t;
        const PlayerTimetableSnapshot snapshot = player_timetable_snapshot(nullptr, c.t);
        EXPECT_EQ(snapshot.hour, c.hour) << c.t;
        EXPECT_EQ(snapshot.game_day, c.day) << c.t;
    }
}

TEST_F(Timetables, InvalidTimetablesWorkAtEveryHour) {
    PlayerTimetable version_two = make_default_player_timetable();
    version_two.schema_version = 2;
    PlayerTimetable hour_13_none = make_default_player_timetable();
    hour_13_none.slots[13] = NONE;
    PlayerTimetable slot_of_5 = make_default_player_timetable();
    slot_of_5.slots[0] = static_cast<FOBBLE_TIMETABLE_ACTIVITY>(5);
    PlayerTimetable last_slot_of_255 = make_default_player_timetable();
    last_slot_of_255.slots[23] = static_cast<FOBBLE_TIMETABLE_ACTIVITY>(255);
    // The bad values sit in the first, a middle and the last slot, so a check that skips either
    // end fails. One bad slot turns the whole day to WORK, even hours whose own slot is sound.
    for (const PlayerTimetable& timetable : {version_two, hour_13_none, slot_of_5, last_slot_of_255, PlayerTimetable{}}) {
        EXPECT_FALSE(player_timetable_valid(timetable));
        for (s32 hour = 0; hour < 24; ++hour)
            EXPECT_EQ(player_timetable_activity_at(timetable, hour * 3600.0 + 1.0), WORK) << hour;
    }
}

TEST_F(Timetables, TheDefaultDay) {
    const PlayerTimetable day = make_default_player_timetable();
    ASSERT_TRUE(player_timetable_valid(day));
    const struct {
        f64 hour;
        FOBBLE_TIMETABLE_ACTIVITY activity;
    } cases[] = {{0, SLEEP},     {5.99, SLEEP},      {6, WORK},       {12, EAT},  {12.99, EAT},
                 {13, WORK},     {18, EAT},          {19, FREE_TIME}, {21.99, FREE_TIME},
                 {22, SLEEP},    {23.99, SLEEP}};
    // An activity changes exactly on the hour: 12.99 is 46764 seconds and still EAT, while 13 is
    // 46800 and WORK.
    for (const auto& c : cases) EXPECT_EQ(player_timetable_activity_at(day, c.hour * 3600.0), c.activity) << c.hour;
}

// The activity of an hour worked out beforehand, as a pass over many timetables asks it: the slot of that
// hour, an hour outside the day kept within it, WORK for a timetable that is not valid.
TEST_F(Timetables, AnHourWorkedOutOnceGivesTheSameActivity) {
    PlayerTimetable day = make_default_player_timetable();
    // Both end slots are SLEEP by default. Marking them differently tells clamping from wrapping:
    // -1 must give EAT from slot 0, where wrapping round to 23 would give FREE_TIME.
    day.slots[0] = EAT;
    day.slots[23] = FREE_TIME;
    for (s32 hour = 0; hour < 24; ++hour)
        EXPECT_EQ(player_timetable_activity_in_hour(day, hour), player_timetable_activity_at(day, hour * 3600.0 + 1.0))
            << hour;
    const struct {
        s32 hour;
        FOBBLE_TIMETABLE_ACTIVITY activity;
    } outside[] = {{-1, EAT}, {-500, EAT}, {24, FREE_TIME}, {1000, FREE_TIME}};
    for (const auto& c : outside) EXPECT_EQ(player_timetable_activity_in_hour(day, c.hour), c.activity) << c.hour;
    PlayerTimetable broken = day;
    broken.slots[7] = static_cast<FOBBLE_TIMETABLE_ACTIVITY>(255);
    EXPECT_EQ(player_timetable_activity_in_hour(broken, 0), WORK);
}

TEST_F(Timetables, SnapshotsShowTheDefaultForAnInvalidTimetableAndOnlyTheTimeWithoutAPlayer) {
    PlayerTimetable broken = make_default_player_timetable();
    broken.slots[3] = NONE;
    Player* player = add_player(4, broken);
    // This is 131400 seconds, half past twelve on the second day.
    const f64 t = 86400.0 + 12.5 * 3600.0;
    const PlayerTimetableSnapshot shown = player_timetable_snapshot(player, t);
    EXPECT_EQ(shown.timetable.schema_version, 1);
    EXPECT_TRUE(player_timetable_valid(shown.timetable));
    // The default replaces the whole timetable, so the activity shown is its EAT at noon, not the
    // WORK that the activity functions give for the same invalid timetable. The revision is still
    // the player's own.
    EXPECT_EQ(shown.timetable.slots[3], SLEEP);
    EXPECT_EQ(shown.current_activity, EAT);
    EXPECT_EQ(shown.revision, 9u);
    EXPECT_EQ(shown.game_day, 2);
    EXPECT_EQ(shown.hour, 12);

    PlayerTimetable own = make_default_player_timetable();
    own.slots[12] = FREE_TIME;
    const PlayerTimetableSnapshot kept = player_timetable_snapshot(add_player(5, own), t);
    EXPECT_EQ(kept.timetable.slots[12], FREE_TIME);
    EXPECT_EQ(kept.current_activity, FREE_TIME);

    const PlayerTimetableSnapshot nobody = player_timetable_snapshot(nullptr, t);
    EXPECT_EQ(nobody.timetable.schema_version, 0);
    EXPECT_EQ(nobody.timetable.slots[12], NONE);
    EXPECT_EQ(nobody.current_activity, NONE);
    EXPECT_EQ(nobody.revision, 0u);
}

TEST_F(Timetables, OnlyTheOwnersWorkHoursHoldAFobbleBack) {
    PlayerTimetable broken = make_default_player_timetable();
    broken.schema_version = 0;
    add_player(1, make_default_player_timetable());
    add_player(2, broken);
    const Fobble mine = fobble_of(1);
    const Fobble broken_owner = fobble_of(2);
    const Fobble unowned = fobble_of(0);
    const Fobble unknown = fobble_of(77);
    for (s32 hour = 0; hour < 24; ++hour) {
        clock.elapsed_game_seconds = 3 * 86400.0 + hour * 3600.0 + 30.0;
        // The default day's WORK slots; hour 12 between them is EAT and must refuse.
        const bool work_hour = (hour >= 6 && hour <= 11) || (hour >= 13 && hour <= 17);
        EXPECT_EQ(fobble_timetable_allows_work(&mine), work_hour) << hour;
        // An invalid timetable counts as WORK at every hour. The three cases after it have no
        // player's timetable to consult, and the answer then is to allow work.
        EXPECT_TRUE(fobble_timetable_allows_work(&broken_owner)) << hour;
        EXPECT_TRUE(fobble_timetable_allows_work(&unowned)) << hour;
        EXPECT_TRUE(fobble_timetable_allows_work(&unknown)) << hour;
        EXPECT_TRUE(fobble_timetable_allows_work(nullptr)) << hour;
    }
}

TEST_F(Timetables, GameTimeOfARealStepIsComputedIn32BitFloats) {
    EXPECT_EQ(authoritative_game_delta(-0.5f), 0.0f);
    EXPECT_EQ(authoritative_game_delta(0.0f), 0.0f);
    EXPECT_EQ(authoritative_game_delta(0.25f), 15.0f);
    clock.rate = 0.7;
    // The intermediate product is rounded to 32 bits before the rate is applied, while the line
    // below rounds once at the end. The grouping and the casts are what the test compares, so they
    // must not be simplified.
    const f32 in_floats = (0.1f * 60.0f) * static_cast<f32>(0.7);
    const f32 in_doubles = static_cast<f32>(static_cast<f64>(0.1f) * 60.0 * 0.7);
    ASSERT_NE(in_floats, in_doubles) << "the case tells the two apart";
    EXPECT_EQ(authoritative_game_delta(0.1f), in_floats);
    // The product would be -30 seconds; a negative rate gives 0 instead, so game time does not run
    // backwards.
    clock.rate = -2.0;
    EXPECT_EQ(authoritative_game_delta(0.25f), 0.0f);
}

}  // namespace
