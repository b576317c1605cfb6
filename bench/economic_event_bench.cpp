// Recording production events, as the chunk-group threads do when a resource is worked down or a craft
// finishes: the event gets an id from its group's block of reserved ids (a new block from the shared
// counter every 256 events) and the world clock's time, joins its group's list and is published in its
// group's journal.
//
// - BM_RecordEconomicEvent/threads: each of `threads` group threads records events of one output line into
//   its own group, all reserving their id blocks from the same counter; the time is wall time per event
//   and thread.
//   Targets: at most 200 ns an event with one thread, and eight threads within 2 times of one.
//   The groups' lists and journals are emptied, as the frame's commit empties them, every 1024 events
//   outside the timing.

#include "game/chunk/chunk_group.h"
#include "game/chunk/thread_roles.h"
#include "game/economy/economy_ledger.h"
#include "game/object/records/item.h"
#include "game/world_clock/world_clock.h"
#include "game/world_runtime/world_runtime_binding.h"

#include <benchmark/benchmark.h>

#include <array>
#include <cstdlib>
#include <memory>

namespace {

constexpr int MAX_GROUPS = 8;
constexpr int EVENTS_PER_FRAME = 1024;

WorldClock clock{.elapsed_game_seconds = 90000.0};
std::array<std::unique_ptr<ChunkGroup>, MAX_GROUPS> groups;

void set_up(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    economy_reset_runtime(false);
    bind_world_runtime({.world_clock = &clock});
    for (int g = 0; g < MAX_GROUPS; ++g) {
        groups[g] = std::make_unique<ChunkGroup>();
        groups[g]->id = static_cast<chunk_group_id>(g + 1);
        groups[g]->active = true;
        groups[g]->committed_changes.owner = groups[g]->id;
    }
}

void tear_down(const benchmark::State& state) {
    if (state.thread_index() != 0) return;
    for (auto& group : groups) group.reset();
    bind_world_runtime({});
    economy_reset_runtime(false);
}

void BM_RecordEconomicEvent(benchmark::State& state) {
    ChunkGroup* group = groups[state.thread_index()].get();
    mark_group_thread(group->id);
    EconomicProductionEvent event;
    event.producer_id = group->id;
    event.location = world_tile(12, 40);
    event.kind = ECONOMIC_PRODUCTION_KIND::HARVEST;
    event.source_id = 555;
    add_production_event_line(&event, type_of<Log>(), 4, ECONOMIC_FLOW_DIRECTION::OUTPUT);
    int in_frame = 0;
    for (auto _ : state) {
        if (record_economic_production_event(group, event) == 0) std::abort();
        if (++in_frame == EVENTS_PER_FRAME) {
            state.PauseTiming();
            group->economic_events.events.clear();
            clear_committed_change_journal(&group->committed_changes);
            in_frame = 0;
            state.ResumeTiming();
        }
    }
    mark_group_thread(0);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_RecordEconomicEvent)->Setup(set_up)->Teardown(tear_down)->Threads(1)->Threads(8)->UseRealTime();

}  // namespace
