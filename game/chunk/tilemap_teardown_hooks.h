#pragma once

// What the floors above the tile map keep of a chunk's blocks outside the block records, freed when the
// chunk's contents are torn down (`deinit_chunk_contents`). The game's own floors fill the table: the server
// at start-up, a test world when it starts; `tilemap_teardown_hooks = {}` empties it.
//
// - `forget_exchange_market` (exchange, never null): frees the orders, levels and fills of one exchange's
//   market (game/economy/exchange_market.h, `deinit_exchange_market`), for every exchange stored in the
//   chunk, in storage order. Its custody stacks stay with their pool. Without it a market's allocations
//   would outlive their block: a chunk holding an exchange torn down with no hook installed stops the
//   process ("chunk % holds an exchange and no market teardown is installed").
//
// Threads: filled on the main thread before any chunk loads, read only by the main thread (the teardown is
// the main thread's).

struct Exchange;

struct TilemapTeardownHooks {
    void (*forget_exchange_market)(Exchange* exchange) = nullptr;
};

extern TilemapTeardownHooks tilemap_teardown_hooks;
