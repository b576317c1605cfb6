#pragma once

// What the server keeps between runs apart from the chunks, read back into memory: the start-up's load and
// the debug world clear's reload (network/rpc_debug_clear_world, through the steps the start-up installs).

// Reads the world clock, kind registries and caches, one logged-out player per account, home-chunk claims,
// player contracts, stockpiles and tasks, blocking, before the pipeline runs (or inside a synchronous
// barrier). False at the first failed read, after its error line; what earlier steps loaded stays. With
// `reset` (the world was cleared) it first empties what an earlier load or the running world filled: caches,
// sessions, persistence states, retries, waiters, the logged-in count, players with their task managers,
// contracts, stockpiles, claims and starter states.
bool load_persistent_server_state(bool reset = false);

// Whether this run read the world clock from the database: a start-up that failed before that holds only
// the clock's initial value, which the shutdown must not write over the stored one. The shutdown forgets it
// at its end.
bool server_world_clock_loaded();
void forget_loaded_server_world_clock();
