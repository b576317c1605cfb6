#include "targets/server/adapters/chunk_hydration.h"

#include "definitions/logger.h"
#include "game/chunk/chunk.h"
#include "game/chunk/generated_ids.h"
#include "targets/server/adapters/chunk_generation_pool.h"

void prepare_generated_chunk_work_for_target(ChunkGenerationJob* job, PostgresBackend*) {
    // The creatures are all unowned, so only the hashing branch runs: no shared id counter is touched.
    assign_generated_entity_ids(job->generated_creatures);
}

void finalize_generated_chunk(Chunk* chunk) {
    if (!chunk || chunk->generation_state != ChunkGenerationState::FINALIZING) {
        fatal_assertion("finalize_generated_chunk: chunk % is not FINALIZING", chunk ? chunk->key : chunk_key{});
    }
    assign_generated_chunk_block_ids(chunk);
}
