#include "targets/server/adapters/world/chunk_hydration.h"

#include "definitions/logger.h"
#include "engine/metrics.h"
#include "engine/platform/clock.h"
#include "game/chunk/chunk.h"
#include "game/simulation/generated_ids.h"
#include "targets/server/adapters/world/chunk_database_hydration.h"
#include "targets/server/adapters/world/chunk_generation_pool.h"
#include "targets/server/adapters/replication/chunk_waiters.h"

void prepare_generated_chunk_work_for_target(ChunkGenerationJob* job, PostgresBackend* worker_connection) {
    // The creatures are all unowned, so only the hashing branch runs: no shared id counter is touched.
    assign_generated_entity_ids(job->generated_creatures);
    if (!worker_connection || !worker_connection->conn) return;
    // A stopping pool ends the wait for a lost connection; the job is then freed, never integrated.
    db_prefetch_chunk_hydration(*worker_connection, job->key, job->generated_creatures, &job->results,
                                [] { return !chunk_generation_pool.exit_requested(); });
}

void finalize_generated_chunk(Chunk* chunk, ChunkHydrationResults* results) {
    if (!chunk || chunk->generation_state != ChunkGenerationState::FINALIZING) {
        fatal_assertion("finalize_generated_chunk: chunk % is not FINALIZING", chunk ? chunk->key : chunk_key{});
    }
    const f64 start = clock_seconds();
    const f64 assign_ms = assign_generated_chunk_block_ids(chunk);
    ChunkHydrationTiming timing = hydrate_generated_chunk_from_database(chunk, results);
    log_chunk_hydration_timing(chunk, perf_elapsed_ms(start), assign_ms, timing, server_chunk_waiter_count(chunk->key));
}
