#pragma once

// Emptying the whole in-memory world for a fresh start while the process runs: every client that was
// logged in is disconnected, the chunk groups and the generation workers are stopped, every runtime list
// that names an object, a chunk or a player of the old world is emptied, and a new, empty tile map with
// eight new group threads is set up. The database is not touched; the caller recreates it and reloads the
// fresh state (rpc_debug_clear_world).
//
// Threads: main thread, command stage, with the group threads parked at the frame barrier. The groups and
// the workers are joined before anything they use is freed; the new groups wait at the frame barrier.

#include "definitions/types.h"

// The disconnect data a client receives when the world it played in was reset: "EVRS" read as a
// little-endian number.
inline constexpr u32 WORLD_RESET_DISCONNECT_DATA = 0x45565253;

// In this order: the host's commands and journals; the replication journal and pending destroys; each
// player's bound peer told to disconnect (with WORLD_RESET_DISCONNECT_DATA, its held packets dropped) and
// every player marked logged out; the sessions; the chunk waiters; the logged-in count; the client host
// flushed so the disconnects leave now; the group threads joined; the generation workers stopped; the
// persistence states, the timetable and economy retries; the world storage; the subscriptions, queued
// snapshots and acknowledgements, starting-bundle marker retries and the other lists that name the old
// world (economy runtime, claims, chunk-creation budgets, block warnings, checkpoint index, released
// reservations); the tile map cleared; the entity, block, item-stack and task ids back to 1; a new tile map.
// Left alone: the pending starter states (the reload empties them), the incoming packet queue (the command
// stage is walking it), the player and subscription id counters (primed from the database afterwards).
void reset_world_state();
