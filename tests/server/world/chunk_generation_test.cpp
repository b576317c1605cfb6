// Chunk generation without a database: queueing through `ensure_server_chunk_generation`, the workers, and
// the integrate stage's intake of completed jobs (`pre_update`).

#include "engine/platform/clock.h"
#include "game/simulation/chunk_group_step.h"
#include "game/simulation/generated_ids.h"
#include "game/chunk/terrain.h"
#include "game/chunk/tilemap.h"
#include "game/chunk/world_tile_chance.h"
#include "game/entity/entity_lookups.h"
#include "game/player/authoritative_players.h"
#include "game/task/task_manager.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/adapters/world/chunk_lifecycle_port.h"
#include "targets/server/adapters/world/generated_chunk_integration.h"
#include "targets/server/adapters/server_hooks.h"
#include "targets/server/runtime_state.h"
#include "tests/support/log_capture.h"
#include "tests/support/test_world.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <thread>

namespace {

// Drives real worker threads from the test thread. A test requests chunks, the workers fill jobs,
// and a chunk turns READY only when the test calls `pre_update`, which takes completed jobs in.
// Results are read from the chunk, its group, the captured log and the snapshot list, and expected
// contents come from generating the same key standalone. Some tests wrap `generate_chunk_async` in
// a procedure of their own to provoke a special case. The pool, tile map, waiters, snapshots and
// intake budget are global, so the fixture has to put them back after each test.
constexpr u64 GENERATED_BIT = 0x4000000000000000ull;

// Compared with what the pool produces for the same key, which relies on a key giving the same
// counts every time.
struct Standalone_Counts {
    s64 blocks = 0;
    s64 creatures = 0;
};

// What generation puts into a chunk of the key, on a chunk outside the tile map.
Standalone_Counts generate_standalone(chunk_key key) {
    auto chunk = std::make_unique<Chunk>();
    chunk->key = key;
    EntityStorage creatures;
    generate_chunk(chunk.get(), &creatures);
    // The counts are copied out before the two storages they come from are reset.
    Standalone_Counts counts{static_cast<s64>(chunk->blocks.count), static_cast<s64>(creatures.count)};
    reset_entity_storage(&creatures);
    reset_block_storage(&chunk->blocks);
    return counts;
}

// Tests start the pool themselves, so that they can request chunks before it runs or give it
// another procedure.
struct Chunk_Generation : testing::Test {
    Test_World world;
    // Held by pointer so that capturing starts and ends at chosen points of SetUp and TearDown,
    // not with the fixture's own lifetime.
    std::unique_ptr<Log_Capture> log;

    void SetUp() override {
        world.start();
        init_world_tile_chance();
        install_chunk_lifecycle_hooks(server_chunk_lifecycle_hooks());
        // Made before the pool starts, so that the workers' lines are captured too.
        log = std::make_unique<Log_Capture>();
        // Each frame takes in every completed job, however slow the machine, unless a test sets a budget.
        generated_chunk_intake_budget_seconds = 1e9;
    }
    // The stop comes before the other resets because workers may still be running jobs; the log,
    // the hooks and the world must outlast them. The budget is restored because it is a global
    // that the next test would inherit.
    void TearDown() override {
        generated_chunk_intake_budget_seconds = GENERATED_CHUNK_INTAKE_BUDGET_SECONDS;
        stop_server_chunk_generation();
        // Jobs that a frame has taken from the workers but not yet integrated sit in this backlog,
        // and the stop has to clear them too.
        EXPECT_EQ(completed_chunk_generation_backlog(), 0) << "the stop frees the jobs not taken in";
        reset_pending_chunk_snapshots();
        reset_server_chunk_waiters();
        deinit_authoritative_players();
        log.reset();
        install_chunk_lifecycle_hooks({});
        world.stop();
    }

