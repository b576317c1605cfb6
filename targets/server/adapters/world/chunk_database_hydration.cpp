#include "targets/server/adapters/world/chunk_database_hydration.h"

#include "definitions/logger.h"
#include "engine/metrics.h"
#include "engine/platform/clock.h"
#include "game/simulation/player_creature_limit.h"
#include "game/task/build_task_repair.h"
#include "targets/server/database/rows/db_entity_rows.h"
#include "targets/server/database/rows/db_exchange_restore.h"
#include "targets/server/database/chunk_rows/db_generated_overrides.h"
#include "targets/server/database/rows/db_item_rows.h"
#include "targets/server/database/rows/db_stockpile_rows.h"
#include "targets/server/database/connection/db_pipeline.h"
#include "targets/server/database/chunk_rows/db_stored_blocks.h"
#include "targets/server/database/connection/postgres_backend.h"

#include <source_location>

namespace {

constexpr std::string_view HYDRATION_SITE = "hydrate_generated_chunk_from_database";

// Runs one step as a timing site of its own line; its milliseconds.
template <class Step>
f64 timed_step(Step&& step, std::source_location location = std::source_location::current()) {
    f64 start = clock_seconds();
    step();
    f64 ms = perf_elapsed_ms(start);
    Metric_Accumulator* site = metric_accumulator_for(location.file_name(), location.line(), HYDRATION_SITE, {});
    site->sum += ms;
    site->count += 1;
    return ms;
}

// The reader's result in prefetched mode (the record lets go of it: the reader owns it now), else none.
PGresult* hand_over(PGresult*& member, bool prefetched) {
    if (!prefetched) return nullptr;
    PGresult* result = member;
    member = nullptr;
    return result;
}

}  // namespace

ChunkHydrationTiming hydrate_generated_chunk_from_database(Chunk* chunk, ChunkHydrationResults* results) {
    ChunkHydrationTiming timing;
    if (!chunk) return timing;
    PostgresBackend& backend = main_db_backend;
    const bool prefetched = results != nullptr;
    const bool run_query = !prefetched;
    ChunkHydrationResults none;
    ChunkHydrationResults& slots = prefetched ? *results : none;

    bool barrier = false;
    if (!prefetched && backend.pipeline_active) {
        bool opened = false;
        f64 ms = timed_step([&] { opened = db_sync_barrier_begin(backend, "chunk hydration"); });
        if (!opened) return ChunkHydrationTiming{};
        timing.barrier_begin_ms = ms;
        barrier = true;
    }
    const chunk_key key = chunk->key;
    if (backend.conn) {
        timing.generated_overrides_ms = timed_step([&] {
            db_apply_generated_block_overrides_for_chunk(backend, key, hand_over(slots.generated_block_overrides, prefetched),
                                                         run_query);
        });
        timing.blocks_ms = timed_step(
            [&] { db_read_blocks_for_chunk(backend, key, hand_over(slots.blocks, prefetched), run_query); });
        // The tasks were read at start-up, the chunk's blocks only now: the two are brought into agreement
        // before the creatures and items come back, so that nothing of them can see a half-repaired site.
        timing.repair_ms = timed_step([&] { repair_build_tasks_for_chunk(chunk); });
        timing.entities_ms = timed_step([&] {
            // The owned creatures the read brought into the group are counted there now; those it could not
            // bring back stay counted apart, as their rows are still stored.
            note_chunk_creatures_loaded(
                db_read_entities_for_chunk(backend, key, hand_over(slots.entities, prefetched), run_query));
        });
        timing.items_ms = timed_step([&] {
            db_read_items_for_chunk(backend, key, hand_over(slots.items, prefetched), run_query);
            // The stockpiles were loaded at start-up, their stacks only now.
            db_check_stockpile_slots_for_chunk(key);
        });
    }
    // The markets come back once the custody stacks they reserved are in place.
    timing.exchanges_ms = timed_step([&] {
        bucket_array_for_each(&kind_array<Exchange>(&chunk->blocks), [&](Exchange& exchange) {
            if (backend.conn) restore_exchange_market(&exchange);
            timing.exchanges += 1;
        });
    });
    if (barrier) timing.barrier_end_ms = timed_step([&] { db_sync_barrier_end(backend, "chunk hydration"); });
    return timing;
}

void log_chunk_hydration_timing(const Chunk* chunk, f64 total_ms, f64 assign_ms, const ChunkHydrationTiming& timing,
                                s64 players) {
    log(LOG_VERBOSE_ONLY, LOG_TOPIC_PERF,
        "chunk.hydrate timing chunk=% total_ms=% barrier_begin_ms=% assign_ms=% generated_overrides_ms=% blocks_ms=% "
        "repair_ms=% entities_ms=% items_ms=% exchanges_ms=% barrier_end_ms=% exchanges=% players=%",
        chunk->key, perf_format_ms(total_ms), perf_format_ms(timing.barrier_begin_ms), perf_format_ms(assign_ms),
        perf_format_ms(timing.generated_overrides_ms), perf_format_ms(timing.blocks_ms),
        perf_format_ms(timing.repair_ms), perf_format_ms(timing.entities_ms), perf_format_ms(timing.items_ms),
        perf_format_ms(timing.exchanges_ms), perf_format_ms(timing.barrier_end_ms), timing.exchanges, players);
}
