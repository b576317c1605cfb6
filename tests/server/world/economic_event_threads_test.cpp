// Production events from the eight group threads at once: in one frame every group's creature records
// thousands of events into its own group, all taking ids from the one shared counter; then the frame's
// changes are committed and the server's consumer accepts each event into the economy and takes it out of
// its group. A sanitized run reports any race between the groups' recordings.

#include "game/simulation/chunk_group_step.h"
#include "game/chunk/chunk_group_update.h"
#include "game/chunk/thread_roles.h"
#include "game/chunk/tilemap.h"
#include "game/economy/economy_days.h"
#include "game/economy/economy_ledger.h"
#include "game/economy/economy_wealth.h"
#include "game/object/records/fobble.h"
#include "game/object/records/item.h"
#include "game/object/kind_codes.h"
#include "game/simulation/authoritative_host.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "tests/support/scoped_game_root.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <map>
#include <set>

namespace {

constexpr std::size_t GROUPS = CHUNK_GROUP_COUNT;
constexpr int EVENTS_PER_STEP = 300;

// Per group, written only by that group's thread while the groups step.
std::array<s64, GROUPS + 1> recorded{};

// The group's creature records a step's events into the group whose thread runs it; the creature's owner
// is its group's id, and the group's player.
void record_a_step_of_events(Entity* fobble, f32) {
    const chunk_group_id own = current_group_thread();
    if (own == 0 || own != fobble->owner_id) std::abort();
    ChunkGroup* group = find_active_chunk_group(own);
    for (int i = 0; i < EVENTS_PER_STEP; ++i) {
        EconomicProductionEvent event;
        event.producer_id = own;
        event.location = world_tile(static_cast<s64>(own) * 96, i % 32);
        event.kind = ECONOMIC_PRODUCTION_KIND::GATHER;
        if (!add_production_event_line(&event, type_of<Berry>(), 1 + i % 5, ECONOMIC_FLOW_DIRECTION::OUTPUT)) std::abort();
        if (record_economic_production_event(group, event) == 0) std::abort();
    }
    recorded[own] += EVENTS_PER_STEP;
}

// How often the port was asked to write each event (main thread only).
std::map<economic_event_id, int> writes;
void count_write(const EconomicProductionEvent& event) { writes[event.id] += 1; }

struct EconomicEventThreads : testing::Test {
    Scoped_Game_Root root;
    Test_World world;
    void SetUp() override {
        chunk_group_update_table = {};
        economy_reset_runtime(false);
        writes.clear();
        recorded = {};
        world.clock.elapsed_game_seconds = 90000.0;
        world.start();
        install_server_world_change_consumers();
        install_economy_persistence_port({.persist_production_event = count_write});
        chunk_group_update_table.entities[static_cast<std::size_t>(ENTITY_TYPE::FOBBLE) - 1] = record_a_step_of_events;
    }
    void TearDown() override {
        world.stop();
        chunk_group_update_table = {};
        reset_authoritative_host();
        reset_server_world_change_consumers();
        install_economy_persistence_port({});
        economy_reset_runtime(false);
    }
};

TEST_F(EconomicEventThreads, EightGroupsRecordInOneFrameAndEveryEventIsAcceptedOnce) {
    for (std::size_t g = 1; g <= GROUPS; ++g) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(static_cast<s64>(g) * 3, 0));
        ASSERT_EQ(g, chunk->group->id);
        Fobble fobble{};
        fobble.entity.id = 100 + g;
        fobble.entity.owner_id = g;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = tile_to_world_center(world_tile(chunk->key.x * 32 + 15, 15));
        ASSERT_TRUE(entity_storage_add(&chunk->group->entities, fobble));
        register_entity_in_group(100 + g, chunk->group);
    }

    // One frame of about twelve steps.
    run_chunk_groups(0.05);

    std::set<economic_event_id> ids;
    s64 total = 0;
    for (std::size_t g = 1; g <= GROUPS; ++g) {
        SCOPED_TRACE(g);
        ChunkGroup* group = find_active_chunk_group(g);
        ASSERT_GE(recorded[g], 10 * EVENTS_PER_STEP);
        ASSERT_EQ(static_cast<std::size_t>(recorded[g]), group->economic_events.events.size());
        economic_event_id previous = 0;
        for (const EconomicProductionEvent& event : group->economic_events.events) {
            EXPECT_TRUE(ids.insert(event.id).second) << event.id;
            // Each group hands out its own reserved ids, in rising order.
            EXPECT_GT(event.id, previous);
            previous = event.id;
            EXPECT_EQ(static_cast<player_id>(g), event.producer_id);
            EXPECT_EQ(90000.0, event.game_created);
        }
        total += recorded[g];
    }
    ASSERT_EQ(static_cast<std::size_t>(total), ids.size());
    EXPECT_GE(*ids.begin(), 1u);
    // Every id lies below the counter: what it hands out next is new.
    EXPECT_LT(*ids.rbegin(), economy_runtime.next_event_id.peek());

    commit_authoritative_world_changes();

    EXPECT_EQ(static_cast<std::size_t>(total), economy_runtime.events.size());
    ASSERT_EQ(static_cast<std::size_t>(total), writes.size());
    for (const auto& [id, count] : writes) {
        EXPECT_EQ(1, count) << id;
        EXPECT_TRUE(ids.contains(id)) << id;
    }
    for (std::size_t g = 1; g <= GROUPS; ++g) EXPECT_TRUE(find_active_chunk_group(g)->economic_events.events.empty()) << g;
    EXPECT_GT(economy_allocate_event_id(), *ids.rbegin());
}

}  // namespace

