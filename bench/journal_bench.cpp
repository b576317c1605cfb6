#include "game/simulation/committed_change_journal.h"

#include <benchmark/benchmark.h>

#include <array>
#include <thread>
#include <vector>

namespace {

constexpr u64 OBJECTS = 10'000;
constexpr int GROUPS = 8;
// Each object is created, updated and moved within the frame, so two of its three recordings merge.
constexpr CommittedWorldOperation FRAME_OPERATIONS[] = {
        CommittedWorldOperation::CREATE, CommittedWorldOperation::UPDATE, CommittedWorldOperation::MOVE};
constexpr u64 RECORDINGS_PER_FRAME = OBJECTS * std::size(FRAME_OPERATIONS);

void record_object(CommittedChangeJournal* journal, u64 id, CommittedWorldOperation operation, u64 revision) {
    CommittedWorldChange change{CommittedWorldObjectKind::ENTITY, operation, id, revision, 0};
    if (!record_committed_world_change(journal, change)) std::abort();
}

// The frame's commit: the eight group journals merged in group order into the host journal, then all reset.
void commit(std::array<CommittedChangeJournal, GROUPS>& groups, CommittedChangeJournal& host) {
    for (CommittedChangeJournal& group : groups) {
        merge_committed_change_journal(&host, &group);
        reset_committed_change_journal(&group);
    }
    if (host.changes.size() != OBJECTS) std::abort();
    reset_committed_change_journal(&host);
}

// One thread records a frame of changes of 10 000 objects spread over the eight group journals, then the
// frame is committed. Items are recordings; the merge into the host journal is part of the measured time.
void BM_JournalRecordAndCommit10000Objects(benchmark::State& state) {
    std::array<CommittedChangeJournal, GROUPS> groups;
    CommittedChangeJournal host;
    for (auto _ : state) {
        u64 revision = 1;
        for (CommittedWorldOperation operation : FRAME_OPERATIONS) {
            for (u64 id = 1; id <= OBJECTS; ++id) record_object(&groups[id % GROUPS], id, operation, revision);
            revision += 1;
        }
        commit(groups, host);
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * RECORDINGS_PER_FRAME));
}
BENCHMARK(BM_JournalRecordAndCommit10000Objects)->Unit(benchmark::kMillisecond);

// The same frame recorded by eight threads at once, each recording its own share of the objects into the
// journal the object belongs to, which is usually another thread's: the per-journal locks are contended.
void BM_JournalEightThreadsRecordAndCommit10000Objects(benchmark::State& state) {
    std::array<CommittedChangeJournal, GROUPS> groups;
    CommittedChangeJournal host;
    for (auto _ : state) {
        std::vector<std::thread> threads;
        for (int t = 0; t < GROUPS; ++t) {
            threads.emplace_back([&, t] {
                u64 revision = 1;
                for (CommittedWorldOperation operation : FRAME_OPERATIONS) {
                    for (u64 id = 1 + t; id <= OBJECTS; id += GROUPS)
                        record_object(&groups[(id / GROUPS) % GROUPS], id, operation, revision);
                    revision += 1;
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        commit(groups, host);
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * RECORDINGS_PER_FRAME));
}
BENCHMARK(BM_JournalEightThreadsRecordAndCommit10000Objects)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