    // The pool as a server without a database runs it: no connections in the data slots.
    static void start_pool(Chunk_Generation_Pool::Procedure procedure = generate_chunk_async) {
        // `create` sets the pool up and `start` lets it run. A server with a database would fill
        // the data slots between the two.
        chunk_generation_pool.create({.worker_count = CHUNK_GENERATION_WORKERS,
                                      .procedure = procedure,
                                      .work_stealing = true,
                                      .temporary_storage_bytes = CHUNK_GENERATION_TEMPORARY_STORAGE_BYTES,
                                      .thread_name = "chunk_gen"});
        chunk_generation_pool.start();
    }

    // Runs the integrate hook, as frames would, until the condition holds; false after 30 s.
    static bool integrate_until(const std::function<bool()>& done) {
        const f64 deadline = clock_seconds() + 30.0;
        while (clock_seconds() < deadline) {
            // The intake runs before the condition is checked, so a state set by this pass is seen
            // at once and at least one intake happens before success.
            pre_update();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // The first key from (x0, 0) along x whose chunk has both blocks and creatures.
    static chunk_key key_with_creatures(s64 x0) {
        // The search includes x0 itself and ends only on a match. From x0 = 10 it tries (10, 0),
        // (11, 0) and so on, generating each chunk and discarding it.
        for (s64 x = x0;; ++x) {
            Standalone_Counts counts = generate_standalone({x, 0});
            if (counts.blocks > 0 && counts.creatures > 0) return {x, 0};
        }
    }

    // Gives the first matching line. For a missing text it returns npos, the largest value, which
    // would compare as later than any real line, so callers must rule it out before comparing
    // positions.
    std::size_t line_index(std::string_view text) const {
        std::vector<std::string> lines = log->lines();
        for (std::size_t i = 0; i < lines.size(); ++i)
            if (lines[i].find(text) != std::string::npos) return i;
        return std::string::npos;
    }
};

TEST_F(Chunk_Generation, ARequestedChunkBecomesReadyInAGroupWithGeneratedIds) {
    const chunk_key key = key_with_creatures(0);
    const Standalone_Counts expected = generate_standalone(key);
    // Drops whatever the standalone runs logged for this key, so that the searches below find the
    // worker's lines.
    log->clear();
    start_pool();
    Chunk* chunk = ensure_server_chunk_generation(key, 0, false);
    ASSERT_NE(chunk, nullptr);
    // Holds even if a worker has already finished, because no `pre_update` has run yet.
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    ASSERT_TRUE(integrate_until([&] { return chunk->generation_state == ChunkGenerationState::READY; })) << log->text();

    ASSERT_NE(chunk->group, nullptr);
    EXPECT_EQ(chunk->chunk_group, chunk->group->id);
    EXPECT_NE(std::find(chunk->group->chunks.begin(), chunk->group->chunks.end(), key), chunk->group->chunks.end());
    // The stored count is checked here, and below the records of each kind are added up. Both must
    // give the standalone number, so a count out of step with the buckets shows.
    EXPECT_EQ(static_cast<s64>(chunk->blocks.count), expected.blocks);
    s64 blocks = 0;
    for_each_type(Block_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(&chunk->blocks), [&](Kind& record) {
            const Block& block = family_base<Block>(record);
            blocks += 1;
            // Bit 62 is set in ids given out by generation; the test looks only at that bit, not
            // at the rest of the id.
            EXPECT_TRUE(block.id & GENERATED_BIT) << block.id;
            chunk_key found;
            // The block must also be reachable by id through the world's lookup, not merely be
            // stored in the chunk.
            EXPECT_TRUE(find_block_chunk_key(block.id, &found));
        });
    });
    EXPECT_EQ(blocks, expected.blocks);
    // Creatures move from the job into the group's storage. The group's total equals the chunk's
    // own creatures because this is the only chunk requested.
    EXPECT_EQ(static_cast<s64>(chunk->group->entities.count), expected.creatures);
    for_each_type(Entity_Kinds{}, [&]<class Kind>() {
        bucket_array_for_each(&kind_array<Kind>(&chunk->group->entities), [&](Kind& record) {
            const Entity& entity = family_base<Entity>(record);
            EXPECT_TRUE(entity.id & GENERATED_BIT) << entity.id;
            chunk_group_id group = 0;
            EXPECT_TRUE(find_entity_chunk_group_id(entity.id, &group));
            EXPECT_EQ(group, chunk->group->id);
        });
    });

