#pragma once

// The server-side steps of the chunk store and of chunk generation (see game/chunk/chunk_lifecycle_hooks.h),
// installed by `init`.

#include "game/chunk/chunk_lifecycle_hooks.h"

// A chunk's teardown releases the adapter state of each of its exchange blocks (subscribers, order and
// transaction states), in storage order, then drops the players waiting for the chunk; the markets and
// custody are the game's teardown's, which runs before it. The world reset
// empties the whole waiter table and the queued snapshots with their acknowledgements.
void deinit_chunk_contents_for_target(Chunk* chunk);
void reset_chunk_storage_for_target();

// A generation job must carry the storage its creatures go to; without it the process stops.
void validate_chunk_generation_inputs_for_target(Chunk* chunk, EntityStorage* generated_entities);
// The content of a generated chunk, placed by the game's content rules.
void populate_generated_chunk_for_target(Chunk* chunk, EntityStorage* generated_entities);
// A block with a generated id starts its checkpoint clock at `seconds`; any other block is left alone.
void initialize_generated_block_target_state(Block* block, double seconds);

ChunkLifecycleHooks server_chunk_lifecycle_hooks();
