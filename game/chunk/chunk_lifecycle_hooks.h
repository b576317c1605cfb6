#pragma once

// The server-side steps of the chunk store. The game code does not see the server, so the server installs
// these at start-up from targets/server/adapters/chunk_lifecycle_port; a hook left null does nothing (tests
// that run the world without a server).
//
// - `deinit_chunk_contents_for_target` (chunk, never null): before a chunk's blocks are torn down, releases
//   what the server keeps for them: the exchange adapter state of each exchange block, in storage order,
//   then the list of players waiting for the chunk.
// - `reset_chunk_storage_for_target`: at the start of the world reset of the chunk side, empties the
//   server's table of players waiting for chunks.

struct Chunk;

struct ChunkLifecycleHooks {
    void (*deinit_chunk_contents_for_target)(Chunk* chunk) = nullptr;
    void (*reset_chunk_storage_for_target)() = nullptr;
};

// Replaces the installed hooks; `ChunkLifecycleHooks{}` uninstalls them.
void install_chunk_lifecycle_hooks(const ChunkLifecycleHooks& hooks);
const ChunkLifecycleHooks& chunk_lifecycle_hooks();
