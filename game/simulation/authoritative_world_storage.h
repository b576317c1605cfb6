#pragma once

// Returning the authoritative world to empty: the whole world at shutdown or a debug world reset, and the
// run-time state a chunk's workshops and exchanges own outside their block records whenever the chunk's
// contents are torn down.
//
// Threads: main thread only, with the chunk-group threads and the generation workers stopped (checked).

struct Chunk;

// In this order: the players with their task managers, the chunks (each through the chunk teardown, which
// runs `deinit_authoritative_chunk_contents`), the stockpiles, the groups' creatures and pools, the
// contracts, then the craft-order and market id counters. Players go first so that no task manager
// outlives the world it refers to; chunks go before the groups that simulate them. The other id counters
// are the caller's.
void reset_authoritative_world_storage();

// Every workshop stored in the chunk's block storage in storage order (input stacks, orders, recipe), then
// every exchange in storage order (market, then custody). The block records stay: the caller releases
// the block storage afterwards. Nothing for null.
void deinit_authoritative_chunk_contents(Chunk* chunk);
