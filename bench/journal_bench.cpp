// The committed-change journal.
//
// - BM_JournalRecordAndCommit10000Objects: one thread records a frame of changes of 10 000 objects spread
//   over the eight group journals, then the frame is committed.
// - BM_JournalEightThreadsRecordAndCommit10000Objects: the same frame recorded by eight plain threads (not
//   group threads: every recording takes its journal's lock), then committed.
// - BM_JournalRecordOneGroupThread against BM_JournalRecordEightGroupThreads: the same total of recordings
//   made by one chunk-group thread, and shared out among eight, each recording into the journal its object
//   belongs to (usually another group's). Group threads take no lock another group takes; target: eight
//   at most 1.3 times the wall time of one.
// - BM_JournalCommitPerObject/N: the commit (eight group journals merged into the host journal, then reset)
//   of N objects; target: the time per object within 1.5 times from 1 000 to 100 000.
// - BM_JournalRecordCreatureSteps/0 against /1: a group's creatures each recorded four times a frame, each
//   record looked up by identity, against the later ones led by the creature's entry hint.

#include "game/chunk/thread_roles.h"
#include "game/chunk/committed_change_journal.h"

#include <benchmark/benchmark.h>

#include <array>
#include <barrier>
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

// The frame's commit: the eight group journals merged in group order into the host journal, then all
// emptied for the next frame, as `commit_authoritative_world_changes` does.
void commit(std::array<CommittedChangeJournal, GROUPS>& groups, CommittedChangeJournal& host, u64 objects) {
    for (CommittedChangeJournal& group : groups) {
        merge_committed_change_journal(&host, &group);
        clear_committed_change_journal(&group);
    }
    if (host.changes.size() != objects) std::abort();
    clear_committed_change_journal(&host);
}

void BM_JournalRecordAndCommit10000Objects(benchmark::State& state) {
    std::array<CommittedChangeJournal, GROUPS> groups;
    CommittedChangeJournal host;
    for (auto _ : state) {
        u64 revision = 1;
        for (CommittedWorldOperation operation : FRAME_OPERATIONS) {
            for (u64 id = 1; id <= OBJECTS; ++id) record_object(&groups[id % GROUPS], id, operation, revision);
            revision += 1;
        }
        commit(groups, host, OBJECTS);
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * RECORDINGS_PER_FRAME));
}
BENCHMARK(BM_JournalRecordAndCommit10000Objects)->Unit(benchmark::kMillisecond);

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
        commit(groups, host, OBJECTS);
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * RECORDINGS_PER_FRAME));
}
BENCHMARK(BM_JournalEightThreadsRecordAndCommit10000Objects)->Unit(benchmark::kMillisecond)->UseRealTime();

// Recording only, by group threads that live for the whole benchmark and meet at a barrier per frame, as
// the chunk-group threads do. `threads` group threads share the frame's objects; the frame's commit runs
// outside the timing.
constexpr u64 RECORDING_OBJECTS = 100'000;

void record_frame_share(std::array<CommittedChangeJournal, GROUPS>& groups, int share, int shares) {
    u64 revision = 1;
    for (CommittedWorldOperation operation : FRAME_OPERATIONS) {
        for (u64 id = 1 + static_cast<u64>(share); id <= RECORDING_OBJECTS; id += static_cast<u64>(shares))
            record_object(&groups[(id / GROUPS) % GROUPS], id, operation, revision);
        revision += 1;
    }
}

void BM_JournalRecordByGroupThreads(benchmark::State& state) {
    const int threads = static_cast<int>(state.range(0));
    std::array<CommittedChangeJournal, GROUPS> groups;
    for (int g = 0; g < GROUPS; ++g) groups[g].owner = static_cast<u64>(g + 1);
    CommittedChangeJournal host;
    std::barrier start(threads + 1);
    std::barrier finish(threads + 1);
    bool running = true;
    std::vector<std::thread> workers;
    for (int t = 0; t < threads; ++t) {
        workers.emplace_back([&, t] {
            mark_group_thread(static_cast<chunk_group_id>(t + 1));
            for (;;) {
                start.arrive_and_wait();
                if (!running) return;
                record_frame_share(groups, t, threads);
                finish.arrive_and_wait();
            }
        });
    }
    for (auto _ : state) {
        start.arrive_and_wait();
        finish.arrive_and_wait();
        state.PauseTiming();
        commit(groups, host, RECORDING_OBJECTS);
        state.ResumeTiming();
    }
    running = false;
    start.arrive_and_wait();
    for (std::thread& worker : workers) worker.join();
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * RECORDING_OBJECTS * std::size(FRAME_OPERATIONS)));
}
BENCHMARK(BM_JournalRecordByGroupThreads)->Arg(1)->Arg(8)->Unit(benchmark::kMillisecond)->UseRealTime();

// One group thread's step of its creatures: each records itself four times (its walk, the stacks it
// carries, its task), as a walking creature does, into its group's journal, which is then emptied for the
// next frame. Arg 0 looks every record up by identity; arg 1 keeps each creature's entry hint, so that its
// later records of the frame go straight to its entry.
constexpr u64 STEPPED_CREATURES = 2'000;
constexpr CommittedWorldOperation STEP_OPERATIONS[] = {CommittedWorldOperation::MOVE, CommittedWorldOperation::UPDATE,
                                                       CommittedWorldOperation::MOVE, CommittedWorldOperation::UPDATE};

void BM_JournalRecordCreatureSteps(benchmark::State& state) {
    const bool hinted = state.range(0) != 0;
    mark_group_thread(1);
    CommittedChangeJournal journal;
    journal.owner = 1;
    std::vector<u32> hints(STEPPED_CREATURES + 1, 0);
    u64 revision = 1;
    for (auto _ : state) {
        for (u64 id = 1; id <= STEPPED_CREATURES; ++id) {
            for (CommittedWorldOperation operation : STEP_OPERATIONS) {
                const CommittedWorldChange change{CommittedWorldObjectKind::ENTITY, operation, id, revision, 0};
                const bool recorded = hinted ? record_committed_world_change(&journal, change, &hints[id])
                                             : record_committed_world_change(&journal, change);
                if (!recorded) std::abort();
            }
        }
        if (journal.changes.size() != STEPPED_CREATURES) std::abort();
        clear_committed_change_journal(&journal);
        revision += 1;
    }
    mark_group_thread(0);
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * STEPPED_CREATURES * std::size(STEP_OPERATIONS)));
}
BENCHMARK(BM_JournalRecordCreatureSteps)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// The commit alone, of a frame in which each object was recorded once into its group's journal.
void BM_JournalCommitPerObject(benchmark::State& state) {
    const u64 objects = static_cast<u64>(state.range(0));
    std::array<CommittedChangeJournal, GROUPS> groups;
    CommittedChangeJournal host;
    for (auto _ : state) {
        state.PauseTiming();
        for (u64 id = 1; id <= objects; ++id) record_object(&groups[id % GROUPS], id, CommittedWorldOperation::UPDATE, 2);
        state.ResumeTiming();
        commit(groups, host, objects);
    }
    state.SetItemsProcessed(static_cast<s64>(state.iterations() * objects));
    state.counters["ns_per_object"] =
        benchmark::Counter(static_cast<f64>(state.iterations() * objects), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_JournalCommitPerObject)->Arg(1'000)->Arg(10'000)->Arg(20'000)->Arg(30'000)->Arg(100'000)->Unit(benchmark::kMicrosecond);

}  // namespace
