#pragma once

// What the floors above the tile map keep of a chunk's blocks outside the block records, freed when the
// chunk's contents are torn down (`deinit_chunk_contents`). The game's rules fill the table
// (`install_game_rules`, game/behaviour/game_rules.h): the server at start-up, a test world when it starts;
// `tilemap_teardown_hooks = {}` empties it.
//
// - `deinit_block_runtime` (chunk, never null): frees what the chunk's workshops and exchanges own outside
//   their records (game/simulation/authoritative_world_storage.h, `deinit_authoritative_chunk_contents`):
//   each workshop's input stacks and orders, each exchange's market (orders, levels, fills) and custody, in
//   storage order. It is the only road to them: the server's part of the teardown
//   (game/chunk/chunk_lifecycle_hooks.h) keeps to what the server holds, so each market is freed once.
//   Without it their allocations would outlive their blocks: a chunk holding a workshop or an exchange torn
//   down with no hook installed stops the process ("chunk % holds a workshop or an exchange and no teardown
//   of their run-time state is installed").
//
// Threads: filled on the main thread before any chunk loads, read only by the main thread (the teardown is
// the main thread's).

struct Chunk;

struct TilemapTeardownHooks {
    void (*deinit_block_runtime)(Chunk* chunk) = nullptr;
};

extern TilemapTeardownHooks tilemap_teardown_hooks;