    // The chunk's story in order: queued, generated on a worker, taken back, joined to a group, timed.
    const std::string k = "(" + std::to_string(key.x) + ", 0)";
    // Each entry is the position of the first line with that text. The serial and group numbers
    // are not known beforehand, so those texts stop just before them.
    const std::size_t steps[] = {line_index("chunk.timeline server_generation_queued key=" + k + " serial="),
                                 line_index("Generating chunk " + k),
                                 line_index("chunk.timeline server_generation_complete key=" + k + " serial="),
                                 line_index("gen-complete: chunk " + k + " assigning group (entities=" +
                                            std::to_string(expected.creatures) + ")"),
                                 line_index("gen-complete: chunk " + k + " -> group "),
                                 line_index("gen-complete frame timing frame=")};
    for (std::size_t i = 0; i < std::size(steps); ++i) {
        // Asserted before the comparison, since npos on the right-hand side would pass as a later
        // line. Six steps give five comparisons.
        ASSERT_NE(steps[i], std::string::npos) << "step " << i << "\n" << log->text();
        if (i > 0) {
            EXPECT_LT(steps[i - 1], steps[i]) << "step " << i << "\n" << log->text();
        }
    }
    EXPECT_TRUE(log->contains("integrated=1 missing=0"));
}

TEST_F(Chunk_Generation, ASecondCallQueuesNothingAndAFullTileMapGivesNull) {
    start_pool();
    Chunk* first = ensure_server_chunk_generation({4, 4}, 0, true);
    Chunk* second = ensure_server_chunk_generation({4, 4}, 0, true);
    EXPECT_EQ(first, second);
    EXPECT_EQ(log->matching("server_generation_queued key=(4, 4)").size(), 1u);
    ASSERT_TRUE(integrate_until([&] { return first->generation_state == ChunkGenerationState::READY; }));
    // This counts frame lines rather than jobs, but a second job would show either as another such
    // line or as a count other than one.
    EXPECT_EQ(log->matching("integrated=").size(), 1u) << "one job came back";
    EXPECT_EQ(ensure_server_chunk_generation({4, 4}, 0, true), first) << "a READY chunk is returned as it is";

    // Fills the table exactly to its limit, starting from its present size. With one chunk in it
    // the first filler is (1001, 0), far from the keys requested here.
    for (s64 i = static_cast<s64>(world_tilemap.chunk_table.size()); i < TILEMAP_CHUNK_LIMIT; ++i) init_chunk({1000 + i, 0});
    EXPECT_EQ(ensure_server_chunk_generation({-5, -5}, 0, true), nullptr);
    // The refused request must not leave a half-made entry behind.
    EXPECT_EQ(get_chunk(chunk_key(-5, -5)), nullptr);
}

TEST_F(Chunk_Generation, ChunksStayEmptyUntilThePoolRuns) {
    Chunk* chunk = ensure_server_chunk_generation({2, 2}, 0, false);
    ASSERT_NE(chunk, nullptr);
    // The request creates the chunk in the tile map even though nothing can generate it yet.
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::EMPTY);
    start_pool();
    // Asking again finds the same chunk still EMPTY and now queues it, so an early request does
    // not block a later one.
    EXPECT_EQ(ensure_server_chunk_generation({2, 2}, 0, false)->generation_state, ChunkGenerationState::GENERATING_TILES);
}

