#pragma once

// The main-thread half of bringing a regenerated chunk up to date with the database: the overrides and
// tombstones of its generated blocks, its stored blocks, creatures and item stacks merged into it from the
// worker's prefetched results, each step timed. Main thread, in the integrate stage, while the chunk is
// FINALIZING and already belongs to a group and the chunk groups wait at their barrier.

#include "game/chunk/chunk.h"
#include "targets/server/database/chunk_rows/db_chunk_prefetch.h"

// The milliseconds of each step of one hydration; all zero when a step did not run.
struct ChunkHydrationTiming {
    f64 barrier_begin_ms = 0;
    f64 generated_overrides_ms = 0;
    f64 blocks_ms = 0;
    f64 repair_ms = 0;
    f64 entities_ms = 0;
    f64 items_ms = 0;
    f64 exchanges_ms = 0;
    f64 barrier_end_ms = 0;
    s64 exchanges = 0;  // exchange blocks of the chunk
};

// With a results record (prefetched mode, as the integrate stage always calls it) the readers take over its
// chunk results and run no statement; each member they consumed is null afterwards. Without one every
// reader runs its own statement on the main connection, inside the synchronous barrier "chunk hydration"
// while the pipeline runs; a barrier that cannot be opened stops the hydration with an all-zero timing.
// Without a main connection only the exchanges are visited.
ChunkHydrationTiming hydrate_generated_chunk_from_database(Chunk* chunk, ChunkHydrationResults* results);

// "chunk.hydrate timing chunk=% total_ms=% barrier_begin_ms=% assign_ms=% generated_overrides_ms=% ...",
// one verbose line per hydrated chunk.
void log_chunk_hydration_timing(const Chunk* chunk, f64 total_ms, f64 assign_ms, const ChunkHydrationTiming& timing,
                                s64 players);
