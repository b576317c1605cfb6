// The frame's consume of committed creature changes (each creature marked for writing and recorded into
// the server replication journal) and the publish that turns the journal into creature update batches, per
// changed creature, at 1 000 and 10 000 creatures. Target: the per-change cost at 10 000 at most 1.5 times
// that at 1 000 (the journal finds an object's entry by an index, not by a scan of the entries).
//
// BM_CommitOfWalkingCreatures: the commit stage of a world where the same creatures walk frame after frame
// (each recorded into its group's journal by its step, with its place), as in a world with no work: the
// group journals merged, every creature marked for writing (already dirty, its row deferred) and recorded
// into the replication journal, which is published every ninth frame as at 90 frames a second. Only the
// commit is timed; "items" are creature changes.

#include "game/chunk/tilemap.h"
#include "game/object/records/animals.h"
#include "game/object/entity_storage.h"
#include "game/entity/entity_lookups.h"
#include "game/simulation/authoritative_host.h"
#include "game/entity/entity_committed_change_recorders.h"
#include "targets/server/database/connection/postgres_backend.h"
#include "targets/server/adapters/world/world_change_consumers.h"
#include "targets/server/database/connection/persistence_state.h"
#include "tests/support/test_world.h"

#include <benchmark/benchmark.h>

namespace {

// `count` cows over sixteen chunks of one group; their ids are 1 to `count`.
void add_cows(s64 count) {
    std::vector<ChunkGroup*> groups;
    for (s64 i = 0; i < 16; ++i) groups.push_back(Test_World::grass_chunk_in_a_group(chunk_key(i % 4, i / 4))->group);
    for (s64 id = 1; id <= count; ++id) {
        Cow cow{};
        cow.entity.id = static_cast<entity_id>(id);
        cow.entity.owner_id = 1;
        cow.entity.lifecycle_state = ENTITY_STATE::NONE;
        cow.entity.p = {static_cast<f32>((id % 128) * 32 + 16), static_cast<f32>((id / 128 % 128) * 32 + 16)};
        ChunkGroup* group = groups[static_cast<std::size_t>(id % 16)];
        entity_storage_add(&group->entities, cow);
        register_entity_in_group(cow.entity.id, group);
    }
}

void BM_ConsumeAndPublishCreatureUpdates(benchmark::State& state) {
    Test_World world;
    world.start();
    const s64 count = state.range(0);
    add_cows(count);
    install_server_world_change_consumers();
    for (auto _ : state) {
        state.PauseTiming();
        for (s64 id = 1; id <= count; ++id) {
            record_committed_world_change(&authoritative_host.committed_changes,
                                          {CommittedWorldObjectKind::ENTITY, CommittedWorldOperation::UPDATE, static_cast<u64>(id), 2, 0});
        }
        state.ResumeTiming();
        commit_authoritative_world_changes();
        benchmark::DoNotOptimize(flush_server_committed_replication_changes());
        state.PauseTiming();
        reset_server_persistence_state();
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    committed_world_change_consumer = nullptr;
    reset_server_world_change_consumers();
    world.stop();
}
BENCHMARK(BM_ConsumeAndPublishCreatureUpdates)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_CommitOfWalkingCreatures(benchmark::State& state) {
    Test_World world;
    world.start();
    const s64 count = state.range(0);
    add_cows(count);
    install_server_world_change_consumers();
    std::vector<Entity*> cows;
    for (s64 id = 1; id <= count; ++id) cows.push_back(get_entity_raw(static_cast<entity_id>(id)));
    s64 frame = 0;
    for (auto _ : state) {
        state.PauseTiming();
        for (Entity* cow : cows) record_entity_committed_change(cow, CommittedWorldOperation::UPDATE);
        state.ResumeTiming();
        commit_authoritative_world_changes();
        state.PauseTiming();
        // The flush defers every row (written moments ago): the creatures stay dirty, their ids queued again.
        main_db_backend.dirty_entity_ids.clear();
        if (++frame % 9 == 0) benchmark::DoNotOptimize(flush_server_committed_replication_changes());
        state.ResumeTiming();
    }
    state.SetItemsProcessed(state.iterations() * count);
    committed_world_change_consumer = nullptr;
    reset_server_world_change_consumers();
    reset_server_persistence_state();
    world.stop();
}
BENCHMARK(BM_CommitOfWalkingCreatures)->Arg(1000)->Arg(10000)->Unit(benchmark::kMicrosecond);

}  // namespace