TEST_F(Chunk_Generation, AJobWhoseChunkChangedIsCountedMissingAndLeavesTheChunk) {
    const chunk_key key = key_with_creatures(10);
    const Standalone_Counts expected = generate_standalone(key);
    start_pool();
    Chunk* chunk = ensure_server_chunk_generation(key, 0, false);
    // Another incarnation of the chunk, as after its removal and re-creation.
    chunk->generation_serial += 1000;
    // The wait is on the log because this chunk never becomes READY.
    ASSERT_TRUE(integrate_until([&] { return log->contains("MISSING"); }));
    const std::string k = "(" + std::to_string(key.x) + ", 0)";
    EXPECT_TRUE(log->contains("gen-complete: chunk " + k + " MISSING from tilemap; skipping (entities=" +
                              std::to_string(expected.creatures) + ")"))
        << log->text();
    EXPECT_TRUE(log->contains("integrated=0 missing=1"));
    // The stale job must not touch the state: the chunk stays as it was, without a group.
    EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    EXPECT_EQ(chunk->group, nullptr);
    EXPECT_FALSE(log->contains("server_generation_complete"));
}

// Generation as usual, then every cow of the job a second time under the same id.
WORKER_POOL_STATUS generate_with_twin_cows(Chunk_Generation_Pool& pool, s64 worker, ChunkGenerationJob* job) {
    WORKER_POOL_STATUS status = generate_chunk_async(pool, worker, job);
    std::vector<Cow> cows;
    // The cows are copied out first, because adding to the storage while walking it could visit
    // the new records as well. Two cows become four records under two ids.
    bucket_array_for_each(&kind_array<Cow>(job->generated_creatures), [&](Cow& cow) { cows.push_back(cow); });
    for (const Cow& cow : cows) entity_storage_add(job->generated_creatures, cow);
    return status;
}

TEST_F(Chunk_Generation, ACreatureWhoseIdIsTakenIsRefusedAndTheChunkGoesOn) {
    // The first key whose chunk has a cow.
    chunk_key key{0, 0};
    // A search of its own, because `key_with_creatures` settles for any creature and this test
    // needs a cow.
    for (s64 x = 0;; ++x) {
        auto chunk = std::make_unique<Chunk>();
        chunk->key = {x, 3};
        EntityStorage creatures;
        generate_chunk(chunk.get(), &creatures);
        s64 cows = 0;
        bucket_array_for_each(&kind_array<Cow>(&creatures), [&](Cow&) { cows += 1; });
        const bool has_cow = cows > 0;
        // Both storages are reset before the loop can break, so the matching round cleans up like
        // the others.
        reset_entity_storage(&creatures);
        reset_block_storage(&chunk->blocks);
        if (has_cow) {
            key = {x, 3};
            break;
        }
    }
    log->clear();
    start_pool(generate_with_twin_cows);
    Chunk* chunk = ensure_server_chunk_generation(key, 0, false);
    ASSERT_TRUE(integrate_until([&] { return chunk->generation_state == ChunkGenerationState::READY; }));
    EXPECT_GE(log->matching("[Error] [Content] Failed to attach generated Cow: DUPLICATE_ID").size(), 1u) << log->text();
    // The group must hold one cow for each id. With n cows generated, 2n are offered, n are
    // attached and n refused, so the number of error lines equals the number of cows left.
    s64 cows = 0;
    bucket_array_for_each(&kind_array<Cow>(&chunk->group->entities), [&](Cow&) { cows += 1; });
    EXPECT_EQ(log->matching("Failed to attach generated Cow").size(), static_cast<std::size_t>(cows));
}

// Generation as usual, with the worker's two stamps swapped.
WORKER_POOL_STATUS generate_with_swapped_stamps(Chunk_Generation_Pool& pool, s64 worker, ChunkGenerationJob* job) {
    WORKER_POOL_STATUS status = generate_chunk_async(pool, worker, job);
    // The finish now lies before the start. A job that ran from 10.000 to 10.005 would come out at
    // -5 ms.
    std::swap(job->started_at, job->finished_at);
    return status;
}

