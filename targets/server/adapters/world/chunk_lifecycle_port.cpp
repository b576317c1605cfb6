/*
 * Supplies the server's callbacks for chunk teardown, store reset and generation, gathered into
 * one table of hooks that the game code calls through. The functions keep no state of their own:
 * they act on the chunk passed in or on the server's waiter, snapshot and exchange tables.
 */
#include "targets/server/adapters/world/chunk_lifecycle_port.h"

#include "definitions/logger.h"
#include "game/object/records/block.h"
#include "game/chunk/chunk.h"
#include "game/object/records/exchange.h"
#include "game/simulation/authoritative_chunk_generation.h"
#include "targets/server/adapters/world/chunk_claim_port.h"
#include "targets/server/adapters/replication/chunk_snapshots.h"
#include "targets/server/adapters/replication/chunk_waiters.h"
#include "targets/server/database/connection/exchange_adapter_state.h"
#include "targets/server/database/connection/persistence_state.h"

// Exchange state is found by block id, so the chunk's block storage must still be filled when this
// runs.
void deinit_chunk_contents_for_target(Chunk* chunk) {
    // The workshops' input stacks and orders and the exchanges' markets and custody went just before, through
    // the game's own teardown (game/chunk/tilemap_teardown_hooks.h): freeing them here too would free each
    // market twice.
    bucket_array_for_each(&kind_array<Exchange>(&chunk->blocks),
                          [](const Exchange& exchange) { release_server_exchange_adapter_state(exchange.block.id); });
    // Waiters are listed by key, so entries left here would pass to a chunk later created under
    // the same key.
    server_clear_chunk_waiters(chunk->key);
}

// Releases no exchange adapter state; that happens chunk by chunk in
// deinit_chunk_contents_for_target.
void reset_chunk_storage_for_target() {
    reset_server_chunk_waiters();
    reset_pending_chunk_snapshots();
}

// The chunk must not be null, since the failure message reads its key.
void validate_chunk_generation_inputs_for_target(Chunk* chunk, EntityStorage* generated_entities) {
    if (!generated_entities) fatal_assertion("chunk generation job for % has no generated-entity storage", chunk->key);
}

void populate_generated_chunk_for_target(Chunk* chunk, EntityStorage* generated_entities) {
    populate_authoritative_generated_chunk(chunk, generated_entities);
}

// The block needs its id before this call; without a generated one it is skipped silently, as null
// is.
void initialize_generated_block_target_state(Block* block, double seconds) {
    if (block && is_generated_block_id(block->id)) block_persistence_set_checkpoint_time(block, seconds);
}

ChunkLifecycleHooks server_chunk_lifecycle_hooks() {
    return {.deinit_chunk_contents_for_target = deinit_chunk_contents_for_target,
            .reset_chunk_storage_for_target = reset_chunk_storage_for_target,
            .validate_chunk_generation_inputs_for_target = validate_chunk_generation_inputs_for_target,
            .populate_generated_chunk_for_target = populate_generated_chunk_for_target,
            .initialize_generated_block_target_state = initialize_generated_block_target_state,
            .accept_home_chunk_claim_target = accept_home_chunk_claim_target};
}
