/*
 * Pins down the server's runtime record: the values it starts with, and how its counters hand out
 * ids. Player and subscription ids come from plain counters that start-up primes, while item and
 * entity ids come from Id_Counter, which can also be raised past ids already in use. Several tests
 * work on the global record that the whole process shares, so they set the counters they need
 * first and put them back to 1 afterwards.
 */
#include "targets/server/runtime_state.h"

#include "definitions/logger.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

namespace {

TEST(Runtime_State, InitialValues) {
    // A fresh record carries exactly the initial values the global instance has from process start.
    Server_Runtime_State fresh;
    EXPECT_EQ(fresh.fixed_step, 1.0f / 240.0f);
    EXPECT_EQ(fresh.elapsed_seconds, 0.0);
    EXPECT_EQ(fresh.time_scale, 1.0);
    EXPECT_EQ(fresh.replication_accumulator, 0.0);
    EXPECT_EQ(fresh.replication_interval, 0.1);
    EXPECT_EQ(fresh.frame_counter, 0u);
    EXPECT_EQ(fresh.clock.elapsed_game_seconds, 21600.0);
    EXPECT_EQ(fresh.clock.rate, 1.0);
    EXPECT_EQ(fresh.last_world_clock_broadcast, 0.0);
    EXPECT_EQ(fresh.last_world_clock_persist, 0.0);
    for (const Id_Counter* counter : {&fresh.next_entity_id, &fresh.next_block_id, &fresh.next_item_id,
                                      &fresh.next_task_id, &fresh.next_craft_order_id})
        EXPECT_EQ(counter->peek(), 1u);
    EXPECT_EQ(fresh.next_player_id.load(), 1);
    EXPECT_EQ(fresh.next_subscription_id.load(), 1);
    EXPECT_EQ(fresh.live_craft_order_count, 0);
    EXPECT_EQ(fresh.world_seed, 1337);
    EXPECT_TRUE(fresh.incoming_packets.empty());
    EXPECT_TRUE(fresh.chunk_subscriptions.empty());
    EXPECT_TRUE(fresh.pending_starter_states.empty());
    EXPECT_TRUE(fresh.starting_bundle_marker_retries.empty());

    // These are globals, not part of the fresh record, so the checks hold only if tests run
    // earlier in the same process restored them. The clock's 21600 seconds are 6 * 3600.
    EXPECT_TRUE(server_running.load());
    EXPECT_FALSE(server_shutdown_complete.load());
    EXPECT_EQ(server_console_event.load(), 0u);
    EXPECT_EQ(server_world_clock_seconds(), 21600.0) << "6:00 on the first game day";
}

TEST(Runtime_State, PlayerAndSubscriptionIdsAreConsecutive) {
    server_runtime_state.next_player_id = 42;  // as primed from stored users up to 41
    server_runtime_state.next_subscription_id = 1;
    EXPECT_EQ(allocate_player_id(), 42u);
    EXPECT_EQ(allocate_player_id(), 43u);
    EXPECT_EQ(allocate_subscription_id(), 1);
    EXPECT_EQ(allocate_subscription_id(), 2);
    server_runtime_state.next_player_id = 1;
    server_runtime_state.next_subscription_id = 1;
}

TEST(Runtime_State, NonPositivePlayerIdIsABrokenInvariant) {
    // The threadsafe style runs the statement in a re-executed child process, which suits a binary
    // whose other tests start threads. The zero counter and the installed logger stay in that
    // child, so nothing needs restoring here.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            install_project_logger();
            server_runtime_state.next_player_id = 0;
            allocate_player_id();
        },
        "next player id 0 is not positive");
}

TEST(Runtime_State, RaisingSkipsGeneratedIdsAndNeverLowers) {
    struct Case {
        u64 raised_past;
        u64 next;
    };
    // The steps share one counter, so their order matters. Raising past 5 makes 6 the next id,
    // raising past 3 then changes nothing, and an id carrying GENERATED_ID_BIT is ignored although
    // it is numerically far larger. Raising past 6, the very id due next, moves the counter to 7.
    const Case steps[] = {
        {0, 1}, {1, 2}, {5, 6}, {3, 6}, {GENERATED_ID_BIT | 900, 6}, {6, 7},
    };
    Id_Counter counter;
    for (const Case& step : steps) {
        counter.raise_past(step.raised_past);
        EXPECT_EQ(counter.peek(), step.next) << "after raising past " << step.raised_past;
    }
    EXPECT_EQ(counter.take(), 7u);
    EXPECT_EQ(counter.take(), 8u);
}

TEST(Runtime_State, ItemAndEntityIdsTakenFromEightThreadsAreUnique) {
    constexpr int THREADS = 8;
    constexpr int TAKES = 20000;
    server_runtime_state.next_item_id.set(1);
    server_runtime_state.next_entity_id.set(1);

    struct Taken {
        std::vector<u64> items, entities;
        u64 highest_raised = 0;
    };
    // Sized before any thread starts, so each thread fills its own element without a lock and no
    // element moves under it.
    std::vector<Taken> taken(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t, &taken] {
            Taken& mine = taken[t];
            for (int i = 0; i < TAKES; ++i) {
                mine.items.push_back(server_runtime_state.next_item_id.take());
                mine.entities.push_back(server_runtime_state.next_entity_id.take());
                // Each thread raises on every sixteenth take, 1250 times in all, at an offset set
                // by its number, so raises mix with the other threads' takes.
                if (i % 16 == t % 16) {
                    // A loaded object's id a little ahead of the counter, and a generated one that must not count.
                    u64 loaded = mine.entities.back() + 7;
                    server_runtime_state.next_entity_id.raise_past(loaded);
                    server_runtime_state.next_item_id.raise_past(mine.items.back() + 3);
                    server_runtime_state.next_entity_id.raise_past(GENERATED_ID_BIT | loaded);
                    mine.highest_raised = std::max(mine.highest_raised, loaded);
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    for (auto ids : {&Taken::items, &Taken::entities}) {
        std::vector<u64> all;
        for (const Taken& mine : taken) all.insert(all.end(), (mine.*ids).begin(), (mine.*ids).end());
        // Sorting the ids of all threads puts any duplicate next to its twin, where adjacent_find
        // sees it, and leaves the largest at the back.
        std::sort(all.begin(), all.end());
        EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end()) << "an id was handed out twice";
        // Raises leave gaps in the sequence but hand out nothing, so the total stays 8 * 20000 =
        // 160000 for each kind.
        EXPECT_EQ(all.size(), static_cast<std::size_t>(THREADS * TAKES));
        EXPECT_LT(all.back(), GENERATED_ID_BIT) << "a generated id raised a counter";
    }
    u64 highest_raised = 0;
    for (const Taken& mine : taken) highest_raised = std::max(highest_raised, mine.highest_raised);
    // Checked after the joins: a raise lost to a concurrent take could leave the counter at or
    // below a loaded id, which would later be handed out again.
    EXPECT_GT(server_runtime_state.next_entity_id.peek(), highest_raised);

    server_runtime_state.next_item_id.set(1);
    server_runtime_state.next_entity_id.set(1);
}

}  // namespace
