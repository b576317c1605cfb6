#pragma once

// The server-side steps of the chunk store and of chunk generation. The game code does not see the server,
// so the server installs these at start-up from targets/server/adapters/world/chunk_lifecycle_port; a hook left
// null does nothing (tests that run the world without a server).
//
// - `deinit_chunk_contents_for_target` (chunk, never null): before a chunk's blocks are torn down, and after
//   the game's own teardown of its workshops and exchanges (game/chunk/tilemap_teardown_hooks.h), releases
//   what the server keeps for them: the exchange adapter state of each exchange block, in storage order,
//   then the list of players waiting for the chunk. It leaves the markets to the game's teardown.
// - `reset_chunk_storage_for_target`: at the start of the world reset of the chunk side, empties the
//   server's table of players waiting for chunks.
// - `validate_chunk_generation_inputs_for_target` (chunk, the job's creature storage): a generation job
//   without its creature storage is a broken invariant and stops the process.
// - `populate_generated_chunk_for_target` (chunk, the job's creature storage): places the content of a
//   chunk whose tiles are generated.
// - `initialize_generated_block_target_state` (block, seconds since start-up): a block with a generated id
//   gets the seconds as its persistence checkpoint time.
// - `accept_home_chunk_claim_target` (claim): the claim port; stores a new home-chunk claim and answers
//   whether it was stored (logging its own failure). Without it no claim can be made.
//
// Threads: installed on the main thread at start-up before any other thread exists, read-only afterwards;
// the two generation hooks run on the generation workers, the others on the main thread.

struct Block;
struct Chunk;
struct ChunkClaim;
struct EntityStorage;

struct ChunkLifecycleHooks {
    void (*deinit_chunk_contents_for_target)(Chunk* chunk) = nullptr;
    void (*reset_chunk_storage_for_target)() = nullptr;
    void (*validate_chunk_generation_inputs_for_target)(Chunk* chunk, EntityStorage* generated_entities) = nullptr;
    void (*populate_generated_chunk_for_target)(Chunk* chunk, EntityStorage* generated_entities) = nullptr;
    void (*initialize_generated_block_target_state)(Block* block, double seconds) = nullptr;
    bool (*accept_home_chunk_claim_target)(const ChunkClaim& claim) = nullptr;
};

// Replaces the installed hooks; `ChunkLifecycleHooks{}` uninstalls them.
void install_chunk_lifecycle_hooks(const ChunkLifecycleHooks& hooks);
const ChunkLifecycleHooks& chunk_lifecycle_hooks();