namespace {

// Frames of a running economy: the groups record while the main thread waits; between frames the main
// thread accepts the events, closes the day the clock left and answers a snapshot, the groups parked.
TEST_F(EconomicEventThreads, GroupsRecordBetweenTheDayClosesAndSnapshotsOfTheMainThread) {
    economy_reset_runtime(true);
    economy_initialize_runtime(0.0, 2, {}, 1, false);
    for (std::size_t g = 1; g <= GROUPS; ++g) {
        Chunk* chunk = Test_World::grass_chunk_in_a_group(chunk_key(static_cast<s64>(g) * 3, 0));
        Fobble fobble{};
        fobble.entity.id = 100 + g;
        fobble.entity.owner_id = g;
        fobble.entity.lifecycle_state = ENTITY_STATE::NONE;
        fobble.entity.p = tile_to_world_center(world_tile(chunk->key.x * 32 + 15, 15));
        ASSERT_TRUE(entity_storage_add(&chunk->group->entities, fobble));
        register_entity_in_group(100 + g, chunk->group);
    }
    constexpr f64 DAY = 86400.0;
    std::map<s64, s64> recorded_on;  // day -> events
    for (s64 frame = 0; frame < 4; ++frame) {
        const s64 day = 2 + frame;
        world.clock.elapsed_game_seconds = static_cast<f64>(day - 1) * DAY + 100.0;
        const s64 before = [] {
            s64 sum = 0;
            for (s64 count : recorded) sum += count;
            return sum;
        }();
        run_chunk_groups(0.02);
        s64 after = 0;
        for (s64 count : recorded) after += count;
        recorded_on[day] = after - before;
        commit_authoritative_world_changes();
        economy_advance_day(world.clock.elapsed_game_seconds);
        const EconomySnapshot snapshot = economy_build_snapshot(1, world.clock.elapsed_game_seconds);
        EXPECT_EQ(recorded_on[day], snapshot.nominal_gdp.event_count) << day;
        EXPECT_EQ(day, economy_runtime.open_day);
    }
    for (s64 day = 2; day < 5; ++day) {
        const EconomicDailyRecord* record = economy_daily_record(day);
        ASSERT_NE(nullptr, record) << day;
        EXPECT_EQ(recorded_on[day], record->gdp.event_count) << day;
        EXPECT_TRUE(record->gdp.valid) << day;
    }
}

}  // namespace