TEST_F(Chunk_Generation, TimingsCountFromTheirStampsAndOneFrameLineCoversItsJobs) {
    start_pool(generate_with_swapped_stamps);
    pre_update();
    EXPECT_FALSE(log->contains("gen-complete")) << "no line without a job";

    Chunk* a = ensure_server_chunk_generation({7, 1}, 0, false);
    Chunk* b = ensure_server_chunk_generation({7, 2}, 0, false);
    const f64 deadline = clock_seconds() + 30.0;
    // Waits on the pool's own count without calling `pre_update`, so that both jobs are still
    // there for a single frame to take in. `integrate_until` could take them in two frames.
    while (chunk_generation_pool.completed_count() < 2 && clock_seconds() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    ASSERT_EQ(chunk_generation_pool.completed_count(), 2);
    pre_update();
    EXPECT_EQ(a->generation_state, ChunkGenerationState::READY);
    EXPECT_EQ(b->generation_state, ChunkGenerationState::READY);
    for (const std::string& line : log->matching("server_generation_complete")) {
        // A negative duration has to be shown as 0. The trailing space keeps a value such as 0.4
        // from matching.
        EXPECT_NE(line.find(" worker_ms=0 "), std::string::npos) << line;
    }
    std::vector<std::string> frames = log->matching("gen-complete frame timing");
    // Two jobs in one frame share a single line, which carries their total.
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_NE(frames[0].find("integrated=2 missing=0"), std::string::npos) << frames[0];
    const std::size_t before = log->lines().size();
    pre_update();
    EXPECT_EQ(log->lines().size(), before) << "a frame without completed jobs writes nothing";
}

// A frame whose budget is spent takes in no more jobs; those left wait, in the order they completed,
// before the jobs that complete later, and a stop frees those still waiting.
TEST_F(Chunk_Generation, AFrameTakesInJobsWithinItsBudgetAndTheRestWaitInTheirOrder) {
    // A spent budget still lets one job through, so chunks keep arriving, one a frame, even at
    // zero.
    generated_chunk_intake_budget_seconds = 0.0;  // one job a frame
    start_pool();
    auto wait_completed = [](s64 count) {
        const f64 deadline = clock_seconds() + 30.0;
        while (chunk_generation_pool.completed_count() < count && clock_seconds() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        // Compares for equality, so more completed jobs than expected fail the wait too.
        return chunk_generation_pool.completed_count() == count;
    };
    auto ready = [](const std::vector<Chunk*>& chunks) {
        s64 count = 0;
        for (Chunk* chunk : chunks) count += chunk->generation_state == ChunkGenerationState::READY ? 1 : 0;
        return count;
    };
    std::vector<Chunk*> first;
    for (s64 i = 0; i < 3; ++i) first.push_back(ensure_server_chunk_generation({i, 5}, 0, false));
    ASSERT_TRUE(wait_completed(3));
    pre_update();
    // Which of the three completed first depends on the workers, so the test counts READY chunks
    // instead of naming one.
    EXPECT_EQ(ready(first), 1);
    // The frame took all three jobs from the pool, integrated one and kept two.
    EXPECT_EQ(completed_chunk_generation_backlog(), 2);
    EXPECT_TRUE(log->contains("integrated=1 missing=0"));

    Chunk* later = ensure_server_chunk_generation({9, 5}, 0, false);
    // The pool's count starts again from zero because the first three jobs have left it, so the
    // one seen here is the later chunk's.
    ASSERT_TRUE(wait_completed(1));
    // Three jobs are now waiting: two in the backlog and the later one in the pool. These two
    // frames must use up the backlog, and the third frame reaches the later chunk.
    pre_update();
    pre_update();
    EXPECT_EQ(ready(first), 3) << "the jobs completed first are taken in first";
    EXPECT_EQ(later->generation_state, ChunkGenerationState::GENERATING_TILES);
    pre_update();
    EXPECT_EQ(later->generation_state, ChunkGenerationState::READY);
    // One frame for the first job, two for the backlog and one for the later chunk make four.
    EXPECT_EQ(log->matching("gen-complete frame timing").size(), 4u) << "one line a frame that took in a job";

    // Two more completed and taken from the workers, one taken in: the stop frees the other.
    ensure_server_chunk_generation({10, 5}, 0, false);
    ensure_server_chunk_generation({11, 5}, 0, false);
    ASSERT_TRUE(wait_completed(2));
    pre_update();
    // One job is left here on purpose; TearDown checks that the stop brings the backlog to zero.
    EXPECT_EQ(completed_chunk_generation_backlog(), 1);
}

// Generation that takes a while, counting the jobs begun and ended, so that a stop finds jobs running.
std::atomic<s64> slow_jobs_begun{0};
// Both counters are atomic because the workers raise them while the test thread reads. They have
// namespace scope because the procedure is a plain function, so the test resets them itself.
std::atomic<s64> slow_jobs_ended{0};

// A job counts as begun before the sleep and as ended only after generation, so between the two
// the counters differ by the jobs still running.
WORKER_POOL_STATUS generate_slowly(Chunk_Generation_Pool& pool, s64 worker, ChunkGenerationJob* job) {
    slow_jobs_begun += 1;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    WORKER_POOL_STATUS status = generate_chunk_async(pool, worker, job);
    slow_jobs_ended += 1;
    return status;
}

TEST_F(Chunk_Generation, AStopDropsQueuedAndRunningJobsAndLeavesTheirChunksGenerating) {
    slow_jobs_begun = 0;
    slow_jobs_ended = 0;
    start_pool(generate_slowly);
    std::vector<Chunk*> chunks;
    // Far more jobs than workers: eight workers need at least 8 rounds of 50 ms, about 400 ms, so
    // a stop right after the first job begins finds many still queued.
    for (s64 i = 0; i < 64; ++i) chunks.push_back(ensure_server_chunk_generation({i, -9}, 0, false));
    const f64 deadline = clock_seconds() + 30.0;
    while (slow_jobs_begun == 0 && clock_seconds() < deadline) std::this_thread::yield();
    // Without a job begun, the equality after the stop would hold trivially as 0 == 0.
    ASSERT_GT(slow_jobs_begun, 0);
    stop_server_chunk_generation();
    // Every job a worker began was finished before the stop returned; the rest were never begun. The
    // address sanitizer's leak check shows that every job was freed.
    EXPECT_EQ(slow_jobs_ended, slow_jobs_begun);
    EXPECT_LT(slow_jobs_begun, 64);
    EXPECT_FALSE(chunk_generation_pool.created());
    // A stop does not set the state back, neither for chunks whose job was dropped in the queue
    // nor for those whose job had finished.
    for (Chunk* chunk : chunks) EXPECT_EQ(chunk->generation_state, ChunkGenerationState::GENERATING_TILES);
    pre_update();
    EXPECT_FALSE(log->contains("gen-complete")) << "nothing comes back after a stop";
    // Stopping again with no pool left is allowed; TearDown relies on this as well.
    stop_server_chunk_generation();
}

TEST_F(Chunk_Generation, ChunksGeneratedDuringFramesJoinTheRunningGroups) {
    start_pool();
    std::vector<Chunk*> chunks;
    s64 requested = 0;
    const f64 deadline = clock_seconds() + 60.0;
    auto all_ready = [&] {
        // The size check is needed because `all_of` is true for an empty list, which would end the
        // loop before the first request.
        return chunks.size() == 64 && std::all_of(chunks.begin(), chunks.end(), [](Chunk* c) {
                   return c->generation_state == ChunkGenerationState::READY;
               });
    };
    while (!all_ready() && clock_seconds() < deadline) {
        // A frame's order: requests, the intake, then the groups step over what joined them.
        for (s64 i = 0; i < 4 && requested < 64; ++i, ++requested) {
            // Numbers 0 to 63 map onto an 8 by 8 square, for instance 13 to (5, 1). At four a
            // frame the requests spread over 16 frames, so chunks join while groups are already
            // stepping.
            chunks.push_back(ensure_server_chunk_generation({requested % 8, requested / 8}, 0, true));
        }
        pre_update();
        run_chunk_groups(1.0 / 60.0);
    }
    ASSERT_TRUE(all_ready());
    s64 in_groups = 0;
    // The total is checked, not the number of groups, which may vary. A chunk missing from the
    // groups or listed twice would change the sum.
    for (ChunkGroup* group : world_tilemap.active_groups) in_groups += static_cast<s64>(group->chunks.size());
    EXPECT_EQ(in_groups, 64);
}

TEST_F(Chunk_Generation, WaitingPlayersGetTheSnapshotInTheirOrderOnceTheChunkIsReady) {
    // The players must exist before they ask, as an unknown id is not listed. The order 3, 1, 2
    // tells order of request apart from order of id.
    for (player_id id : {3, 1, 2}) authoritative_players[id].id = id;
    start_pool();
    Chunk* chunk = ensure_server_chunk_generation({5, 7}, 3, true);
    ensure_server_chunk_generation({5, 7}, 1, true);
    ensure_server_chunk_generation({5, 7}, 2, true);
    ensure_server_chunk_generation({5, 7}, 1, true);  // listed once
    ensure_server_chunk_generation({5, 7}, 0, true);  // nobody
    ensure_server_chunk_generation({5, 7}, 99, true);  // no such player: no waiter
    // Six requests leave three waiters: the repeated 1, the 0 and the unknown 99 add nothing.
    EXPECT_EQ(server_chunk_waiter_count({5, 7}), 3);
    EXPECT_TRUE(pending_chunk_snapshots.empty()) << "no snapshot of a chunk still generating";
    ASSERT_TRUE(integrate_until([&] { return chunk->generation_state == ChunkGenerationState::READY; }));
    // The frame that makes the chunk READY also turns its waiters into pending snapshots, so no
    // further frame is needed.
    ASSERT_EQ(pending_chunk_snapshots.size(), 3u);
    EXPECT_EQ(pending_chunk_snapshots[0].player_id, 3u);
    EXPECT_EQ(pending_chunk_snapshots[1].player_id, 1u);
    EXPECT_EQ(pending_chunk_snapshots[2].player_id, 2u);
    for (const PendingChunkSnapshot& pending : pending_chunk_snapshots) EXPECT_EQ(pending.chunk_key, chunk_key(5, 7));
    EXPECT_TRUE(log->contains("gen-complete: chunk (5, 7) done (3 players)")) << log->text();
    EXPECT_EQ(server_chunk_waiter_list({5, 7}, false), nullptr) << "the list is consumed";

    // A READY chunk: a snapshot for a player who wants one, nothing otherwise.
    reset_pending_chunk_snapshots();
    // A snapshot needs both a player and the wish for one. This call lacks the wish and the next
    // lacks the player.
    ensure_server_chunk_generation({5, 7}, 1, false);
    ensure_server_chunk_generation({5, 7}, 0, true);
    EXPECT_TRUE(pending_chunk_snapshots.empty());
    ensure_server_chunk_generation({5, 7}, 2, true);
    // With the chunk READY the snapshot is pending as soon as the call returns, without a waiter
    // or a frame in between.
    ASSERT_EQ(pending_chunk_snapshots.size(), 1u);
    EXPECT_EQ(pending_chunk_snapshots[0].player_id, 2u);
}

TEST_F(Chunk_Generation, AChunkNobodyWaitsForBecomesReadyWithoutASnapshot) {
    start_pool();
    // The snapshot flag is set, but id 0 stands for nobody, so no waiter is recorded.
    Chunk* chunk = ensure_server_chunk_generation({-6, 2}, 0, true);
    ASSERT_TRUE(integrate_until([&] { return chunk->generation_state == ChunkGenerationState::READY; }));
    EXPECT_TRUE(pending_chunk_snapshots.empty());
    EXPECT_TRUE(log->contains("gen-complete: chunk (-6, 2) done (0 players)"));
}

}  // namespace
