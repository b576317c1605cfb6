/*
 * Connects the chunk store's lifecycle hooks to the waiter table, so that tearing down one chunk
 * or resetting the store drops the matching waiters.
 */
#include "targets/server/adapters/chunk_lifecycle_port.h"

#include "game/chunk/chunk.h"
#include "targets/server/adapters/chunk_waiters.h"

void deinit_chunk_contents_for_target(Chunk* chunk) { server_clear_chunk_waiters(chunk->key); }

void reset_chunk_storage_for_target() { reset_server_chunk_waiters(); }

ChunkLifecycleHooks server_chunk_lifecycle_hooks() {
    return {.deinit_chunk_contents_for_target = deinit_chunk_contents_for_target,
            .reset_chunk_storage_for_target = reset_chunk_storage_for_target};
}
