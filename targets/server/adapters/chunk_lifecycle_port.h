#pragma once

// The server-side steps of the chunk store (see game/chunk/chunk_lifecycle_hooks.h), installed by `init`.

#include "game/chunk/chunk_lifecycle_hooks.h"

// A chunk's teardown drops the players waiting for it; the world reset empties the whole waiter table.
// The server keeps no per-exchange adapter state yet, so an exchange block releases nothing here.
void deinit_chunk_contents_for_target(Chunk* chunk);
void reset_chunk_storage_for_target();

ChunkLifecycleHooks server_chunk_lifecycle_hooks();
