#include "game/block/block.h"
#include "game/simulation/committed_change_journal.h"
#include "game/simulation/committed_change_recorders.h"
#include "tests/game/journal_test_world.h"

#include <algorithm>
#include <array>
#include <random>
#include <thread>
#include <vector>

// Eight threads stand for the eight chunk groups of the parallel step: each records into every one of nine
// shared journals (eight group journals and the host journal), because the journal follows the object and
// not the thread. Shared objects are recorded by every thread; each thread also records objects of its own.
// Nothing may be lost or doubled, and every shared entry ends with the strongest operation and the largest
// revision.
TEST(JournalConcurrency, EightThreadsRecordingIntoSharedJournalsLoseNothing) {
    constexpr int THREADS = 8;
    constexpr int JOURNALS = 9;
    constexpr u64 SHARED_OBJECTS = 900;
    constexpr u64 OWN_OBJECTS = 450;
    constexpr u64 OWN_ID_BASE = 1'000'000;
    std::array<CommittedChangeJournal, JOURNALS> journals;

    auto journal_of = [&](u64 id) { return &journals[id % JOURNALS]; };
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            std::vector<u64> ids;
            for (u64 id = 1; id <= SHARED_OBJECTS; ++id) ids.push_back(id);
            for (u64 i = 0; i < OWN_OBJECTS; ++i) ids.push_back(OWN_ID_BASE * (t + 1) + i);
            std::shuffle(ids.begin(), ids.end(), std::mt19937(t));
            // Thread 0 creates the shared objects, the odd threads move them, the rest update them.
            CommittedWorldOperation operation = t == 0      ? CommittedWorldOperation::CREATE
                                                : t % 2 == 1 ? CommittedWorldOperation::MOVE
                                                             : CommittedWorldOperation::UPDATE;
            for (u64 id : ids) {
                CommittedWorldChange change{CommittedWorldObjectKind::ITEM, operation, id, u64(t + 1), 0};
                ASSERT_TRUE(record_committed_world_change(journal_of(id), change));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();

    std::size_t total = 0;
    for (int j = 0; j < JOURNALS; ++j) {
        std::vector<u64> seen;
        for (const CommittedWorldChange& entry : journals[j].changes) {
            seen.push_back(entry.id);
            EXPECT_EQ(journal_of(entry.id), &journals[j]);
            if (entry.id <= SHARED_OBJECTS) {
                EXPECT_EQ(entry.operation, CommittedWorldOperation::CREATE) << entry.id;
                EXPECT_EQ(entry.revision, u64(THREADS)) << entry.id;
            } else {
                EXPECT_EQ(entry.revision, entry.id / OWN_ID_BASE) << entry.id;
            }
        }
        std::sort(seen.begin(), seen.end());
        EXPECT_EQ(std::adjacent_find(seen.begin(), seen.end()), seen.end()) << "an identity was recorded twice";
        total += seen.size();
    }
    EXPECT_EQ(total, SHARED_OBJECTS + THREADS * OWN_OBJECTS);
}

namespace {

struct JournalConcurrencyWorld : Journal_Test_World {};

}  // namespace

// The same through a recorder: eight threads publish blocks that lie in two groups and outside every group,
// each thread its own blocks, so the recorders choose journals and record into them side by side.
TEST_F(JournalConcurrencyWorld, EightThreadsPublishingBlocksLandEachInItsJournal) {
    constexpr int THREADS = 8;
    constexpr int BLOCKS_PER_THREAD = 300;
    constexpr int UPDATES = 3;
    const world_tile places[] = {TILE_A, TILE_B, TILE_UNLOADED};
    std::vector<std::vector<Block>> blocks(THREADS, std::vector<Block>(BLOCKS_PER_THREAD));
    for (int t = 0; t < THREADS; ++t) {
        for (int i = 0; i < BLOCKS_PER_THREAD; ++i) {
            blocks[t][i].id = block_id(t * BLOCKS_PER_THREAD + i + 1);
            blocks[t][i].pos = places[i % 3];
        }
    }
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < UPDATES; ++round)
                for (Block& block : blocks[t]) ASSERT_TRUE(record_block_committed_change(&block, CommittedWorldOperation::UPDATE));
        });
    }
    for (std::thread& thread : threads) thread.join();

    CommittedChangeJournal* expected[] = {&group_a->committed_changes, &group_b->committed_changes, host()};
    for (int place = 0; place < 3; ++place) {
        std::vector<CommittedWorldChange>& journal = expected[place]->changes;
        EXPECT_EQ(journal.size(), std::size_t(THREADS * BLOCKS_PER_THREAD / 3)) << place;
        for (const CommittedWorldChange& entry : journal) {
            EXPECT_EQ((entry.id - 1) % BLOCKS_PER_THREAD % 3, u64(place)) << entry.id;
            EXPECT_EQ(entry.revision, u64(1 + UPDATES)) << entry.id;
        }
    }
}
