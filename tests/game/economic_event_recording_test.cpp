// Production events as the chunk groups record them: lines, ids (taken, kept, raised past), the time stamp
// and the committed change in the group's journal.

#include "game/chunk/chunk_group.h"
#include "game/economy/economy_ledger.h"
#include "game/object/records/item.h"
#include "game/object/empty.h"
#include "game/world_clock/world_clock.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <set>
#include <thread>
#include <vector>

namespace {

class Economic_Event_Recording : public ::testing::Test {
protected:
    void SetUp() override {
        economy_reset_runtime(false);
        bind_world_runtime({.world_clock = &clock});
        group.id = 3;
        group.active = true;
    }
    void TearDown() override {
        bind_world_runtime({});
        economy_reset_runtime(false);
    }

    static EconomicProductionEvent event_with_lines(int lines) {
        EconomicProductionEvent event;
        event.producer_id = 7;
        for (int i = 0; i < lines; ++i)
            EXPECT_TRUE(add_production_event_line(&event, type_of<Log>(), 1 + i, ECONOMIC_FLOW_DIRECTION::OUTPUT));
        return event;
    }

    WorldClock clock{.elapsed_game_seconds = 90000.5};
    ChunkGroup group;
};

TEST_F(Economic_Event_Recording, LinesAreRefusedPastTheLimitAndForEmptyInput) {
    EconomicProductionEvent event = event_with_lines(ECONOMIC_PRODUCTION_LINE_LIMIT);
    EXPECT_EQ(32, event.line_count);
    EXPECT_FALSE(add_production_event_line(&event, type_of<Log>(), 1, ECONOMIC_FLOW_DIRECTION::INPUT));
    EXPECT_EQ(32, event.line_count);
    EXPECT_EQ(32, event.lines[31].quantity);

    struct Case { const char* name; const TypeInfo* kind; s64 quantity; s32 line_count; };
    for (const Case& c : {Case{"no kind", nullptr, 1, 0}, Case{"Empty", type_of<Empty>(), 1, 0},
                          Case{"zero", type_of<Log>(), 0, 0}, Case{"negative", type_of<Log>(), -4, 0},
                          Case{"negative count", type_of<Log>(), 1, -1}}) {
        EconomicProductionEvent fresh;
        fresh.line_count = c.line_count;
        EXPECT_FALSE(add_production_event_line(&fresh, c.kind, c.quantity, ECONOMIC_FLOW_DIRECTION::INPUT)) << c.name;
        EXPECT_EQ(c.line_count, fresh.line_count) << c.name;
    }
    EXPECT_FALSE(add_production_event_line(nullptr, type_of<Log>(), 1, ECONOMIC_FLOW_DIRECTION::INPUT));

    EconomicProductionEvent two;
    ASSERT_TRUE(add_production_event_line(&two, type_of<Flour>(), 2, ECONOMIC_FLOW_DIRECTION::INPUT));
    ASSERT_TRUE(add_production_event_line(&two, type_of<Bread>(), 1, ECONOMIC_FLOW_DIRECTION::OUTPUT));
    EXPECT_EQ(type_of<Flour>(), two.lines[0].item_type);
    EXPECT_EQ(ECONOMIC_FLOW_DIRECTION::OUTPUT, two.lines[1].direction);
}

TEST_F(Economic_Event_Recording, RecordingStampsIdsTimeAndPublishesOneCreate) {
    // Refused without an id taken: no group, no producer, no lines.
    EconomicProductionEvent no_producer = event_with_lines(1);
    no_producer.producer_id = 0;
    EXPECT_EQ(0u, record_economic_production_event(nullptr, event_with_lines(1)));
    EXPECT_EQ(0u, record_economic_production_event(&group, no_producer));
    EXPECT_EQ(0u, record_economic_production_event(&group, event_with_lines(0)));
    EXPECT_EQ(1u, economy_runtime.next_event_id.peek());
    EXPECT_TRUE(group.economic_events.events.empty());
    EXPECT_TRUE(group.committed_changes.changes.empty());

    economic_event_id first = record_economic_production_event(&group, event_with_lines(2));
    EXPECT_EQ(1u, first);
    ASSERT_EQ(1u, group.economic_events.events.size());
    EXPECT_EQ(clock.elapsed_game_seconds, group.economic_events.events[0].game_created);
    ASSERT_EQ(1u, group.committed_changes.changes.size());
    EXPECT_EQ((CommittedWorldChange{CommittedWorldObjectKind::ECONOMIC_PRODUCTION, CommittedWorldOperation::CREATE, 1, 1, 3}),
              group.committed_changes.changes[0]);

    // A given id is kept and the counter raised past it; a given time is kept.
    economy_runtime.next_event_id.set(10);
    EconomicProductionEvent kept = event_with_lines(1);
    kept.id = 500;
    kept.game_created = 12.5;
    EXPECT_EQ(500u, record_economic_production_event(&group, kept));
    EXPECT_EQ(12.5, group.economic_events.events[1].game_created);
    EXPECT_EQ(501u, economy_allocate_event_id());
    // A lower known id never lowers it; acceptance raises it too.
    economy_remember_event_id(20);
    EXPECT_EQ(502u, economy_runtime.next_event_id.peek());
    EconomicProductionEvent accepted = event_with_lines(1);
    accepted.id = 900;
    accepted.game_created = 1.0;
    EXPECT_TRUE(economy_accept_production_event(accepted, false));
    EXPECT_EQ(901u, economy_allocate_event_id());
}

// Each group hands out ids of its own reserved block, so the ids are unique and rise within a group, but
// are not dense across groups.
TEST_F(Economic_Event_Recording, EightGroupsRecordingAtOnceGetDistinctIds) {
    constexpr int PER_GROUP = 2000;
    std::vector<std::unique_ptr<ChunkGroup>> groups;
    for (int g = 0; g < 8; ++g) {
        groups.push_back(std::make_unique<ChunkGroup>());
        groups.back()->id = g + 1;
    }
    std::vector<std::thread> threads;
    for (int g = 0; g < 8; ++g) {
        threads.emplace_back([&, g] {
            for (int i = 0; i < PER_GROUP; ++i) record_economic_production_event(groups[g].get(), event_with_lines(1));
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<economic_event_id> ids;
    for (const auto& g : groups) {
        ASSERT_EQ(static_cast<std::size_t>(PER_GROUP), g->economic_events.events.size());
        ASSERT_EQ(static_cast<std::size_t>(PER_GROUP), g->committed_changes.changes.size());
        economic_event_id previous = 0;
        for (const EconomicProductionEvent& event : g->economic_events.events) {
            EXPECT_GT(event.id, previous) << "group " << g->id;
            previous = event.id;
            ids.insert(event.id);
        }
        for (std::size_t i = 0; i < g->committed_changes.changes.size(); ++i) {
            EXPECT_EQ(g->id, g->committed_changes.changes[i].scope_id);
            EXPECT_EQ(g->economic_events.events[i].id, g->committed_changes.changes[i].id);
        }
    }
    EXPECT_EQ(static_cast<std::size_t>(8 * PER_GROUP), ids.size());
    EXPECT_GE(*ids.begin(), 1u);
    // No id lies at or above the counter: whatever is handed out next is new.
    EXPECT_LT(*ids.rbegin(), economy_runtime.next_event_id.peek());
}

// A group's reserved ids must not outlive what made them safe: ids remembered above the counter (the stored
// ones at start-up, an event with its own id) and a reset of the economy both send the group to the counter
// again.
TEST_F(Economic_Event_Recording, ARaisedOrResetCounterIsFollowedByTheGroups) {
    ChunkGroup other;
    other.id = 4;
    EXPECT_EQ(1u, record_economic_production_event(&group, event_with_lines(1)));
    EXPECT_EQ(2u, record_economic_production_event(&group, event_with_lines(1)));
    const economic_event_id other_first = record_economic_production_event(&other, event_with_lines(1));
    EXPECT_GT(other_first, 2u);

    // Below the counter: already handed out, nothing changes.
    economy_remember_event_id(1);
    EXPECT_EQ(3u, record_economic_production_event(&group, event_with_lines(1)));

    // The stored ids of a restart lie above everything reserved.
    economy_remember_event_id(5000);
    EXPECT_EQ(5001u, record_economic_production_event(&group, event_with_lines(1)));
    const economic_event_id other_next = record_economic_production_event(&other, event_with_lines(1));
    EXPECT_GT(other_next, 5001u);

    // An event that comes with its own id above the counter does the same for every group.
    EconomicProductionEvent own = event_with_lines(1);
    own.id = 9000;
    EXPECT_EQ(9000u, record_economic_production_event(&other, own));
    EXPECT_EQ(9001u, record_economic_production_event(&group, event_with_lines(1)));

    // After a reset the ids start again at 1, and the old blocks are not used.
    economy_reset_runtime(false);
    EXPECT_EQ(1u, record_economic_production_event(&other, event_with_lines(1)));
    EXPECT_GT(record_economic_production_event(&group, event_with_lines(1)), 1u);
    EXPECT_LT(record_economic_production_event(&group, event_with_lines(1)), 9000u);
}

}  // namespace
