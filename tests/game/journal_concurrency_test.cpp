#include "game/simulation/committed_change_journal.h"

#include <gtest/gtest.h>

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
